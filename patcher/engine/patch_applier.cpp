// Patch application: full patch install, delta pieces in catalog order, client extraction.
#include "patcher/engine/patch_applier.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/system/desktop.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "common/system/thread.h"
#include "common/text/code_page.h"
#include "common/text/string_utils.h"
#include "patcher/engine/apply_space.h"
#include "patcher/engine/client_files.h"
#include "patcher/engine/download_manager.h"
#include "patcher/engine/download_state_file.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/patch_app.h"
#include "patcher/fs/compress_z.h"
#include "patcher/fs/host_io.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pak_journal.h"
#include "patcher/fs/patch_pak.h"
#include "platform/system/message_box.h"

namespace {

constexpr const char* kPatchData = "patch_data";
constexpr const char* kMasterPak = "game_pak";

PatchApplier* g_applier = nullptr;
MountProgress g_masterProgress;

bool Stopping() { return g_applier != nullptr && g_applier->StopRequested(); }

std::string DataPath(const std::string& name) { return std::string(kPatchData) + "/" + name; }

// The size of a piece's first file as the space plan counts it: unpacked when it is CompressZ.
uint64_t PlannedSize(const std::string& name, bool* compressed) {
  std::string path = DataPath(name);
  uint64_t unpacked = GetCompressZUnpackedSize(path.c_str());
  *compressed = unpacked != 0;
  if (unpacked != 0) return unpacked;
  int64_t size = CvGetFileSize(path.c_str());
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// Whether path's bytes are on disc (fsync).
bool SyncFile(const char* path) {
  HANDLE file = CvOpenFile(path, "rb");
  if (file == INVALID_HANDLE_VALUE || file == nullptr) return false;
  const bool synced = CvFlushFileBuffers(file);
  CvCloseFile(file);
  return synced;
}

// Whether the names last made in the working folder are on disc.
bool SyncWorkingFolder() {
  const int root = host_io::OpenFolder(".");
  const bool synced = root >= 0 && host_io::SyncFolderBeneath(root, "");
  host_io::CloseDescriptor(root);
  return synced;
}

}  // namespace

bool PreparePiece(const std::vector<std::string>& files, std::string* pak, bool* damaged) {
  *damaged = false;
  *pak = files.front();
  if (GetCompressZUnpackedSize(pak->c_str()) == 0) return true;
  std::string target = *pak + "_de";
  std::vector<const char*> parts;
  for (const std::string& f : files) parts.push_back(f.c_str());
  const int32_t count = static_cast<int32_t>(parts.size());
  if (!DecompressZParts(parts.data(), count, target.c_str())) {
    K7Log(K7LOG_ALWAYS, "failed to decompress %s", target.c_str());
    // A stream that does not even unpack without writing is damaged (or a chunk is missing); one
    // that does failed for its output (room), and the piece is whole.
    std::string tail;
    *damaged = !ReadCompressZTail(parts.data(), count, 0, &tail, nullptr);
    return false;
  }
  // The page cache writes it whenever it likes: a power cut after the master's first change could
  // leave a short piece for the redo at the next start, which would have to unpack it again.
  if (!SyncFile(target.c_str())) {
    K7Log(K7LOG_ALWAYS, "failed to sync %s: error(%d)", target.c_str(), static_cast<int>(CvGetLastError()));
    return false;
  }
  *pak = target;
  return true;
}

namespace {

// Deletes the resume data of the torrents that hold the pieces of {from, to}: left behind, it
// would speak for a later download of a piece and let a file with holes pass as whole. It goes
// before the pieces' files, whatever comes after.
void DropPieceResume(const PatchCatalog& catalog, uint32_t from, uint32_t to) {
  for (const auto& [key, name] : catalog) {
    if (key.from == from && key.to == to) CvRemoveFile(ResumeFileOfPiece(kPatchData, name).c_str());
  }
}

}  // namespace

void DropPiece(PatchCatalog* catalog, uint32_t from, uint32_t to, const std::string& unpacked) {
  DropPieceResume(*catalog, from, to);
  if (!unpacked.empty()) CvRemoveFile(unpacked.c_str());
  std::string folder;
  for (auto it = catalog->begin(); it != catalog->end();) {
    if (it->first.from == from && it->first.to == to) {
      CvRemoveFile(DataPath(it->second).c_str());
      const size_t slash = it->second.find('/');
      if (slash != std::string::npos) folder = it->second.substr(0, slash);
      it = catalog->erase(it);
    } else {
      ++it;
    }
  }
  if (!folder.empty()) CvRemoveDir(DataPath(folder).c_str(), false);
}

namespace {

// A piece refused before a byte of it reached the master (its pak does not open, a record fails its
// digest, its stream does not unpack): it goes, so that the next run downloads it again instead of
// failing on it for ever.
void DropDamagedPiece(PatchCatalog* catalog, uint32_t from, uint32_t to, const std::string& first,
                      const std::string& unpacked) {
  K7Log(K7LOG_ALWAYS, "ERROR: patch piece %s is damaged: it is removed and will be downloaded again", first.c_str());
  DropPiece(catalog, from, to, unpacked);
}

// The pak a piece was unpacked to, when it is not the piece's own file.
std::string UnpackedPak(const std::vector<std::string>& files, const std::string& pak) {
  return !pak.empty() && pak != files.front() ? pak : std::string();
}

// Copies sourceRoot of the master pak into the host folder, replacing the old files only once
// every new one is whole (the file named last after all others), the program that the start runs
// under the start's spelling and runnable; unmounts both mounts on every path.
bool Extract(IFileSystemIO* master, const std::string& folder, const char* sourceRoot, const char* targetRoot,
             const char* failure, const char* last, const char* program, const char* singleFile) {
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  if (fs == nullptr) return false;
  if (master == nullptr) master = fs->Mount("/master", kMasterPak, true, nullptr);
  bool ok = false;
  IFileSystemIO* dst = fs->Mount("/dst", folder.c_str(), true, nullptr);
  if (dst == nullptr) {
    K7Log(K7LOG_ALWAYS, "Failed to mount file system(%s)", folder.c_str());
  } else if (master == nullptr) {
    K7Log(K7LOG_ALWAYS, "Failed to mount game pack(%s)", kMasterPak);
  } else if (!fs->ReplaceTree(sourceRoot, targetRoot, last,
                              program != nullptr ? std::vector<const char*>{program} : std::vector<const char*>{})) {
    K7Log(K7LOG_ALWAYS, "%s", failure);
  } else if (singleFile != nullptr) {
    std::string from = std::string("/master/") + singleFile, to = std::string("/dst/") + singleFile;
    ok = fs->CopySingleFile(from.c_str(), to.c_str());
    if (!ok) K7Log(K7LOG_ALWAYS, "Failed to extract eac launcher file");
  } else {
    ok = true;
  }
  if (dst != nullptr) fs->Unmount(dst);
  if (master != nullptr) fs->Unmount(master);
  return ok;
}

// One folder of the client files table, when the configuration brings it.
bool ExtractFolder(const ClientFolder& entry, IFileSystemIO* master) {
  if (!ClientFolderUsed(entry, GetPatchApp()->config)) return true;
  const std::string folder = ClientMountFolder(entry);
  if (entry.ownMount) CvMakeDir(folder.c_str(), false);
  const std::string source = std::string("/master/") + entry.folder + "/";
  const std::string target = entry.ownMount ? std::string("/dst/") : std::string("/dst/") + entry.folder + "/";
  return Extract(master, folder, source.c_str(), target.c_str(), entry.failure, entry.last, entry.program,
                 entry.rootFile);
}

}  // namespace

// ---- the applier and its thread ----

PatchApplier::~PatchApplier() { Stop(); }

bool PatchApplier::Start() {
  if (thread_ != nullptr) return false;
  stop_ = false;
  thread_ = CvBeginThread(&PatchApplier::ThreadProc, this, 0);
  return thread_ != nullptr;
}

unsigned PatchApplier::ThreadProc(void* arg) {
  auto* self = static_cast<PatchApplier*>(arg);
  CvSetThreadName("PatchApply");
  int32_t result = ApplyPatches();
  self->result_ = result;
  if (result != 0 && !self->StopRequested() && !self->keepProcess_) CvTerminateCurrentProcess(-1);
  return 0;
}

void PatchApplier::Stop() {
  if (thread_ == nullptr) return;
  if (CvWaitForSyncObject(thread_, 0) != kCvWaitSignaled) {
    // Threads are never killed: the application stops between pieces and the copy engine at its
    // next block; a cut copy fails, so the master is not written back whole.
    stop_ = true;
    if (DuskmereFileSystem* fs = GetDuskmereFileSystem()) fs->TerminateCopyWorkers();
    CvWaitForSyncObject(thread_, INFINITE);
    GetPatchApp()->apply_interrupted = true;
  }
  CvCloseSyncObject(thread_);
  thread_ = nullptr;
}

bool CreatePatchApplier() {
  if (g_applier != nullptr) return false;
  g_applier = new PatchApplier;
  return true;
}

PatchApplier* GetPatchApplier() { return g_applier; }

void DestroyPatchApplier() {
  if (g_applier == nullptr) return;
  g_applier->Stop();
  delete g_applier;
  g_applier = nullptr;
}

MountProgress* MasterPakProgress() { return &g_masterProgress; }

void StartPatchApplier() {
  if (g_applier != nullptr && !g_applier->Start()) K7Log(K7LOG_ERROR, "failed to start the apply thread");
}

bool GetFileSystemProgress(uint64_t* done, uint64_t* total) {
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  if (fs == nullptr) return false;
  *done = fs->GetProgressCounter()->done.load(std::memory_order_relaxed);
  *total = fs->GetProgressCounter()->total.load(std::memory_order_relaxed);
  return true;
}

bool GetMasterPakProgress(uint64_t* done, uint64_t* total) {
  *done = g_masterProgress.done.load(std::memory_order_relaxed);
  *total = g_masterProgress.total.load(std::memory_order_relaxed);
  return true;
}

// ---- the application ----

int32_t ApplyPatches() {
  PatchApp* app = GetPatchApp();
  if (app->working_folder[0] != 0) CvChDir(app->working_folder);
  PatchCatalog catalog;
  if (app->config.test_mode == 2) {
    catalog[{124247, 124821, 0}] = "124247to124821_pak_c00";
  } else if (app->config.test_mode == 4) {
    catalog[{33127, 33977, 0}] = "33127to33977_pak";
    catalog[{33977, 34321, 0}] = "33977to34321_pak";
  } else if (DownloadManager* manager = GetDownloadManager()) {
    catalog = *manager->GetCatalog();
  }
  return ApplyPatchCatalog(std::move(catalog));
}

int32_t ApplyPatchCatalog(PatchCatalog catalog) {
  PatchApp* app = GetPatchApp();
  CheckApplyDiskSpace(catalog);
  SumPatchSizes(catalog);
  if (!ApplyFullPatch(&catalog)) {
    CheckApplyDiskSpace(catalog);
    CryMessageBox("Relaunch Patcher!", "fatal error", MB_OK);
    return 1;
  }
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  IFileSystemIO* master = fs != nullptr ? fs->Mount("/master", kMasterPak, true, nullptr) : nullptr;
  if (master == nullptr) {
    K7Log(K7LOG_ALWAYS, "Failed to mount game pack(%s)", kMasterPak);
    return 1;
  }
  if (app->config.test_mode != 2) {
    while (!catalog.empty()) {
      CheckApplyDiskSpace(catalog);
      const CatalogKey key = catalog.begin()->first;
      std::vector<std::string> files = CollectPieceFiles(catalog, key.from, key.to, kPatchData);
      std::string pak;
      bool damaged = false;
      bool ok = !files.empty() && !Stopping() && PreparePiece(files, &pak, &damaged);
      if (ok && (Stopping() || !ApplyPatchPak("/master", pak.c_str(), &damaged))) {
        if (!Stopping()) K7Log(K7LOG_ALWAYS, "failed to ApplyPatchPak %s", pak.c_str());
        ok = false;
      }
      if (!ok) {
        fs->Unmount(master);
        if (damaged) {
          DropDamagedPiece(&catalog, key.from, key.to, files.front(), UnpackedPak(files, pak));
          CryMessageBox("Relaunch Patcher!", "fatal error", MB_OK);
        } else if (!Stopping()) {
          // A failure for room ends as the check before the apply would have.
          CheckApplyDiskSpace(catalog);
        }
        return 1;
      }
      DropPiece(&catalog, key.from, key.to, UnpackedPak(files, pak));
    }
  }
  if (Stopping()) {
    fs->Unmount(master);
    return 1;
  }
  CheckApplyDiskSpace(catalog);
  if (!ExtractClientFiles(master)) {
    if (!Stopping()) CheckApplyDiskSpace(catalog);
    return 1;
  }
  if (app->config.test_mode == 0) CvRemoveDir(kPatchData, true);
  app->SetState(PS_COMPLETED);
  return 0;
}

bool VerifyMasterPak() {
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  if (fs == nullptr) return false;
  IFileSystemIO* master = fs->Mount("/master", kMasterPak, false, &g_masterProgress);
  if (master == nullptr) return false;
  fs->Unmount(master);
  return true;
}

int64_t ApplySpaceNeeded(const PatchCatalog& catalog) {
  // The chunks of a piece follow each other in the catalog, in chunk order.
  std::vector<ApplyPieceFiles> pieces;
  const CatalogKey* last = nullptr;
  for (const auto& [key, name] : catalog) {
    if (last == nullptr || key.from != last->from || key.to != last->to) pieces.push_back({{}, key.from == key.to});
    pieces.back().chunks.push_back(DataPath(name));
    last = &key;
  }
  // The full patch goes first, whatever its place in the catalog; test mode 2 applies no delta.
  std::stable_partition(pieces.begin(), pieces.end(), [](const ApplyPieceFiles& p) { return p.full; });
  if (GetPatchApp()->config.test_mode == 2) {
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(), [](const ApplyPieceFiles& p) { return !p.full; }),
                 pieces.end());
  }
  return SpaceNeededToApply(pieces, true);
}

