// The apply's disk space: the walk over the pieces and the client files, on scratch Packs.
#include "patcher/engine/apply_space.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>

#include "base/path_helpers.h"
#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "patcher/engine/client_files.h"
#include "patcher/engine/patch_app.h"
#include "patcher/fs/compress_z.h"
#include "patcher/fs/host_io.h"
#include "patcher/fs/pack.h"
#include "patcher/fs/pak_image.h"
#include "patcher/fs/pak_journal.h"
#include "patcher/fs/path_parts.h"
#include "patcher/fs/text_line_list.h"

namespace {

constexpr const char* kMasterPak = "game_pak";
constexpr int64_t kPage = 4096;
// The journal holds the master's tail before a piece and at most this much more.
constexpr int64_t kJournalExtra = 4096;
// What is first kept of a stream's tail: tables of up to some 50000 records. A longer one is read
// in a second pass that keeps exactly its bytes.
constexpr int64_t kFirstTailBytes = 16 << 20;

constexpr const char* kDeleteList = "deleted.txt";

int64_t Pages(int64_t bytes) { return bytes > 0 ? (bytes + kPage - 1) / kPage * kPage : 0; }
int64_t FilePages(const std::string& path) { return Pages(CvGetFileSize(path.c_str())); }

// The record names of the master that a delete list's text names, as the application reads it: one
// name a line, each joined below the master (names with a "." or ".." part are refused there).
std::vector<std::string> DeletedNames(std::string text) {
  std::vector<std::string> names;
  if (text.empty() || text.size() >= INT32_MAX) return names;
  if (text.back() != '\n' && text.back() != '\r') text.push_back('\n');
  TextLineList lines;
  lines.LoadFromMemory(text.data(), static_cast<int32_t>(text.size()));
  const std::string root = "/master/";
  for (int32_t i = 0; i < lines.Count(); ++i) {
    if (PathHasDotPart(lines.Line(i))) continue;
    std::string path = NormalizeMountPath(JoinPath(CryString("/master"), CryString(lines.Line(i)))).c_str();
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0) names.push_back(path.substr(root.size()));
  }
  return names;
}

// ---- the tables of compressed archives ----

// An archive's tail read from its stream, with what the stream's files were when it was read.
struct StreamTail {
  std::vector<std::pair<int64_t, uint64_t>> files;  // size and change time of each chunk
  uint64_t unpacked = 0;
  std::string tail;                    // table and header block
  std::vector<std::string> deletions;  // the names its delete list ("deleted.txt" at its root) holds
};

// The delete list of the pak in a stream whose tail was read: its record's bytes lie where its
// table says, read from the stream up to there. False when the list is there but can not be read.
bool ReadStreamDeletions(std::vector<const char*> parts, StreamTail* read) {
  std::unique_ptr<Pack> image = OpenPakImage(read->tail, static_cast<int64_t>(read->unpacked));
  if (image == nullptr) return false;
  PakFileEntry* list = image->FindRecord(kDeleteList);
  const int64_t size = PakRecordFileSize(list);
  if (size <= 0) return true;
  std::string text;
  if (!ReadCompressZRange(parts.data(), static_cast<int32_t>(parts.size()), static_cast<int64_t>(list->offset), size,
                          &text)) {
    return false;
  }
  read->deletions = DeletedNames(std::move(text));
  return true;
}

// Tails read once serve every later check of the run (one before each piece), as long as their
// chunk files stay as they were.
std::mutex g_tailsLock;
std::map<std::vector<std::string>, std::shared_ptr<const StreamTail>> g_tails;

std::vector<std::pair<int64_t, uint64_t>> FileStamps(const std::vector<std::string>& chunks) {
  std::vector<std::pair<int64_t, uint64_t>> stamps;
  for (const std::string& chunk : chunks) stamps.emplace_back(CvGetFileSize(chunk.c_str()), CvFileModTime(chunk.c_str()));
  return stamps;
}

