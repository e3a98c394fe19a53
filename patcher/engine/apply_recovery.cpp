// Finishing a patch that a kill or crash cut short while it was written into game_pak.
//
// The master's journal (patcher/fs/pak_journal.h) says that a patch's write began and did not end,
// and names the patch piece. The master is put back to the record table it had before that patch
// and the piece is applied again from patch_data, where it stays until its write-back: applying a
// patch twice gives the same master, so the pieces before and after it apply as in any run.
//
// The piece a power cut or a player left short, damaged or missing is unpacked again from its
// chunks. One that cannot be had at all is dropped with its resume data and downloaded again: the
// master keeps its earlier table and its journal, the client still has the revision before the
// run that was cut short, so that run's pieces come again, and the first of them rewrites the
// journal before it changes a byte. The journal's note is read from disc: only a piece inside
// patch_data is taken from it, through no symbolic link. Only a master that cannot be put back at
// all is cut back (game_pak and the client), so that the run fetches the full patch.
#include <errno.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/system/desktop.h"
#include "patcher/engine/apply_space.h"
#include "patcher/engine/downloader_api.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/patch_applier.h"
#include "patcher/fs/compress_z.h"
#include "patcher/fs/host_io.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pak_journal.h"
#include "patcher/fs/patch_pak.h"
#include "platform/system/message_box.h"

