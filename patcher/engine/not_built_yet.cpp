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

bool CreatePatchApplier() {
  CV_NOT_BUILT_YET("CreatePatchApplier");
  return false;
}

void StartPatchApplier() { CV_NOT_BUILT_YET("PatchApplier::Start"); }

bool GetFileSystemProgress(uint64_t*, uint64_t*) {
  CV_NOT_BUILT_YET("DuskmereFileSystem::GetProgressCounter");
  return false;
}

bool GetMasterPakProgress(uint64_t*, uint64_t*) {
  CV_NOT_BUILT_YET("MasterPakProgress");
  return false;
}

void DestroyPatchApplier() { CV_NOT_BUILT_YET("DestroyPatchApplier"); }


// ---- client revision, disc install, privilege, self-update, master pak ----

bool ReadClientRevision(int64_t* revision) {
  CV_NOT_BUILT_YET("ReadClientRevision");
  *revision = 0;
  return true;
}

bool ReadInstallDiscDrive(char* drive3) {
  CV_NOT_BUILT_YET("ReadInstallDiscDrive");
  drive3[0] = 0;
  return false;
}

void ClearInstallDiscDrive() { CV_NOT_BUILT_YET("ClearInstallDiscDrive"); }

bool PatchApp::MergeStrips(const char*, int32_t* revisionOut) {
  CV_NOT_BUILT_YET("PatchApp::MergeStrips");
  if (revisionOut != nullptr) *revisionOut = 0;
  return false;
}

void DeleteStripFiles(int32_t) { CV_NOT_BUILT_YET("DeleteStripFiles"); }

bool PatchApp::CheckFullPrivilege() {
  CV_NOT_BUILT_YET("PatchApp::CheckFullPrivilege");
  return true;
}

void PatchApp::RestartElevated() { CV_NOT_BUILT_YET("PatchApp::RestartElevated"); }

void PatchApp::SelfUpdate(const std::vector<std::string>&) { CV_NOT_BUILT_YET("PatchApp::SelfUpdate"); }

bool VerifyMasterPak() {
  CV_NOT_BUILT_YET("VerifyMasterPak");
  return true;
}