// The tail of the pak in a piece's CompressZ stream; null (logged) when the stream or the pak in
// it is damaged, as unpacking or mounting it would find.
std::shared_ptr<const StreamTail> ReadStreamTail(const std::vector<std::string>& chunks) {
  auto stamps = FileStamps(chunks);
  {
    std::lock_guard<std::mutex> hold(g_tailsLock);
    // Tails of pieces that are gone (applied) are let go.
    for (auto it = g_tails.begin(); it != g_tails.end();) {
      it = CvFileExists(it->first.front().c_str()) ? std::next(it) : g_tails.erase(it);
    }
    auto found = g_tails.find(chunks);
    if (found != g_tails.end() && found->second->files == stamps) return found->second;
  }
  std::vector<const char*> parts;
  for (const std::string& chunk : chunks) parts.push_back(chunk.c_str());
  const int32_t count = static_cast<int32_t>(parts.size());
  auto read = std::make_shared<StreamTail>();
  read->files = stamps;
  if (!ReadCompressZTail(parts.data(), count, kFirstTailBytes, &read->tail, &read->unpacked)) return nullptr;
  const int64_t kept = static_cast<int64_t>(read->tail.size());
  const int64_t tailBytes =
      kept >= kPakHeaderBlock ? PakImageTailBytes(read->tail.substr(static_cast<size_t>(kept - kPakHeaderBlock))) : -1;
  if (tailBytes < 0 || tailBytes > static_cast<int64_t>(read->unpacked)) {
    K7Log(K7LOG_ALWAYS, "the stream of %s holds no pak", chunks.front().c_str());
    return nullptr;
  }
  if (tailBytes > kept) {
    if (!ReadCompressZTail(parts.data(), count, tailBytes, &read->tail, &read->unpacked)) return nullptr;
  } else {
    read->tail.erase(0, static_cast<size_t>(kept - tailBytes));
  }
  if (!ReadStreamDeletions(parts, read.get())) return nullptr;
  std::lock_guard<std::mutex> hold(g_tailsLock);
  g_tails[chunks] = read;
  return read;
}

// ---- the walk ----

// The pak of a piece as the walk reads it: its records and its delete list.
struct PieceTable {
  std::unique_ptr<Pack> pack;
  std::vector<std::string> deletions;  // record names of the master
};

// The delete list of a plain piece: "deleted.txt" at its root.
std::vector<std::string> ReadDeletions(Pack* piece) {
  PakFileEntry* list = piece->FindRecord(kDeleteList);
  const int64_t size = PakRecordFileSize(list);
  if (size <= 0 || size >= INT32_MAX) return {};
  std::string text(static_cast<size_t>(size), '\0');
  int64_t position = 0;
  if (piece->ReadEntryData(list, text.data(), size, &position) != size) return {};
  return DeletedNames(std::move(text));
}

class SpaceWalk {
 public:
  // Without the master, for a walk that does not touch it.
  explicit SpaceWalk(bool withMaster = true) {
    if (!withMaster) return;
    masterLength_ = std::max<int64_t>(CvGetFileSize(kMasterPak), 0);
    if (!CvFileExists(kMasterPak)) return;
    master_ = OpenPak(kMasterPak);
    if (master_ == nullptr) MasterFromJournal();
  }

  // A stream of unpacked bytes written to output, over what an earlier run may have left there.
  int64_t Unpack(uint64_t unpacked, const std::string& output) {
    const int64_t pages = Pages(static_cast<int64_t>(unpacked));
    Take(-FilePages(output));
    Take(pages);
    return pages;
  }

  // False when the application ends at this piece.
  bool Piece(const ApplyPieceFiles& piece) {
    if (piece.chunks.empty()) return false;
    const std::string& first = piece.chunks.front();
    const int64_t held = std::accumulate(piece.chunks.begin(), piece.chunks.end(), int64_t{0},
                                         [](int64_t sum, const std::string& chunk) { return sum + FilePages(chunk); });
    // The application mounts the master before the first delta, and ends without one.
    if (!piece.full && master_ == nullptr) return false;
    const uint64_t unpacked = GetCompressZUnpackedSize(first.c_str());
    std::shared_ptr<const StreamTail> stream;
    int64_t unpackedPages = 0;
    if (unpacked != 0) {
      // Unpacked beside its chunks.
      unpackedPages = Unpack(unpacked, first + "_de");
      stream = ReadStreamTail(piece.chunks);
      if (stream == nullptr) return false;
    }
    if (piece.full) return Install(piece, stream.get(), held);

    PieceTable table;
    table.pack = stream != nullptr ? OpenPakImage(stream->tail, static_cast<int64_t>(stream->unpacked)) : OpenPak(first);
    if (table.pack == nullptr) return false;
    table.deletions = stream != nullptr ? stream->deletions : ReadDeletions(table.pack.get());
    if (!Place(&table)) return false;
    Take(-unpackedPages - held);
    return true;
  }

  // The client files written beside the old ones, folder by folder, each replacing its old files
  // once all are whole.
  void Extraction() {
    if (master_ == nullptr) return;  // the extraction can not mount it
    const PatchConfig& config = GetPatchApp()->config;
    for (const ClientFolder& folder : kClientFolders) {
      if (!ClientFolderUsed(folder, config)) continue;
      FindList found;
      master_->FindFiles(folder.folder, &found, -1);
      int64_t written = 0, replaced = 0;
      for (const FindEntry& entry : found) {
        if (entry.isDirectory) continue;
        const std::string name = std::string(folder.folder) + "/" + entry.name.c_str();
        PakFileEntry* record = master_->FindRecord(name.c_str());
        if (record == nullptr) continue;
        written += Pages(PakRecordFileSize(record));
        replaced += OldFilePages(name);
      }
      Take(written);
      Take(-replaced);
      if (folder.rootFile != nullptr) {
        if (PakFileEntry* record = master_->FindRecord(folder.rootFile)) {
          Take(Pages(PakRecordFileSize(record)));
          Take(-OldFilePages(folder.rootFile));
        }
      }
    }
  }