void CheckApplyDiskSpace(const PatchCatalog& catalog) { EndWhenDiskShortOf(ApplySpaceNeeded(catalog), "apply"); }

void EndWhenDiskShortOf(int64_t need, const char* what) {
  const int64_t free = GetFreeDiskBytes(".");
  if (free < 0) {
    K7Log(K7LOG_ERROR, "can not query the free disk space");
    return;
  }
  K7Log(K7LOG_ALWAYS, "disk space to %s: %lld bytes at the peak, %lld free", what, static_cast<long long>(need),
        static_cast<long long>(free));
  // The peak may take the last free byte only when it is not counted a page too low: free space
  // equal to it counts as short.
  if (need < free) return;
  const std::string why = std::string("not enough disk space to ") + what;
  EndForDiskShortfall(why.c_str(), static_cast<uint64_t>(need - free + 1));
}

uint64_t SumPatchSizes(const PatchCatalog& catalog) {
  uint64_t total = 209715200;
  for (const auto& [key, name] : catalog) {
    if (key.chunk != 0) continue;
    bool compressed = false;
    uint64_t size = PlannedSize(name, &compressed);
    if (key.from == key.to) {
      total += compressed ? size : 0;
    } else {
      // A compressed piece counts twice: its unpacking and its application.
      total += compressed ? 2 * size : size;
    }
  }
  if (DuskmereFileSystem* fs = GetDuskmereFileSystem()) fs->GetProgressCounter()->total = total;
  return total;
}

