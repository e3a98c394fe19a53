// Pack: the engine of one pak archive (format in pak_format.h).
//
// It opens the host file, loads the encrypted record table into memory (a name index, a folder
// tree of the names and a list of free regions), places new and growing records in the data
// region, moves record data between callers and the file through per-thread 1 MiB windows, and
// writes the table and header back when the archive is released. The pak file system owns one
// Pack per mounted archive; the mount table creates new archives through it; the copy engine
// compares records and truncates the file before a bulk copy. Several threads (patch worker,
// apply thread, copy workers) use one Pack at once.
//
// Records: every PakFileEntry* a Pack hands out (FindRecord, AddRecord, NewPlaceholder) is one of
// its own objects and stays valid until Close, also after RemoveRecord (a removed record moves no
// bytes any more). Only such pointers may be passed back to it.
//
// Locks: the index lock (a reader-writer spin lock) guards the index, the tree and the free list
// during record operations; data transfer takes no lock (all threads share one descriptor and use
// positioned transfers; each thread has its own window). One record is written by one thread at a
// time and is not read while it is rewritten. ReadRecordTable, WriteRecordTable, Defragment and
// Close run while no other thread uses the archive.
#pragma once

#include <tbb/spin_rw_mutex.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cry_string.h"
#include "patcher/fs/directory_tree.h"
#include "patcher/fs/file_system_io.h"
#include "patcher/fs/pak_cipher.h"
#include "patcher/fs/pak_format.h"

// Size of a thread's window.
inline constexpr int64_t kPakWindowBytes = 1048576;

// One thread's buffer for one archive (see pack_transfer.cpp).
struct IoWindow {
  enum Mode { kNone = 0, kReading = 1, kWriting = 2 };
  uint8_t* buffer = nullptr;          // kPakWindowBytes, 4096-aligned
  const PakFileEntry* record = nullptr;
  uint64_t generation = 0;            // of the record when the window was filled
  int mode = kNone;
  int64_t start = 0;                  // position inside the record's data, a multiple of 512
  int64_t valid = 0;                  // bytes of the window that hold the record's bytes
};

// The capacity a growing file of size bytes is given (sector rounded): 10 % more up to 16 KiB,
// falling evenly to 2 % at 16 MiB, 2 % up to 512 MiB; above that the sector rounding alone.
int64_t GetGrowthSize(int64_t size);
// Files that are rewritten with changing sizes by patches and so get growth room: height maps,
// cover files, .dds textures, .avi videos and the character-model folders.
bool IsGrowingFile(const char* path);

// The capacity classes of the archive statistics: an upper bound in bytes and how a size of the
// class would be sized (only the bounds are used).
struct RecordBound {
  enum Rule { kExact, kTimes12, kTimes11 };
  uint32_t bound;
  Rule rule;
};
inline constexpr int kRecordBoundCount = 23;
extern const RecordBound RecordBoundTable[kRecordBoundCount];
// "1G", "512M", "64K", "" (below 1 KiB): whole units of the largest that fits.
std::string FormatSizeText(uint64_t size);

class Pack {
 public:
  enum OpenFlags : int {
    kOpenOption = 1,    // stored only
    kOpenCreate = 4,    // a new file that must not exist yet
    kOpenReadOnly = 8,
  };

  Pack();
  virtual ~Pack();
  Pack(const Pack&) = delete;
  Pack& operator=(const Pack&) = delete;

  // Opens the archive file (host path). Fails without the process-wide archive key, for create
  // and read-only together, or when the file cannot be opened. A Pack is opened once.
  bool Open(const char* path, int flags);
  bool Open(const char16_t* path, int flags);
  // Loads the table of an existing archive; refuses (Error naming file and reason) a damaged or
  // hostile table.
  bool ReadRecordTable(MountProgress* progress);
  // Writes table and header back at the data end (the file ended behind them and its data
  // synced, then the table, synced, then the header, synced); true and nothing written for a
  // read-only archive; false on any failure. The room the file grows by is taken before the
  // first byte is written (ReserveWriteBackRoom takes it earlier).
  bool WriteRecordTable();
  void Close();

  bool IsOpen() const { return fd_ >= 0; }
  bool IsReadOnly() const { return (flags_ & kOpenReadOnly) != 0; }
  const char* GetPath() const { return path_.c_str(); }
  bool IsWide() const { return wide_; }
  int64_t GetDataEnd() const { return dataEnd_; }
  PakHeader GetHeader() const { return header_; }

  // Records. Lookups and removals serve every name but those that begin with '.'
  // (PakIsServedRecordName); AddRecord creates exactly the names they serve, so a record it makes
  // can always be found and removed again.
  PakFileEntry* FindRecord(const char* name);
  // The record of name with room for *size bytes: reused in place, moved, or created. Null when
  // the archive is not open, and (logged with the reason) for a name that may not be created
  // (empty, over 260 characters, leading '/', a ".." part, a leading '.') or a negative size.
  PakFileEntry* AddRecord(const char* name, const int64_t* size);
  bool RemoveRecord(const char* name);
  void FindFiles(const char* pattern, FindList* results, int32_t depth);
  struct ListedRecord {
    std::string name;
    uint64_t storedSize;
    uint64_t spare;
  };
  std::vector<ListedRecord> ListRecords();
  // Copies of every used record (for tools and checks), and of the free list in its order.
  std::vector<PakFileEntry> UsedRecords();
  std::vector<PakFileEntry> FreeRecords();

