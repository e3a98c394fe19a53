// The self-update: verified swap of the patcher's files and the relaunch of the new patcher.
#include "patcher/engine/self_update.h"

#include <functional>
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

// An operation with up to ten retries, retryMs apart, logged as the update's support lines expect
// them: `first` (a format taking the error code) after the first failure, then a line per retry
// under label.
bool WithRetries(const std::function<bool()>& op, const char* first, const char* label, unsigned retryMs) {
  // The first call is not counted as a retry, so op runs at most eleven times. An op that keeps
  // failing holds the caller for ten pauses: with retryMs 1000, about ten seconds.
  if (op()) return true;
  // The error code is read right after op has failed, before another call can replace it.
  K7Log(K7LOG_ALWAYS, first, static_cast<int>(CvGetLastError()));
  for (int i = 0; i < 10; ++i) {
    CrySleep(retryMs);
    if (op()) {
      K7Log(K7LOG_ALWAYS, "ERROR: %s retry Success", label);
      return true;
    }
    K7Log(K7LOG_ALWAYS, "ERROR: %s retry count:%d error code : %d", label, 10, static_cast<int>(CvGetLastError()));
  }
  return false;
}

// The three paths of one file: current in the program folder, old beside it with "___" added,
// fresh in the update folder. hadCurrent decides how Undo reverses the swap, because a file that
// was newly added has no old copy to return.
struct Swapped {
  std::string current, old, fresh;
  bool hadCurrent;
};

// Puts back what was swapped, last first: the new file returns to the update folder, the old copy
// to its name, again without a moment in which the name is missing.
void Undo(const std::vector<Swapped>& done) {
  // One entry that cannot be restored is logged and the loop goes on, so the remaining files still
  // get their old versions back.
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    // With an old copy, the new file first gets its update-folder name again while it still holds
    // current, then the old copy is moved over current. If the first half fails, the && skips the
    // move, and the new file keeps the name. Without an old copy, moving the new file back is
    // enough.
    bool ok = it->hadCurrent ? KeepCopyAside(it->current.c_str(), it->fresh.c_str()) &&
                                   CvMoveFile(it->old.c_str(), it->current.c_str())
                             : CvMoveFile(it->current.c_str(), it->fresh.c_str());
    if (!ok) K7Log(K7LOG_ERROR, "self-update: could not restore [%s]", it->current.c_str());
  }
}

}  // namespace

// Expects names that VerifyUpdate has accepted, since nothing is checked here but existence. Each
// file goes through two moves, and only a file that completed both enters done; the file that
// fails is dealt with on the spot. After success the "___" copies stay in the program folder.
bool SwapUpdateFiles(const SelfUpdatePlan& plan, const std::vector<std::string>& names) {
  // The modes are set in a pass of their own before the first move, so a new file is already
  // executable when it takes the installed name.
  for (const std::string& name : names) {
    std::string fresh = plan.updateFolder + "/" + name;
    if (CvFileExists(fresh.c_str())) SetExecutableMode(fresh.c_str());
  }
  std::vector<Swapped> done;
  for (const std::string& name : names) {
    Swapped s{plan.programFolder + "/" + name, "", plan.updateFolder + "/" + name, false};
    // The suffix goes behind the whole name, extension included: "lib.so" is kept as "lib.so___".
    // WithExtension, used by the renewal, would replace the extension instead.
    s.old = s.current + "___";
    // Also the second entry of a name listed twice: its new file has moved already.
    if (!CvFileExists(s.fresh.c_str())) continue;
    // A file the installed patcher does not have yet has nothing to keep aside.
    s.hadCurrent = CvFileExists(s.current.c_str());
    if (s.hadCurrent) {
      K7Log(K7LOG_ALWAYS, "NOTICE: SelfUpdate#1 from(%s) to(%s)", s.current.c_str(), s.old.c_str());
      if (!WithRetries([&] { return KeepCopyAside(s.current.c_str(), s.old.c_str()); }, "ERROR: move#1 retry file:%d",
                       "move#1", plan.retryMs)) {
        K7Log(K7LOG_ERROR, "self-update: cannot move [%s] aside; restoring the installed files", s.current.c_str());
        // The file at hand is not in done and still has its name, so only the files swapped before
        // it are restored.
        Undo(done);
        return false;
      }
      if (plan.afterMove) plan.afterMove(name, 1);
    }
    K7Log(K7LOG_ALWAYS, "NOTICE: SelfUpdate#2 from(%s) to(%s)", s.fresh.c_str(), s.current.c_str());
    if (!WithRetries([&] { return CvMoveFile(s.fresh.c_str(), s.current.c_str()); }, "ERROR: move#2 file:%d", "move#2",
                     plan.retryMs)) {
      K7Log(K7LOG_ERROR, "self-update: cannot place [%s]; restoring the installed files", s.current.c_str());
      // The installed file never left its name: only its second name goes.
      if (s.hadCurrent) CvRemoveFile(s.old.c_str());
      Undo(done);
      return false;
    }
    // Recorded only after both moves. An earlier entry would make Undo move back a file that was
    // never placed.
    done.push_back(s);
    if (plan.afterMove) plan.afterMove(name, 2);
  }
  return true;
}

// A dot counts only behind the last slash, so a dot in a folder name is left alone. With "___",
// "/a.b/patcher" becomes "/a.b/patcher.___" and "/a/p.bin" becomes "/a/p.___".
std::string WithExtension(const std::string& path, const char* extension) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(0, dot) : path;
  return stem + "." + extension;
}

