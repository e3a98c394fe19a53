// Placeholder bodies of calls into modules that are not built yet. Each logs
// "<name>: not built yet" the first time it runs and does the least that lets the patcher go on.
#include <atomic>

#include "common/log/log.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/patch_app.h"

namespace {

void NotBuiltYet(std::atomic<bool>& said, const char* name) {
  if (!said.exchange(true)) K7Log(K7LOG_WARNING, "%s: not built yet", name);
}

#define CV_NOT_BUILT_YET(name)                   \
  do {                                           \
    static std::atomic<bool> said_{false};       \
    NotBuiltYet(said_, name);                    \
  } while (0)

}  // namespace

bool PatchApp::InitWindow() {
  CV_NOT_BUILT_YET("InitWindow");
  return true;
}

void UpdatePatchWindow() { CV_NOT_BUILT_YET("UpdatePatchWindow"); }
void DestroyPatchWindow() { CV_NOT_BUILT_YET("DestroyPatchWindow"); }

bool InitExceptionHandler(const char*, const char*, bool) {
  CV_NOT_BUILT_YET("InitExceptionHandler");
  return true;
}
void CleanupExceptionHandler() { CV_NOT_BUILT_YET("CleanupExceptionHandler"); }

void DestroyDownloadManager() { CV_NOT_BUILT_YET("DestroyDownloadManager"); }
void DestroyPatchApplier() { CV_NOT_BUILT_YET("DestroyPatchApplier"); }
void LaunchClient() { CV_NOT_BUILT_YET("LaunchClient"); }

// The run itself comes with the patch states; until then the worker idles at once.
bool PatchApp::RunPatch() {
  CV_NOT_BUILT_YET("RunPatch");
  return true;
}

void ApplyPakArchiveKey(const char*) { CV_NOT_BUILT_YET("ApplyPakArchiveKey"); }
void RegisterCrashReportSecret(const void*, size_t) { CV_NOT_BUILT_YET("RegisterCrashReportSecret"); }
