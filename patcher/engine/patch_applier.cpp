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

// The file to install or apply for a piece: its first chunk, or the chunks unpacked into
// "<first chunk>_de" when they form a CompressZ stream.
bool PreparePiece(const std::vector<std::string>& files, std::string* pak) {
  *pak = files.front();
  if (GetCompressZUnpackedSize(pak->c_str()) == 0) return true;
  std::string target = *pak + "_de";
  std::vector<const char*> parts;
  for (const std::string& f : files) parts.push_back(f.c_str());
  if (!DecompressZParts(parts.data(), static_cast<int32_t>(parts.size()), target.c_str())) {
    K7Log(K7LOG_ALWAYS, "failed to decompress %s", target.c_str());
    return false;
  }
  *pak = target;
  return true;
}

// Deletes the resume data of the torrents that hold the pieces of {from, to}: left behind, it
// would speak for a later download of a piece and let a file with holes pass as whole. It goes
// before the pieces' files, whatever comes after.
void DropPieceResume(const PatchCatalog& catalog, uint32_t from, uint32_t to) {
  for (const auto& [key, name] : catalog) {
    if (key.from == from && key.to == to) CvRemoveFile(ResumeFileOfPiece(kPatchData, name).c_str());
  }
}

// Deletes every piece file of {from, to} with its resume data, and the piece's folder once empty,
// and drops the entries.
void DropPiece(PatchCatalog* catalog, uint32_t from, uint32_t to) {
  DropPieceResume(*catalog, from, to);
  for (auto it = catalog->begin(); it != catalog->end();) {
    if (it->first.from == from && it->first.to == to) {
      CvRemoveFile(DataPath(it->second).c_str());
      const size_t slash = it->second.find('/');
      if (slash != std::string::npos) CvRemoveDir(DataPath(it->second.substr(0, slash)).c_str(), false);
      it = catalog->erase(it);
    } else {
      ++it;
    }
  }
}

// A folder of the install root in the case the install already spells it, else as given.
std::string InstallFolder(const char* name) {
  std::string matched = name;
  int root = host_io::OpenFolder(".");
  if (root >= 0) {
    std::string found;
    if (host_io::MatchCaseBeneath(root, name, &found)) matched = found;
    host_io::CloseDescriptor(root);
  }
  char cwd[4096];
  CvCurrentDir(cwd, sizeof(cwd));
  return std::string(cwd) + "/" + matched;
}

// Bytes of the client files that the extraction writes, as game_pak holds them now (0 without
// one).
int64_t ClientFilesBytes() {
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  IFileSystemIO* master = fs != nullptr ? fs->Mount("/sizes", kMasterPak, false, nullptr) : nullptr;
  if (master == nullptr) return 0;
  const PatchConfig& config = GetPatchApp()->config;
  std::vector<std::string> roots = {"/sizes/bin32/"};
  if (config.use_64binaries) roots.push_back("/sizes/bin64/");
  if (config.use_easy_anti_cheat) roots.push_back("/sizes/easyanticheat/");
  int64_t sum = config.use_easy_anti_cheat ? fs->GetFileSize("/sizes/launch_game.exe") : 0;
  for (const std::string& root : roots) {
    FindList found;
    fs->FindFiles(root.c_str(), &found, -1);
    for (const FindEntry& entry : found) {
      if (!entry.isDirectory) sum += fs->GetFileSize((root + entry.name.c_str()).c_str());
    }
  }
  fs->Unmount(master);
  return sum;
}

