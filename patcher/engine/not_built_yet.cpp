// Bodies of the engine's calls into work that is not built yet. Each logs "<name>: not built yet"
// once and gives the answer that lets a patch run go on.
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "common/log/log.h"
#include "common/text/string_utils.h"
#include "patcher/engine/download_manager.h"
#include "patcher/engine/system_checks.h"

namespace {

void NotBuiltYet(const char* name) {
  static std::mutex lock;
  static std::set<std::string> said;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!said.insert(name).second) return;
  }
  K7Log(K7LOG_ALWAYS, "%s: not built yet", name);
}

}  // namespace

bool GetMacAddressText(char* text, int size) {
  NotBuiltYet("GetMacAddressText");
  if (size > 0) text[0] = 0;
  return false;
}

bool CreateDownloadManager() {
  NotBuiltYet("CreateDownloadManager");
  return singleton<DownloadManager>::Create();
}

bool DownloadManager::Init(const char* urls, PatchInfoList* patches, int32_t method) {
  NotBuiltYet("DownloadManager::Init");
  initUrls = urls != nullptr ? urls : "";
  if (patches != nullptr) initPatches = *patches;
  initMethod = method;
  ++initCalls;
  return true;
}

void DownloadManager::StartThread() {
  NotBuiltYet("DownloadManager::StartThread");
  threadStarts.fetch_add(1);
}
