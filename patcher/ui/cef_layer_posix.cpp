// Loading the first web view's browser layer: dlopen from a folder, its one entry, its version.
#include <dlfcn.h>

#include <string>

#include "patcher/ui/cef_layer.h"

const CvBrowserLayer* LoadBrowserLayer(const std::string& path, std::string* error) {
  // RTLD_LOCAL: the layer's own copy of the browser client stays its own.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* text = dlerror();
    *error = text != nullptr ? text : "cannot be loaded";
    return nullptr;
  }
  auto get = reinterpret_cast<CvBrowserLayerGetFn>(dlsym(module, CV_BROWSER_LAYER_ENTRY));
  if (get == nullptr) {
    *error = path + " has no " CV_BROWSER_LAYER_ENTRY;
    dlclose(module);
    return nullptr;
  }
  const CvBrowserLayer* layer = get(CV_BROWSER_LAYER_VERSION);
  if (layer == nullptr || layer->version != CV_BROWSER_LAYER_VERSION) {
    *error = path + " does not serve version " + std::to_string(CV_BROWSER_LAYER_VERSION);
    dlclose(module);
    return nullptr;
  }
  // Kept loaded for the rest of the process: its browser threads may still be ending.
  return layer;
}