// Copies sourceRoot of the master pak into the host folder, replacing the old files only once
// every new one is whole (the file named last after all others); unmounts both mounts on every
// path.
bool Extract(IFileSystemIO* master, const std::string& folder, const char* sourceRoot, const char* targetRoot,
             const char* failure, const char* last, const char* singleFile = nullptr) {
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  if (fs == nullptr) return false;
  if (master == nullptr) master = fs->Mount("/master", kMasterPak, true, nullptr);
  bool ok = false;
  IFileSystemIO* dst = fs->Mount("/dst", folder.c_str(), true, nullptr);
  if (dst == nullptr) {
    K7Log(K7LOG_ALWAYS, "Failed to mount file system(%s)", folder.c_str());
  } else if (master == nullptr) {
    K7Log(K7LOG_ALWAYS, "Failed to mount game pack(%s)", kMasterPak);
  } else if (!fs->ReplaceTree(sourceRoot, targetRoot, last)) {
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
      const CatalogKey key = catalog.begin()->first;
      std::vector<std::string> files = CollectPieceFiles(catalog, key.from, key.to, kPatchData);
      std::string pak;
      bool damaged = false;
      bool ok = !files.empty() && !Stopping() && PreparePiece(files, &pak);
      if (ok && (Stopping() || !ApplyPatchPak("/master", pak.c_str(), &damaged))) {
        if (!Stopping()) K7Log(K7LOG_ALWAYS, "failed to ApplyPatchPak %s", pak.c_str());
        ok = false;
      }
      if (!ok) {
        fs->Unmount(master);
        if (damaged) {
          // Refused before a byte of it reached the master: it goes, and the next run fetches it
          // again instead of failing on it for ever.
          K7Log(K7LOG_ALWAYS, "ERROR: patch piece %s is damaged: it is removed and will be downloaded again",
                files.front().c_str());
          if (pak != files.front()) CvRemoveFile(pak.c_str());
          DropPiece(&catalog, key.from, key.to);
          CryMessageBox("Relaunch Patcher!", "fatal error", MB_OK);
        }
        return 1;
      }
      CvRemoveFile(pak.c_str());
      DropPiece(&catalog, key.from, key.to);
    }
  }
  if (Stopping()) {
    fs->Unmount(master);
    return 1;
  }
  if (!ExtractClientFiles(master)) return 1;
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
  struct Piece {
    bool full;
    int64_t unpacked;  // 0 when its file is the pak itself
    int64_t held = 0;  // its files in patch_data
  };
  std::vector<Piece> pieces;  // the chunks of a piece follow its chunk 0 in the catalog
  for (const auto& [key, name] : catalog) {
    std::string path = DataPath(name);
    if (key.chunk == 0 || pieces.empty()) {
      pieces.push_back({key.from == key.to, static_cast<int64_t>(GetCompressZUnpackedSize(path.c_str()))});
    }
    pieces.back().held += std::max<int64_t>(CvGetFileSize(path.c_str()), 0);
  }
  // The full patch goes first, whatever its place in the catalog.
  std::stable_partition(pieces.begin(), pieces.end(), [](const Piece& p) { return p.full; });

  // How much more the volume holds than now, piece by piece: a piece lands in the master while its
  // files are still in patch_data (a compressed one beside the pak it unpacks to), and only then
  // are they removed.
  int64_t extra = 0;
  int64_t peak = 0;
  for (const Piece& piece : pieces) {
    if (piece.full) {
      // Renamed over game_pak, whose room comes back; a compressed one is unpacked first.
      peak = std::max(peak, extra + piece.unpacked);
      extra += (piece.unpacked != 0 ? piece.unpacked - piece.held : 0) - std::max<int64_t>(CvGetFileSize(kMasterPak), 0);
      continue;
    }
    const int64_t pak = piece.unpacked != 0 ? piece.unpacked : piece.held;
    // At most every record of the patch lands at the master's end, each with up to a tenth more
    // as room to grow, and the table grows with them (the patch's own table counts as much).
    const int64_t growth = pak + pak / 10;
    peak = std::max(peak, extra + piece.unpacked + growth);
    extra += growth - piece.held;
  }
  // Last, the client files are written beside the old ones before they replace them.
  return std::max(peak, extra + ClientFilesBytes());
}

void CheckApplyDiskSpace(const PatchCatalog& catalog) {
  int64_t need = ApplySpaceNeeded(catalog);
  int64_t free = GetFreeDiskBytes(".");
  if (free < 0) {
    K7Log(K7LOG_ERROR, "can not query the free disk space");
    return;
  }
  if (need < free) return;
  EndForDiskShortfall("not enough disk space to apply", static_cast<uint64_t>(need - free));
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
    if (files.empty() || !PreparePiece(files, &pak)) return false;
    // An uncompressed full patch leaves patch_data by the rename below: its resume data goes first.
    DropPieceResume(*catalog, key.from, key.to);
    if (!InstallFullPatchPak(pak.c_str())) return false;
    installed = true;
    DropPiece(catalog, key.from, key.to);
  }
}

bool InstallFullPatchPak(const char* pak) {
  K7Log(K7LOG_ALWAYS, "applying full patch: %s", pak);
  // One rename replaces the master: until it is made the old one stays whole. A journal of the old
  // one speaks for a file that is gone.
  if (CvMoveFile(pak, kMasterPak)) {
    RemovePakJournal(kMasterPak);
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
  // bin32's client carries the revision that the next run starts from: that folder goes last, its
  // client last of all, so an extraction that fails leaves the old revision and the next run
  // extracts again. The other two mount the master themselves.
  if (master != nullptr && (config.use_64binaries || config.use_easy_anti_cheat)) {
    GetDuskmereFileSystem()->Unmount(master);
    master = nullptr;
  }
  return ExtractBin64Files(nullptr) && ExtractAntiCheatFiles(nullptr) && ExtractBin32Files(master);
}

bool ExtractBin32Files(IFileSystemIO* master) {
  std::string folder = InstallFolder(kClientFolder);
  CvMakeDir(folder.c_str(), false);
  return Extract(master, folder, "/master/bin32/", "/dst/", "Failed to extract bin32 files", kClientFileName);
}

bool ExtractBin64Files(IFileSystemIO* master) {
  if (!GetPatchApp()->config.use_64binaries) return true;
  std::string folder = InstallFolder("bin64");
  CvMakeDir(folder.c_str(), false);
  return Extract(master, folder, "/master/bin64/", "/dst/", "Failed to extract bin64 files", nullptr);
}

bool ExtractAntiCheatFiles(IFileSystemIO* master) {
  if (!GetPatchApp()->config.use_easy_anti_cheat) return true;
  // The anti-cheat folder and its launcher go to the install root itself.
  char root[4096];
  CvCurrentDir(root, sizeof(root));
  return Extract(master, root, "/master/easyanticheat/", "/dst/easyanticheat/", "Failed to extract EasyAntiCheat files",
                 nullptr, "launch_game.exe");
}