  int64_t Peak() const { return peak_; }

 private:
  // Bytes that come onto the disc (negative: that go).
  void Take(int64_t bytes) {
    used_ += bytes;
    peak_ = std::max(peak_, used_);
  }

  static std::unique_ptr<Pack> OpenPak(const std::string& path) {
    auto pack = std::make_unique<Pack>();
    if (!pack->Open(path.c_str(), Pack::kOpenReadOnly) || !pack->ReadRecordTable(nullptr)) return nullptr;
    return pack;
  }

  // A master that does not open while a write into it has its header cleared: its table as the
  // write found it, from the journal beside it. The write is redone from there after the start has
  // put that table back and cut the file to its length then, whose room past it comes back first.
  void MasterFromJournal() {
    PakJournal journal;
    if (ReadPakJournal(kMasterPak, &journal) != 1) return;
    master_ = OpenPakImage(journal.tail, journal.length);
    if (master_ == nullptr) return;
    K7Log(K7LOG_ALWAYS, "the space count reads the table of %s from its journal", kMasterPak);
    Take(Pages(journal.length) - Pages(masterLength_));
    masterLength_ = journal.length;
  }

  // The full patch renamed over game_pak (whose room comes back); its chunks go.
  bool Install(const ApplyPieceFiles& piece, const StreamTail* stream, int64_t held) {
    const std::string& first = piece.chunks.front();
    Take(-Pages(masterLength_));
    if (stream != nullptr) {
      masterLength_ = static_cast<int64_t>(stream->unpacked);
      master_ = OpenPakImage(stream->tail, masterLength_);
      Take(-held);
    } else {
      // The first chunk itself becomes the master.
      masterLength_ = std::max<int64_t>(CvGetFileSize(first.c_str()), 0);
      master_ = OpenPak(first);
      Take(-(held - Pages(masterLength_)));
    }
    return true;
  }

  // The piece's deletions and records in the master, in the order of the application (its bulk
  // copy posts the piece's files in the order its folder tree lists them, to one worker).
  bool Place(PieceTable* table) {
    bool changes = false;
    for (const std::string& name : table->deletions) changes = master_->RemoveRecord(name.c_str()) || changes;
    const int64_t tail = masterLength_ - master_->GetDataEnd();
    FindList found;
    table->pack->FindFiles("", &found, -1);
    for (const FindEntry& entry : found) {
      if (entry.isDirectory) continue;
      const char* name = entry.name.c_str();
      if (!PakIsServedRecordName(name)) continue;  // the copy leaves such names out
      // A name the master can not hold fails the copy before its first byte.
      if (!PakIsCreatableRecordName(name, nullptr)) return false;
      const int64_t size = PakRecordFileSize(table->pack->FindRecord(name));
      if (master_->AddRecord(name, &size) == nullptr) return false;
      changes = true;
    }
    if (!changes) return true;  // nothing is written back
    // Before the first data byte the file grows to hold the data and the write-back; the journal
    // keeps the old tail beside it until the write-back, which ends the file behind the new table.
    const int64_t grown = std::max(masterLength_, master_->WriteBackEnd());
    const int64_t journal = Pages(tail + kJournalExtra);
    Take(Pages(grown) - Pages(masterLength_));
    Take(journal);
    Take(-journal);
    master_->Defragment();
    const int64_t end = master_->WriteBackEnd();
    Take(Pages(end) - Pages(grown));
    masterLength_ = end;
    return true;
  }

  // The pages of the host file that a client file replaces (relative to the install root): found
  // as spelled, else in the case the install spells it, as the extraction finds it.
  static int64_t OldFilePages(const std::string& relative) {
    if (CvFileExists(relative.c_str())) return FilePages(relative);
    int root = host_io::OpenFolder(".");
    if (root < 0) return 0;
    std::string matched;
    const bool found = host_io::MatchCaseBeneath(root, relative, &matched);
    host_io::CloseDescriptor(root);
    return found ? FilePages(matched) : 0;
  }

  std::unique_ptr<Pack> master_;  // null while no master opens
  int64_t masterLength_ = 0;
  int64_t used_ = 0;
  int64_t peak_ = 0;
};

}  // namespace

int64_t SpaceNeededToUnpack(uint64_t unpacked, const std::string& output) {
  SpaceWalk walk(false);
  walk.Unpack(unpacked, output);
  return walk.Peak();
}

int64_t SpaceNeededToApply(const std::vector<ApplyPieceFiles>& pieces, bool extract) {
  SpaceWalk walk;
  bool whole = true;
  for (const ApplyPieceFiles& piece : pieces) {
    if (!(whole = walk.Piece(piece))) break;
  }
  if (whole && extract) walk.Extraction();
  return walk.Peak();
}