  // Where the file ends once the table is written back as the records stand now: at most this
  // far (the write-back may merge free regions into fewer records).
  int64_t WriteBackEnd();
  // Grows the file to WriteBackEnd with the grown range reserved, so that neither the data of the
  // records placed so far nor the write-back after it can fail for room; a full disk fails here
  // and the file keeps its size. A file already longer keeps its length.
  bool ReserveWriteBackRoom();

  // Placement.
  int64_t GetReserve(const char* name, int64_t size);
  bool FindFreeRecord(const char* name, int64_t size, PakFileEntry* out);
  void ReleaseRecordSpace(const PakFileEntry& record);
  void Defragment();

  // Placeholders: the record of a handle whose name has no record yet. Only the pak file system
  // makes them; they are never part of the archive.
  PakFileEntry* NewPlaceholder(const char* name);
  static bool IsPlaceholder(const PakFileEntry* record);
  static void FreePlaceholder(PakFileEntry* record);
  // Whether the record was removed from the archive (its handles move no bytes).
  static bool IsRemoved(const PakFileEntry* record);

  // Statistics and host times (pack_statistics.cpp), offered for operators.
  // Per capacity class of RecordBoundTable, separately for used and free records: how many have a
  // room of exactly that size and how much of it their data fills; printed to standard output.
  bool PrintStatistics();
  // Sets a host file's times to the record's (the last write also as last access); false for a
  // read-only archive or when the file cannot be opened.
  bool SetHostFileTimes(const PakFileEntry* record, const char* hostPath);

  // Data (pack_transfer.cpp).
  int64_t ReadEntryData(PakFileEntry* record, char* buffer, int64_t length, int64_t* position);
  int64_t WriteEntryData(PakFileEntry* record, const char* data, int64_t length, int64_t* position);
  // Writes *length bytes at *position of a record that holds data, past the window; refused
  // beyond the record's room. The position grows by the bytes written.
  bool WriteDirect(PakFileEntry* record, const char* data, const int64_t* length, int64_t* position);
  // The archive's descriptor (shared by all threads); -1 when closed.
  int GetFP() const { return fd_; }
  // The calling thread's window of this archive; null when closed.
  IoWindow* GetCache();
  // Windows alive (one per thread that moved data and has not ended).
  size_t WindowCount();

 private:
  struct PakRecord;
  // std::hash of string_view makes the map keep each name's hash beside it, so a lookup never
  // rehashes (or touches) the names of other records in the bucket.
  using Index = std::unordered_map<std::string_view, PakRecord*, std::hash<std::string_view>>;

  static PakRecord* AsRecord(PakFileEntry* entry);
  // A fresh record from the record blocks (kept until Close, also after removal).
  PakRecord* NewRecord();
  static const PakRecord* AsRecord(const PakFileEntry* entry);
  uint64_t NextGeneration() { return nextGeneration_.fetch_add(1, std::memory_order_relaxed) + 1; }
  bool Refuse(const char* reason, const char* name);
  // Decrypts and files the count entries of the table (the first `used` of them used records).
  bool ReadTableEntries(int32_t used, int64_t count, int64_t tableBytes, MountProgress* progress);
  bool CheckLoadedRecords();
  void SplitWideSpares();
  void ResetRecords();
  void UpdateCounts();
  // Window registry (pack_transfer.cpp).
  void Register();
  void Unregister();

  int fd_ = -1;
  CryStringT<char> path_;
  bool wide_ = false;
  int flags_ = 0;
  int64_t dataEnd_ = 0;
  PakCipher cipher_;
  PakHeader header_;
  uint64_t id_ = 0;  // fresh for every Open: windows are found by it, never by address
  std::atomic<uint64_t> nextGeneration_{0};

  std::mutex windowsLock_;
  std::vector<IoWindow*> windows_;

  tbb::spin_rw_mutex indexLock_;
  Index index_;
  // The folder tree is filed on the first search (an open of a large archive need not pay for
  // it); from then on it follows every add and removal.
  SearchDirectoryTree tree_;
  bool treeBuilt_ = false;
  std::list<PakFileEntry> free_;
  // Every record of the archive lives in these blocks until Close: removed ones too, since handles
  // may still hold them, and a loaded table costs one allocation per block, not per record.
  std::vector<std::unique_ptr<PakRecord[]>> blocks_;
  size_t blockUsed_ = 0;

  friend struct PackWindowRegistry;
};

// A record as the Pack keeps it: the format's fields and the engine's own marks.
struct Pack::PakRecord : PakFileEntry {
  // Advanced by every add, move, write and removal: a window filled under another value holds
  // bytes that may be stale.
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> removed{false};
  bool placeholder = false;
};
