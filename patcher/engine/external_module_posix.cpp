/*
 * Loads the downloader library and looks up its create and destroy functions, handing back both or
 * neither. It also reads how much room a volume has left, with -1 standing for a failed query.
 */
#include <dlfcn.h>
#include <sys/statvfs.h>

#include "patcher/engine/download_manager.h"
#include "patcher/engine/external_module.h"

void* OpenExternalModule(const char* path, CreateTesselDownloaderFn* create, DestroyTesselDownloaderFn* destroy,
                         std::string* error) {
  // RTLD_LOCAL: the module's own copy of the engine base stays its own.
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  // A failed load returns before either function pointer is written, so the caller's values stay
  // as they were.
  if (module == nullptr) {
    const char* text = dlerror();
    *error = text != nullptr ? text : "not found";
    return nullptr;
  }
  *create = reinterpret_cast<CreateTesselDownloaderFn>(dlsym(module, "CreateTesselDownloader"));
  *destroy = reinterpret_cast<DestroyTesselDownloaderFn>(dlsym(module, "DestroyTesselDownloader"));
  if (*create == nullptr || *destroy == nullptr) {
    *error = "the module lacks CreateTesselDownloader or DestroyTesselDownloader";
    // Both outputs are nulled after the unload, as an address found in the module is dead from
    // here on.
    dlclose(module);
    *create = nullptr;
    *destroy = nullptr;
    return nullptr;
  }
  return module;
}

void CloseExternalModule(void* module) { dlclose(module); }

int64_t GetFreeDiskBytes(const char* path) {
  struct statvfs st;
  if (statvfs(path, &st) != 0) return -1;
  // f_bavail counts blocks open to ordinary users, in f_frsize units: 1000 blocks of 4096 give
  // 4096000 bytes.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}