namespace {

constexpr const char* kMasterPak = "game_pak";
constexpr const char* kPatchData = "patch_data";
constexpr const char* kUnpackedSuffix = "_de";
constexpr const char* kWhat = "finish the patch cut short";

// The piece a journal's note names: a file in patch_data or in one folder below it, named as a
// piece ("<from>to<to>_pak", "..._pak_cNN") or as a piece's chunks unpacked ("<first chunk>_de").
struct NotedPiece {
  std::string folder;      // below patch_data: "" or the piece's own folder
  std::string name;        // the file the note names, in that folder
  std::string firstChunk;  // of an unpacked piece: the chunk it was unpacked from; else empty
  CatalogKey key;
};

std::string InPatchData(const NotedPiece& piece, const std::string& name) {
  return piece.folder.empty() ? name : piece.folder + "/" + name;
}

bool ParseNote(const std::string& note, NotedPiece* piece) {
  const std::string prefix = std::string(kPatchData) + "/";
  if (note.compare(0, prefix.size(), prefix) != 0 || note.find('\0') != std::string::npos ||
      note.find('\\') != std::string::npos) {
    return false;
  }
  std::vector<std::string> parts;
  for (size_t start = prefix.size();;) {
    const size_t slash = note.find('/', start);
    parts.push_back(note.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() > 2) return false;
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  piece->name = parts.back();
  piece->folder = parts.size() == 2 ? parts.front() : std::string();
  std::string stem = piece->name;
  const size_t suffix = std::char_traits<char>::length(kUnpackedSuffix);
  const bool unpacked = stem.size() > suffix && stem.compare(stem.size() - suffix, suffix, kUnpackedSuffix) == 0;
  if (unpacked) stem.resize(stem.size() - suffix);
  if (!ParsePieceName(stem.c_str(), &piece->key)) return false;
  if (unpacked) piece->firstChunk = stem;
  return true;
}

enum class Found { kMissing, kThere, kRefused, kError };

// How an open through no link failed. A link where a folder is opened fails as no folder.
Found FailedOpen(int error) {
  if (error == ENOENT) return Found::kMissing;
  if (error == ELOOP || error == EXDEV || error == ENOTDIR) return Found::kRefused;
  return Found::kError;
}

// A file of the piece's folder, looked at without following a link; *size gets its size.
Found LookAt(int folder, const std::string& name, int64_t* size) {
  const int fd = host_io::OpenBeneathNoLinks(folder, name.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return FailedOpen(errno);
  const bool regular = host_io::IsRegularFile(fd);
  *size = host_io::DescriptorSize(fd);
  host_io::CloseDescriptor(fd);
  if (!regular) return Found::kRefused;
  return *size >= 0 ? Found::kThere : Found::kError;
}

// The piece's files in patch_data as a catalog of the piece alone ({from, to, chunk} -> name below
// patch_data). The file the note names is in it whatever is on disc, so that dropping the piece
// drops its resume data. *whole: the chunks of an unpacked piece are all there, in order from the
// one it was unpacked from, each a file of its own (no link) whose stream declares *unpacked bytes.
PatchCatalog PieceFiles(int folder, const NotedPiece& piece, bool* whole, uint64_t* unpacked) {
  PatchCatalog catalog;
  *whole = false;
  *unpacked = 0;
  catalog[piece.key] = InPatchData(piece, piece.firstChunk.empty() ? piece.name : piece.firstChunk);
  if (piece.firstChunk.empty()) return catalog;
  std::vector<host_io::FolderEntry> entries;
  if (!host_io::ListFolderBeneath(folder, "", &entries)) return catalog;
  bool links = false;
  for (const host_io::FolderEntry& entry : entries) {
    CatalogKey key;
    if (entry.isFolder || !ParsePieceName(entry.name.c_str(), &key) || key.from != piece.key.from || key.to != piece.key.to) {
      continue;
    }
    int64_t size = 0;
    links = links || LookAt(folder, entry.name, &size) != Found::kThere;
    catalog[key] = InPatchData(piece, entry.name);
  }
  uint32_t next = 0;
  bool inOrder = catalog.begin()->first.chunk == piece.key.chunk;
  for (const auto& [key, name] : catalog) inOrder = inOrder && key.chunk == next++;
  if (links || !inOrder) return catalog;
  *unpacked = GetCompressZUnpackedSize((std::string(kPatchData) + "/" + catalog.begin()->second).c_str());
  *whole = *unpacked != 0;
  return catalog;
}

enum class Redo {
  kApplied,     // the master has the patch; its journal is gone
  kPieceGone,   // the piece cannot be had: dropped, to be downloaded again
  kNotFollowed, // the note names nothing that may be followed
  kFailed,      // an error other than room: logged
};

enum class Applied { kYes, kDamaged, kFailed };

// A failure for room ends as the check before the redo would have: with the shortfall box.
void EndWhenShortAfterAFailure(int64_t need) { EndWhenDiskShortOf(need, kWhat); }

Applied ApplyAgain(const std::string& pak, int64_t need) {
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  IFileSystemIO* master = fs != nullptr ? fs->Mount("/master", kMasterPak, true, nullptr) : nullptr;
  if (master == nullptr) {
    K7Log(K7LOG_ALWAYS, "Failed to mount game pack(%s)", kMasterPak);
    return Applied::kFailed;
  }
  bool damaged = false;
  const bool applied = ApplyPatchPak("/master", pak.c_str(), &damaged);
  fs->Unmount(master);
  if (applied) return Applied::kYes;
  if (damaged) {
    K7Log(K7LOG_ALWAYS, "ERROR: the patch that was cut short (%s) is damaged", pak.c_str());
    return Applied::kDamaged;
  }
  EndWhenShortAfterAFailure(need);
  return Applied::kFailed;
}

Redo RedoPiece(const std::string& note) {
  NotedPiece piece;
  if (!ParseNote(note, &piece)) {
    K7Log(K7LOG_ALWAYS, "ERROR: the patch that was cut short (%s) is no piece inside %s: it is not followed", note.c_str(),
          kPatchData);
    return Redo::kNotFollowed;
  }
  const int root = host_io::OpenFolder(".");
  const std::string folderPath = piece.folder.empty() ? std::string(kPatchData) : std::string(kPatchData) + "/" + piece.folder;
  const int folder = root >= 0 ? host_io::OpenBeneathNoLinks(root, folderPath.c_str(), O_RDONLY | O_DIRECTORY) : -1;
  const int opened = errno;
  host_io::CloseDescriptor(root);
  int64_t size = -1;
  Found found = folder >= 0 ? LookAt(folder, piece.name, &size) : FailedOpen(opened);
  if (found == Found::kRefused) {
    host_io::CloseDescriptor(folder);
    K7Log(K7LOG_ALWAYS, "ERROR: the patch that was cut short (%s) is reached through a link or is no file: it is not followed",
          note.c_str());
    return Redo::kNotFollowed;
  }
  if (found == Found::kError) {
    K7Log(K7LOG_ALWAYS, "ERROR: the patch that was cut short (%s) can not be read (error %d)", note.c_str(), errno);
    host_io::CloseDescriptor(folder);
    return Redo::kFailed;
  }
  auto gone = [&](const char* why, PatchCatalog* files) {
    K7Log(K7LOG_ALWAYS,
          "ERROR: the patch that was cut short (%s) can not be had (%s): it is removed and will be downloaded again; "
          "game_pak keeps its earlier record table and its journal until then",
          note.c_str(), why);
    if (files != nullptr) DropPiece(files, piece.key.from, piece.key.to, piece.firstChunk.empty() ? std::string() : note);
    return Redo::kPieceGone;
  };
  // Without its folder there is nothing of the piece to drop.
  if (folder < 0) return gone("its folder is missing", nullptr);
  bool whole = false;
  uint64_t unpacked = 0;
  PatchCatalog files = PieceFiles(folder, piece, &whole, &unpacked);
  host_io::CloseDescriptor(folder);
  std::vector<std::string> chunks = CollectPieceFiles(files, piece.key.from, piece.key.to, kPatchData);

  // The file the note names, when it is there and not known to be short.
  bool unpackAgain = !piece.firstChunk.empty() && whole && (found != Found::kThere || static_cast<uint64_t>(size) != unpacked);
  if (found == Found::kThere && !unpackAgain) {
    // The room it takes, counted as for any apply, with the master back at its earlier table: a
    // disk short of it ends the run with the shortfall box and keeps the journal for the next
    // start, rather than give up the install for want of room.
    const int64_t need = SpaceNeededToApply({ApplyPieceFiles{{note}, false}}, false);
    EndWhenDiskShortOf(need, kWhat);
    switch (ApplyAgain(note, need)) {
      case Applied::kYes:
        return Redo::kApplied;
      case Applied::kFailed:
        return Redo::kFailed;
      case Applied::kDamaged:
        break;
    }
    if (!whole) return gone("it is damaged", &files);
    unpackAgain = true;
  }
  if (!unpackAgain) {
    return gone(found == Found::kThere  ? "it is damaged"
                : piece.firstChunk.empty() ? "it is missing"
                                           : "it is missing, and so are its chunks or they are damaged",
                &files);
  }
  K7Log(K7LOG_ALWAYS, "NOTICE: the patch that was cut short (%s) is %s: it is unpacked again from its chunks", note.c_str(),
        found != Found::kThere ? "missing" : static_cast<uint64_t>(size) != unpacked ? "short" : "damaged");
  const int64_t need = SpaceNeededToApply({ApplyPieceFiles{chunks, false}}, false);
  EndWhenDiskShortOf(need, kWhat);
  std::string pak;
  bool damaged = false;
  if (!PreparePiece(chunks, &pak, &damaged)) {
    if (damaged) return gone("its chunks are damaged", &files);
    EndWhenShortAfterAFailure(need);
    return Redo::kFailed;
  }
  switch (ApplyAgain(pak, need)) {
    case Applied::kYes:
      return Redo::kApplied;
    case Applied::kDamaged:
      return gone("its chunks are damaged", &files);
    case Applied::kFailed:
      break;
  }
  return Redo::kFailed;
}

// The run ends with an error the player sees; the journal and the install stay for the next start.
bool EndTheRun(const char* why) {
  K7Log(K7LOG_ALWAYS, "ERROR: %s: game_pak and its journal are kept as they are for the next start", why);
  CryMessageBox("Relaunch Patcher!", "fatal error", MB_OK);
  return false;
}

}  // namespace

bool FinishInterruptedApply() {
  std::string note;
  switch (RecoverPakFromJournal(kMasterPak, &note)) {
    case PakRecovery::kNone:
      return true;
    case PakRecovery::kKept:
      return EndTheRun("the journal of game_pak can not be judged");
    case PakRecovery::kFailed:
      K7Log(K7LOG_ALWAYS,
            "ERROR: the patch cut short can not be finished: game_pak and the client are cut back, so that the full "
            "patch installs them again");
      GetPatchApp()->TruncateInterruptedFiles();
      return true;
    case PakRecovery::kRolledBack:
      break;
  }
  K7Log(K7LOG_ALWAYS, "NOTICE: the patch %s was cut short while it was applied: applying it again", note.c_str());
  switch (RedoPiece(note)) {
    case Redo::kApplied:
      K7Log(K7LOG_ALWAYS, "NOTICE: the patch %s is applied", note.c_str());
      return true;
    case Redo::kPieceGone:
    case Redo::kNotFollowed:
      return true;
    case Redo::kFailed:
      break;
  }
  return EndTheRun("the patch cut short can not be applied again");
}