bool ApplyFullPatch(PatchCatalog* catalog) {
  // A second full patch is found before the first is installed, so the master and patch_data stay
  // as they are.
  int fulls = 0;
  for (const auto& [key, name] : *catalog) {
    if (key.from != key.to || key.chunk != 0) continue;
    if (++fulls > 1) {
      K7Log(K7LOG_ALWAYS, "catalog has illegal multiple full patch(%s)", name.c_str());
      return false;
    }
  }
  bool installed = false;
  for (;;) {
    auto full = catalog->end();
    for (auto it = catalog->begin(); it != catalog->end(); ++it) {
      if (it->first.from == it->first.to && it->first.chunk == 0) {
        full = it;
        break;
      }
    }
    if (full == catalog->end()) return true;
    const CatalogKey key = full->first;
    if (installed) {
      K7Log(K7LOG_ALWAYS, "catalog has illegal multiple full patch(%s)", full->second.c_str());
      return false;
    }
    std::vector<std::string> files = CollectPieceFiles(*catalog, key.from, key.to, kPatchData);
    std::string pak;
    bool damaged = false;
    if (files.empty()) return false;
    if (!PreparePiece(files, &pak, &damaged)) {
      if (damaged) DropDamagedPiece(catalog, key.from, key.to, files.front(), std::string());
      return false;
    }
    // An uncompressed full patch leaves patch_data by the rename below: its resume data goes first.
    DropPieceResume(*catalog, key.from, key.to);
    if (!InstallFullPatchPak(pak.c_str())) return false;
    installed = true;
    DropPiece(catalog, key.from, key.to, std::string());
  }
}

