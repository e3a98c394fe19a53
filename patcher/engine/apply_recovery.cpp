// Finishing a patch that a kill or crash cut short while it was written into game_pak.
//
// The master's journal (patcher/fs/pak_journal.h) says that a patch's write began and did not end,
// and names the patch. The master is put back to the record table it had before that patch and the
// patch is applied again from patch_data, where it stays until its write-back: applying a patch
// twice gives the same master, so the pieces before and after it apply as in any run. Without the
// patch, or when it will not apply, the master cannot be trusted: it goes the way of an apply
// stopped at shut-down (game_pak and the client cut to one byte), so the run fetches the full patch.
#include <string>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "patcher/engine/apply_space.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/patch_applier.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pak_journal.h"
#include "patcher/fs/patch_pak.h"

namespace {

constexpr const char* kMasterPak = "game_pak";

bool ApplyAgain(const std::string& pak) {
  if (pak.empty() || !CvFileExists(pak.c_str())) {
    K7Log(K7LOG_ALWAYS, "ERROR: the patch that was cut short (%s) is no longer there", pak.c_str());
    return false;
  }
  // The room it takes, counted as for any apply, with the master back at its earlier table: a disk
  // short of it ends the run with the shortfall box and keeps the journal for the next start,
  // rather than give up the install for want of room.
  EndWhenDiskShortOf(SpaceNeededToApply({ApplyPieceFiles{{pak}, false}}, false), "finish the patch cut short");
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  IFileSystemIO* master = fs != nullptr ? fs->Mount("/master", kMasterPak, true, nullptr) : nullptr;
  if (master == nullptr) {
    K7Log(K7LOG_ALWAYS, "Failed to mount game pack(%s)", kMasterPak);
    return false;
  }
  bool damaged = false;
  const bool applied = ApplyPatchPak("/master", pak.c_str(), &damaged);
  fs->Unmount(master);
  if (damaged) K7Log(K7LOG_ALWAYS, "ERROR: the patch that was cut short (%s) is damaged", pak.c_str());
  return applied;
}

}  // namespace

void FinishInterruptedApply() {
  std::string pak;
  switch (RecoverPakFromJournal(kMasterPak, &pak)) {
    case PakRecovery::kNone:
      return;
    case PakRecovery::kRolledBack:
      K7Log(K7LOG_ALWAYS, "NOTICE: the patch %s was cut short while it was applied: applying it again", pak.c_str());
      if (ApplyAgain(pak)) {
        K7Log(K7LOG_ALWAYS, "NOTICE: the patch %s is applied", pak.c_str());
        return;
      }
      break;
    case PakRecovery::kFailed:
      break;
  }
  K7Log(K7LOG_ALWAYS,
        "ERROR: the patch cut short can not be finished: game_pak and the client are cut back, so that the full "
        "patch installs them again");
  GetPatchApp()->TruncateInterruptedFiles();
}
