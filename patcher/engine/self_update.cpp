// The self-update: verified swap of the patcher's files and the relaunch of the new patcher.
#include "patcher/engine/self_update.h"

#include <set>
#include <string>
#include <vector>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/path/paths.h"
#include "common/system/handle.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "common/system/thread.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/patcher_revision.h"

namespace {

// One move with up to ten retries, logged as the update's support lines expect them.
bool MoveWithRetries(const std::string& from, const std::string& to, const char* step, unsigned retryMs) {
  if (CvMoveFile(from.c_str(), to.c_str())) return true;
  K7Log(K7LOG_ALWAYS, step[1] == '1' ? "ERROR: move#1 retry file:%d" : "ERROR: move#2 file:%d",
        static_cast<int>(CvGetLastError()));
  for (int i = 0; i < 10; ++i) {
    CrySleep(retryMs);
    if (CvMoveFile(from.c_str(), to.c_str())) {
      K7Log(K7LOG_ALWAYS, "ERROR: move%s retry Success", step);
      return true;
    }
    K7Log(K7LOG_ALWAYS, "ERROR: move%s retry count:%d error code : %d", step, 10, static_cast<int>(CvGetLastError()));
  }
  return false;
}

struct Swapped {
  std::string current, old, fresh;
  bool hadCurrent;
};

// Puts back what was swapped, last first: the new file returns to the update folder, the old copy
// to its name.
void Undo(const std::vector<Swapped>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    bool ok = CvMoveFile(it->current.c_str(), it->fresh.c_str());
    if (it->hadCurrent) ok = CvMoveFile(it->old.c_str(), it->current.c_str()) && ok;
    if (!ok) K7Log(K7LOG_ERROR, "self-update: could not restore [%s]", it->current.c_str());
  }
}

}  // namespace

bool SwapUpdateFiles(const SelfUpdatePlan& plan, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::string fresh = plan.updateFolder + "/" + name;
    if (CvFileExists(fresh.c_str())) SetExecutableMode(fresh.c_str());
  }
  std::vector<Swapped> done;
  for (const std::string& name : names) {
    Swapped s{plan.programFolder + "/" + name, "", plan.updateFolder + "/" + name, false};
    s.old = s.current + "___";
    // Also the second entry of a name listed twice: its new file has moved already.
    if (!CvFileExists(s.fresh.c_str())) continue;
    // A file the installed patcher does not have yet has nothing to move aside.
    s.hadCurrent = CvFileExists(s.current.c_str());
    if (s.hadCurrent) {
      K7Log(K7LOG_ALWAYS, "NOTICE: SelfUpdate#1 from(%s) to(%s)", s.current.c_str(), s.old.c_str());
      if (!MoveWithRetries(s.current, s.old, "#1", plan.retryMs)) {
        K7Log(K7LOG_ERROR, "self-update: cannot move [%s] aside; restoring the installed files", s.current.c_str());
        Undo(done);
        return false;
      }
    }
    K7Log(K7LOG_ALWAYS, "NOTICE: SelfUpdate#2 from(%s) to(%s)", s.fresh.c_str(), s.current.c_str());
    if (!MoveWithRetries(s.fresh, s.current, "#2", plan.retryMs)) {
      K7Log(K7LOG_ERROR, "self-update: cannot place [%s]; restoring the installed files", s.current.c_str());
      if (s.hadCurrent && !CvMoveFile(s.old.c_str(), s.current.c_str()))
        K7Log(K7LOG_ERROR, "self-update: could not restore [%s]", s.current.c_str());
      Undo(done);
      return false;
    }
    done.push_back(s);
  }
  return true;
}

bool PatcherFolder(std::string* out) {
  char exe[kCvMaxPath], joined[kCvMaxPath], folder[kCvMaxPath];
  if (!CvGetProcessPath(exe, sizeof(exe))) return false;
  CvConcatPath(joined, sizeof(joined), exe, "..");
  CvSimplifyPath(folder, sizeof(folder), joined, "/");
  *out = folder;
  while (out->size() > 1 && out->back() == '/') out->pop_back();
  return !out->empty();
}

void PatchApp::SelfUpdate(const std::vector<std::string>& updateList) {
  SelfUpdatePlan plan;
  plan.programFolder = self_update_folder;
  if (plan.programFolder.empty() && !PatcherFolder(&plan.programFolder)) {
    K7Log(K7LOG_ERROR, "self-update: the patcher's folder is unknown");
    return;
  }
  char joined[kCvMaxPath], update[kCvMaxPath];
  CvConcatPath(joined, sizeof(joined), plan.programFolder.c_str(), "../patch_data");
  CvSimplifyPath(update, sizeof(update), joined, "/");
  plan.updateFolder = update;
  while (plan.updateFolder.size() > 1 && plan.updateFolder.back() == '/') plan.updateFolder.pop_back();
  plan.publicKey = config.update_key.c_str();
  plan.runningRevision = GetPatcherRevision();
  plan.retryMs = self_update_retry_ms;
  // Nothing is moved unless the whole update is the publisher's.
  if (!VerifyUpdate(plan, updateList)) return;
  if (!SwapUpdateFiles(plan, updateList)) return;

  CloseMutexes();
  CloseSemaphore();
  std::string program = plan.programFolder + "/patcher";
  std::vector<std::string> args = RelaunchArguments();
  std::vector<const char*> argv{program.c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  HANDLE started = CvStartProcess(program.c_str(), argv.data(), nullptr);
  if (started == nullptr) {
    K7Log(K7LOG_ERROR, "failed to start the updated patcher [%s]: %d", program.c_str(), static_cast<int>(CvGetLastError()));
    CvTerminateCurrentProcess(-1);
  }
  CvCloseSyncObject(started);
  CvTerminateCurrentProcess(0);
}
