// Statistics of an archive's record sizes and the host times of records: operator offers.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/file/file_time.h"
#include "common/text/format.h"
#include "patcher/fs/host_io.h"
#include "patcher/fs/pack.h"
#include "patcher/fs/pack_host.h"

// 128 KiB has no class of its own.
const RecordBound RecordBoundTable[kRecordBoundCount] = {
    {1024u, RecordBound::kExact},         {2048u, RecordBound::kExact},       {4096u, RecordBound::kExact},
    {8192u, RecordBound::kExact},         {16384u, RecordBound::kExact},      {32768u, RecordBound::kExact},
    {65536u, RecordBound::kExact},        {262144u, RecordBound::kExact},     {524288u, RecordBound::kExact},
    {1048576u, RecordBound::kExact},      {2097152u, RecordBound::kExact},    {4194304u, RecordBound::kExact},
    {8388608u, RecordBound::kExact},      {16777216u, RecordBound::kExact},   {33554432u, RecordBound::kExact},
    {67108864u, RecordBound::kExact},     {134217728u, RecordBound::kExact},  {268435456u, RecordBound::kTimes12},
    {536870912u, RecordBound::kTimes11},  {805306368u, RecordBound::kTimes11}, {1073741824u, RecordBound::kTimes11},
    {2147483648u, RecordBound::kTimes11}, {4294967295u, RecordBound::kTimes11},
};

// The shifts drop the remainder: 1536 gives "1K", 805306368 gives "768M" and the last bound,
// 4294967295, gives "3G".
std::string FormatSizeText(uint64_t size) {
  if (size >= (1ull << 30)) return std::to_string(size >> 30) + "G";
  if (size >= (1ull << 20)) return std::to_string(size >> 20) + "M";
  if (size >= (1ull << 10)) return std::to_string(size >> 10) + "K";
  return "";
}

namespace {

// Builds the line in a local buffer and hands it to stdout in one call, so output of other threads
// does not land inside it.
void PrintLine(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  CvFormatStringV(text, sizeof text, format, args);
  va_end(args);
  std::fputs(text, stdout);
}

// Passes over all records once per class. A record whose capacity equals no bound shows up in no
// line. Two records with 4096 bytes of room that store 1024 and 3072 bytes fill 4096 of 8192,
// printed as 50 percent.
template <class Records>
void PrintTable(const Records& records) {
  for (int i = 0; i < kRecordBoundCount; ++i) {
    uint64_t count = 0, stored = 0;
    for (const PakFileEntry* r : records) {
      if (static_cast<uint32_t>(PakRecordCapacity(*r)) == RecordBoundTable[i].bound) {
        ++count;
        stored += r->storedSize;
      }
    }
    // An empty class fills nothing (rather than 0/0).
    double use = count == 0 ? 0.0 : 100.0 * static_cast<double>(stored) /
                                         (static_cast<double>(count) * RecordBoundTable[i].bound);
    // Classes are numbered from zero, so the 1024-byte class prints as 0th.
    PrintLine("\t%dth: (bound = %s), (utilization = %f%%\n", i, FormatSizeText(RecordBoundTable[i].bound).c_str(), use);
  }
}

}  // namespace

bool Pack::PrintStatistics() {
  if (fd_ < 0) return false;
  // Shared mode lets other readers go on. The lock is held until the printing ends because the
  // collected pointers lead into the free list's own nodes, which would dangle if a writer erased
  // them meanwhile.
  tbb::spin_rw_mutex::scoped_lock lock(indexLock_, false);
  std::vector<const PakFileEntry*> used, unused;
  for (auto& [key, record] : index_) used.push_back(record);
  for (const PakFileEntry& f : free_) unused.push_back(&f);
  PrintLine("pack file records(%lu)!\n", static_cast<unsigned>(index_.size()));
  PrintTable(used);
  PrintLine("unused records(%lu)!\n", static_cast<unsigned>(free_.size()));
  PrintTable(unused);
  // Pushes the report out at once, also when stdout is a pipe or file and therefore fully
  // buffered.
  std::fflush(stdout);
  return true;
}

// Opens the host file for this call alone and takes no index lock; the record stays valid until
// Close.
bool Pack::SetHostFileTimes(const PakFileEntry* record, const char* hostPath) {
  if (IsReadOnly() || record == nullptr || hostPath == nullptr) return false;
  int fd = PakOpenHostFile(hostPath, flags_);
  if (fd < 0) return false;
  // The creation time cannot be set on this platform.
  FILETIME written = CvU64ToFileTime(record->lastWriteTime);
  bool ok = CvSetDescriptorTimes(fd, &written, &written);
  host_io::CloseDescriptor(fd);
  return ok;
}