// The order protects the program's name: the slow copy is written under another name, the old file
// gets its second name, and only the last move touches program itself. Until that move succeeds,
// program is still the old file.
bool RenewProgramFile(const std::string& program, unsigned retryMs, const std::function<void(RenewStep)>& afterStep) {
  const std::string copy = WithExtension(program, "___");
  const std::string aside = WithExtension(program, "_xe");
  auto done = [&](RenewStep step) {
    if (afterStep) afterStep(step);
  };
  // Returns false so that a failing step can end with "return fail(...)". The copy is removed
  // after a failure of any step, including the first, which may have left part of it. A file
  // already kept aside stays.
  auto fail = [&](const char* what) {
    K7Log(K7LOG_ERROR, "renew: cannot %s; the program file stays as it was [%s]", what, program.c_str());
    CvRemoveFile(copy.c_str());
    return false;
  };
  K7Log(K7LOG_ALWAYS, "NOTICE: Renew#1 from(%s) to(%s)", program.c_str(), copy.c_str());
  if (!WithRetries([&] { return CopyFileSynced(program.c_str(), copy.c_str()); }, "ERROR: renew#1 file:%d", "renew#1",
                   retryMs))
    return fail("copy it");
  done(RENEW_COPIED);
  K7Log(K7LOG_ALWAYS, "NOTICE: Renew#2 from(%s) to(%s)", program.c_str(), aside.c_str());
  // This must come before the last move, which takes the name away from the old file; without a
  // second name its content could no longer be reached.
  if (!WithRetries([&] { return KeepCopyAside(program.c_str(), aside.c_str()); }, "ERROR: renew#2 file:%d", "renew#2",
                   retryMs))
    return fail("keep the old file aside");
  done(RENEW_KEPT_ASIDE);
  K7Log(K7LOG_ALWAYS, "NOTICE: Renew#3 from(%s) to(%s)", copy.c_str(), program.c_str());
  if (!WithRetries([&] { return CvMoveFile(copy.c_str(), program.c_str()); }, "ERROR: renew#3 file:%d", "renew#3",
                   retryMs))
    return fail("put the copy in place");
  done(RENEW_PLACED);
  return true;
}

bool PatcherFolder(std::string* out) {
  char exe[kCvMaxPath], joined[kCvMaxPath], folder[kCvMaxPath];
  if (!CvGetProcessPath(exe, sizeof(exe))) return false;
  // Joining ".." to the executable's path and simplifying drops the file name: "/opt/p/patcher/.."
  // becomes "/opt/p". Trailing slashes are then cut because callers append "/" and a name, but a
  // lone "/" is kept.
  CvConcatPath(joined, sizeof(joined), exe, "..");
  CvSimplifyPath(folder, sizeof(folder), joined, "/");
  *out = folder;
  while (out->size() > 1 && out->back() == '/') out->pop_back();
  return !out->empty();
}

// Returns to the caller only while the installed files are in use: the folder is unknown, the
// update was refused, or the swap failed and was undone. Once the swap is complete, the process
// ends here whether or not the new patcher starts.
void PatchApp::SelfUpdate(const std::vector<std::string>& updateList) {
  SelfUpdatePlan plan;
  plan.programFolder = self_update_folder;
  // A folder set in self_update_folder takes precedence; the running executable's path is asked
  // for only when it is empty.
  if (plan.programFolder.empty() && !PatcherFolder(&plan.programFolder)) {
    K7Log(K7LOG_ERROR, "self-update: the patcher's folder is unknown");
    return;
  }
  char joined[kCvMaxPath], update[kCvMaxPath];
  // The update folder lies beside the program folder: "/opt/p" gives "/opt/p/../patch_data",
  // simplified to "/opt/patch_data".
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

  // Both are closed before the start, so that the new patcher does not meet them still held by
  // this process.
  CloseMutexes();
  CloseSemaphore();
  std::string program = plan.programFolder + "/patcher";
  std::vector<std::string> args = RelaunchArguments();
  // argv holds pointers into program and args, so neither may change or go away before
  // CvStartProcess has been called. The null at the end marks the end of the list.
  std::vector<const char*> argv{program.c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  HANDLE started = CvStartProcess(program.c_str(), argv.data(), nullptr);
  if (started == nullptr) {
    K7Log(K7LOG_ERROR, "failed to start the updated patcher [%s]: %d", program.c_str(), static_cast<int>(CvGetLastError()));
    CvTerminateCurrentProcess(-1);
  }
  // Gives up only this process's handle; the new patcher is not waited for.
  CvCloseSyncObject(started);
  CvTerminateCurrentProcess(0);
}

// Every path ends the process. Unlike SelfUpdate, a failed file step does not stop the restart,
// and the new process gets the single argument "renew" instead of RelaunchArguments.
void PatchApp::RenewSelf() {
  std::string program;
  if (!self_update_folder.empty()) {
    program = self_update_folder + "/patcher";
  } else {
    char exe[kCvMaxPath];
    if (CvGetProcessPath(exe, sizeof(exe))) program = exe;
  }
  // Only reached with an empty path when no folder was set and the process path could not be read.
  // There is then nothing to copy or start.
  if (program.empty()) {
    K7Log(K7LOG_ERROR, "renew: the patcher's path is unknown");
    CvTerminateCurrentProcess(-1);
  }
  // A renewal that fails leaves the program as it was, which starts as well.
  RenewProgramFile(program, self_update_retry_ms);

  CloseMutexes();
  CloseSemaphore();
  const char* argv[] = {program.c_str(), "renew", nullptr};
  HANDLE started = CvStartProcess(program.c_str(), argv, nullptr);
  if (started == nullptr) {
    K7Log(K7LOG_ERROR, "failed to start the renewed patcher [%s]: %d", program.c_str(), static_cast<int>(CvGetLastError()));
    CvTerminateCurrentProcess(-1);
  }
  CvCloseSyncObject(started);
  CvTerminateCurrentProcess(0);
}
