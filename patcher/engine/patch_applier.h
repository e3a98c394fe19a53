// Patch application: the apply thread that, once every piece is downloaded (PS_APPLYING), installs
// a full patch as the master pak game_pak, applies the delta pieces to it in catalog order,
// extracts the client files from it into the install folder, removes patch_data and sets
// PS_COMPLETED. Also the master pak check of PS_VERIFY_MASTER_PAK and the install and extraction
// steps the disc install reuses.
//
// The window creates the one applier (CreatePatchApplier) and starts it; the shut-down destroys it
// (DestroyPatchApplier), which stops an unfinished application at its next safe point: between
// pieces, and inside a bulk copy at its next block. An interrupted application leaves the
// application object's apply_interrupted set, so the shut-down cuts game_pak and the client down.
// A failed application ends the process with -1 (its files stay for the next start).
//
// Everything here runs in the working folder (the install root), on paths relative to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/system/handle.h"
#include "patcher/engine/downloader_api.h"

class IFileSystemIO;
struct MountProgress;

class PatchApplier {
 public:
  PatchApplier() = default;
  ~PatchApplier();
  PatchApplier(const PatchApplier&) = delete;
  PatchApplier& operator=(const PatchApplier&) = delete;

  bool Start();
  // Stops a running application at its next safe point, waits for the thread and marks the apply
  // interrupted; nothing when no thread runs.
  void Stop();
  bool StopRequested() const { return stop_.load(); }
  static unsigned ThreadProc(void* applier);

  // For tests: ends the thread instead of the process on a failure, with its result kept.
  void SetKeepProcessOnFailure(bool keep) { keepProcess_ = keep; }
  int32_t Result() const { return result_.load(); }
  HANDLE Thread() const { return thread_; }

 private:
  HANDLE thread_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int32_t> result_{-1};
  bool keepProcess_ = false;
};

// CreatePatchApplier, StartPatchApplier, DestroyPatchApplier and the progress readers of the
// window: engine_seams.h.
PatchApplier* GetPatchApplier();

// 0 when everything was applied and PS_COMPLETED was set, 1 on failure (or a stop).
int32_t ApplyPatches();
// The same over a given catalog instead of the test mode's or the download manager's.
int32_t ApplyPatchCatalog(PatchCatalog catalog);
// After a kill or crash during a patch's write into game_pak (its journal beside it): puts the
// master back to the record table it had before that patch and applies the patch again from
// patch_data, unpacking it again from its chunks when its unpacked file is missing, short or
// damaged. A piece that cannot be had (or a note that names no piece inside patch_data, which is
// never followed) leaves the master put back with its journal, the piece's files dropped: the run
// downloads the piece again and its apply rewrites the same records. A redo short of room ends
// the process with the disk-space box; one that fails otherwise, or a journal that cannot be
// judged, shows an error and gives false (the run ends): the journal and the install stay for the
// next start. Only a master that cannot be put back at all is cut back (with the client), so that
// the run fetches the full patch. True, at once, when no patch was cut short. Runs at the start of
// a patch run, in the working folder, with the file system made and nothing mounted
// (apply_recovery.cpp).
bool FinishInterruptedApply();
// The record the master pak check fills (GetMasterPakProgress reads it for the window).
MountProgress* MasterPakProgress();

// Ends the process (exit code 0, after the slot-0 box) when the volume lacks room for what is left
// of the catalog, from the master as it is now: free space equal to the need counts as short. The
// application checks before it starts, before each piece and before the extraction, and after a
// piece or the extraction failed (a failure for room then ends with the box, not silently).
void CheckApplyDiskSpace(const PatchCatalog& catalog);
// Ends the process the same way when the volume has no more than need bytes free; what names the
// step in the log ("not enough disk space to <what>").
void EndWhenDiskShortOf(int64_t need, const char* what);
// Sets the progress total from the catalog and returns it.
uint64_t SumPatchSizes(const PatchCatalog& catalog);
// Free bytes the application of the catalog and the extraction after it take at their peak
// (apply_space.h): the full patch first, then the deltas in catalog order (none in test mode 2).
int64_t ApplySpaceNeeded(const PatchCatalog& catalog);
bool ApplyFullPatch(PatchCatalog* catalog);
// Puts pak in place of game_pak in one rename, so a failure keeps the old master; pak is synced
// before the rename and the folder after it.
bool InstallFullPatchPak(const char* pak);
// The file to install or apply for a piece whose files (chunk order) are given: its first chunk,
// or the chunks unpacked into "<first chunk>_de" (synced) when they form a CompressZ stream. False
// on failure, with *damaged set when the stream itself is broken (not for want of room).
bool PreparePiece(const std::vector<std::string>& files, std::string* pak, bool* damaged);
// Deletes every piece file of {from, to} in patch_data after its resume data and the pak it was
// unpacked to (when given), and the piece's folder once empty, and drops the entries.
void DropPiece(PatchCatalog* catalog, uint32_t from, uint32_t to, const std::string& unpacked = std::string());
// The piece files of {from, to} in chunk order, "folder/name".
std::vector<std::string> CollectPieceFiles(const PatchCatalog& catalog, uint32_t from, uint32_t to, const char* folder);
// The client files out of the master into the install folder, folder by folder as the client
// files table (client_files.h) lists them: bin64 and the anti-cheat files when configured, then
// bin32, whose client carries the revision, with that client last. A given master is unmounted.
bool ExtractClientFiles(IFileSystemIO* master);
// One folder of the table each (nothing, and true, when the configuration does not bring it);
// each replaces its folder's files only once all new ones are whole.
bool ExtractBin32Files(IFileSystemIO* master);
bool ExtractBin64Files(IFileSystemIO* master);
bool ExtractAntiCheatFiles(IFileSystemIO* master);