bool InstallFullPatchPak(const char* pak) {
  K7Log(K7LOG_ALWAYS, "applying full patch: %s", pak);
  // Its bytes are on disc before it takes the name: after a power cut the next run must not find a
  // master whose pages were never written under the revision the client then carries.
  if (!SyncFile(pak)) {
    K7Log(K7LOG_ALWAYS, "failed to create game_pak: %s can not be synced: error(%d)", pak,
          static_cast<int>(CvGetLastError()));
    return false;
  }
  // One rename replaces the master: until it is made the old one stays whole. A journal of the old
  // one speaks for a file that is gone.
  if (CvMoveFile(pak, kMasterPak)) {
    RemovePakJournal(kMasterPak);
    if (!SyncWorkingFolder()) {
      K7Log(K7LOG_WARNING, "the folder of game_pak can not be synced: error(%d)", static_cast<int>(CvGetLastError()));
    }
    return true;
  }
  K7Log(K7LOG_ALWAYS, "failed to create game_pak: error(%d)", static_cast<int>(CvGetLastError()));
  return false;
}

std::vector<std::string> CollectPieceFiles(const PatchCatalog& catalog, uint32_t from, uint32_t to, const char* folder) {
  std::vector<std::string> files;
  for (const auto& [key, name] : catalog) {
    if (key.from == from && key.to == to) files.push_back(std::string(folder) + "/" + name);
  }
  return files;
}

bool ExtractClientFiles(IFileSystemIO* master) {
  const PatchConfig& config = GetPatchApp()->config;
  // The table puts bin32 last, whose client carries the revision that the next run starts from,
  // that client last of all: an extraction that fails leaves the old revision and the next run
  // extracts again. Only the last folder takes the given master; the others mount it themselves.
  int used = 0;
  for (const ClientFolder& entry : kClientFolders) used += ClientFolderUsed(entry, config) ? 1 : 0;
  if (master != nullptr && used > 1) {
    GetDuskmereFileSystem()->Unmount(master);
    master = nullptr;
  }
  for (const ClientFolder& entry : kClientFolders) {
    if (!ClientFolderUsed(entry, config)) continue;
    if (!ExtractFolder(entry, --used == 0 ? master : nullptr)) return false;
  }
  return true;
}

bool ExtractBin32Files(IFileSystemIO* master) { return ExtractFolder(ClientFolderNamed(kClientFolder), master); }

bool ExtractBin64Files(IFileSystemIO* master) { return ExtractFolder(ClientFolderNamed("bin64"), master); }

bool ExtractAntiCheatFiles(IFileSystemIO* master) { return ExtractFolder(ClientFolderNamed("easyanticheat"), master); }
