// Privilege test and elevated restart on this platform: the patcher may patch when it can write
// both the install root and its own folder; an elevated restart goes through pkexec, which clears
// the environment, so the display and the folders this patcher resolved are handed on through env.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/path/paths.h"
#include "common/system/handle.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/self_update.h"
#include "platform/system/folders.h"

bool PatcherFolder(std::string* out);  // self_update.cpp

bool SetExecutableMode(const char* path) { return chmod(path, 0755) == 0; }

// access() asks about the real user, and a read-only mount refuses even root.
bool FolderWritable(const char* path) { return access(path, W_OK) == 0; }

std::string FindOnPath(const char* name) {
  const char* path = getenv("PATH");
  if (path == nullptr) return {};
  std::string list = path;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // only absolute folders: never the current one
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool PatchApp::CheckFullPrivilege() {
  std::string folder;
  bool ok = FolderWritable(working_folder[0] != 0 ? working_folder : ".") &&
            PatcherFolder(&folder) && FolderWritable(folder.c_str());
  if (!ok) K7Log(K7LOG_ALWAYS, "the install folder or the patcher's folder is not writable");
  return ok;
}

void PatchApp::RestartElevated() {
  char exe[kCvMaxPath];
  std::string pkexec = FindOnPath("pkexec");
  bool haveExe = CvGetProcessPath(exe, sizeof(exe));
  CloseMutexes();
  CloseSemaphore();
  HANDLE started = nullptr;
  if (!pkexec.empty() && haveExe) {
    std::vector<std::string> args{pkexec, "env"};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
      const char* value = getenv(name);
      if (value != nullptr && value[0] != 0) args.push_back(std::string(name) + "=" + value);
    }
    for (CvFolder f : {CV_FOLDER_PRODUCT_ROOT, CV_FOLDER_DOCUMENTS, CV_FOLDER_TEMP, CV_FOLDER_RUNTIME, CV_FOLDER_CONFIG,
                       CV_FOLDER_DESKTOP}) {
      char value[kCvMaxPath];
      if (CvGetFolder(f, value, sizeof(value), false)) args.push_back(std::string(CvFolderOverrideVariable(f)) + "=" + value);
    }
    // The restarted patcher gets no launch arguments.
    args.push_back(exe);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    started = CvStartProcess(pkexec.c_str(), argv.data(), nullptr);
  }
  if (started == nullptr) {
    K7Log(K7LOG_ERROR, "ERROR restart process with full privilege.(%d)%s", static_cast<int>(CvGetLastError()),
          pkexec.empty() ? " pkexec is not on PATH" : "");
    CvTerminateCurrentProcess(-1);
  }
  CvCloseSyncObject(started);
  CvTerminateCurrentProcess(0);
}
