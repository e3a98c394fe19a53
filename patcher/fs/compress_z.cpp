/*
 * Packs a file into a raw deflate stream behind a header with a format tag and the unpacked size,
 * and unpacks such a stream from numbered part files or from strips spread over discs. The readers
 * join their pieces into one run of bytes, and a single inflate loop pulls exact amounts from them
 * and pushes unpacked blocks into a sink: an output file, a ring of last bytes or a chosen range.
 * The joined size must be known before that loop starts, as it decides when the input is used up.
 * A failed pack or unpack removes the output it had begun.
 */
#include "patcher/fs/compress_z.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "base/path_helpers.h"
#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "patcher/fs/deflate_memory.h"
#include "patcher/fs/mount_table.h"

namespace {

using CryStr = CryStringT<char>;

constexpr int64_t kBlock = 2097152;                // 2 MiB input and output buffers
constexpr uint64_t kStripProgressExtra = 209715200;  // the merge after the strips, counted ahead

// Owns p and frees it once, so it must not be copied. aligned_alloc wants a size that is a
// multiple of the alignment, 16, which kBlock is. The allocation can fail, so users test p for
// null before the first use.
struct AlignedBuffer {
  void* p;
  explicit AlignedBuffer(int64_t size) : p(std::aligned_alloc(16, static_cast<size_t>(size))) {}
  ~AlignedBuffer() { std::free(p); }
  unsigned char* bytes() { return static_cast<unsigned char*>(p); }
};

// Null when there is no file system object; the callers then work without counting.
ProgressCounter* Progress() {
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  return fs != nullptr ? fs->GetProgressCounter() : nullptr;
}

// Reads exactly want bytes into buffer; false (with *why set) otherwise.
using ReadExactly = std::function<bool(unsigned char* buffer, int64_t want, std::string* why)>;

std::string Describe(const char* what, const char* path, int64_t offset) {
  return std::string(what) + " (" + (path != nullptr ? path : "") + " at " + std::to_string(offset) + ")";
}

// Takes each block of unpacked bytes in stream order; false (with *why set) refuses it.
using Sink = std::function<bool(const unsigned char* data, int64_t length, std::string* why)>;

// The inflate loop of every reader once the input's total is known: header, stream, success rule.
// The unpacked size from the header goes to *unpacked; countProduced adds what the sink took to
// the progress counter.
bool Inflate(int64_t total, const ReadExactly& read, const Sink& sink, bool countProduced, uint64_t* unpacked,
             std::string* why) {
  unsigned char header[kCompressZHeaderBytes];
  *unpacked = 0;
  // Becomes true only after all the checks at the end; each break before that leaves through the
  // one clean-up below, with the reason already in *why.
  bool ok = false;
  AlignedBuffer in(kBlock), result(kBlock);
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // zlib takes its allocator from the struct at init time, so this has to come after the memset,
  // which would wipe it, and before inflateInit2.
  UseModuleAllocator(&zs);
  bool zInit = false;
  do {
    if (total < kCompressZHeaderBytes) {
      *why = "input shorter than the header";
      break;
    }
    if (!read(header, kCompressZHeaderBytes, why)) break;
    if (std::memcmp(header, kCompressZTag, sizeof kCompressZTag) != 0) {
      *why = "wrong format tag";
      break;
    }
    // The size is little-endian at offset 16, so the loop starts with the highest byte: 00 10
    // followed by six zero bytes gives 0x1000, 4096.
    for (int i = 7; i >= 0; --i) *unpacked = *unpacked << 8 | header[16 + i];
    if (in.p == nullptr || result.p == nullptr) {
      *why = "no memory";
      break;
    }
    // Negative window bits mean raw deflate with a 32 KiB window: no zlib header and no checksum
    // in the stream. The packer passes the same -15, and the two must stay equal.
    if (inflateInit2(&zs, -15) != Z_OK) {
      *why = "inflate can not start";
      break;
    }
    zInit = true;
    // The header is read whatever part or strip it spans: what is left is the total minus it.
    int64_t remaining = total - kCompressZHeaderBytes;
    // Counts down the unpacked bytes still owed by the header's size; it must reach exactly 0 at
    // the end mark.
    uint64_t left = *unpacked;
    ProgressCounter* progress = Progress();
    bool ended = false;
    for (;;) {
      // Refills only an empty input buffer, as a refill overwrites it from the start. The last
      // block is shorter: with 3000000 bytes remaining, the reads are 2097152 and then 902848.
      if (zs.avail_in == 0 && remaining > 0) {
        int64_t block = std::min(kBlock, remaining);
        if (!read(in.bytes(), block, why)) break;
        zs.next_in = in.bytes();
        zs.avail_in = static_cast<uInt>(block);
        remaining -= block;
      }
      zs.next_out = result.bytes();
      zs.avail_out = static_cast<uInt>(kBlock);
      int rc = inflate(&zs, Z_NO_FLUSH);
      uint64_t produced = static_cast<uint64_t>(kBlock) - zs.avail_out;
      // Tested before the sink sees the block, so a sink is never handed more bytes in total than
      // the header promised, and left can't wrap below 0.
      if (produced > left) {
        *why = "more data than the unpacked size " + std::to_string(*unpacked);
        break;
      }
      left -= produced;
      if (produced > 0) {
        if (!sink(result.bytes(), static_cast<int64_t>(produced), why)) break;
        // A total of 0 means that nobody has set up a progress display for this work, so nothing
        // is added.
        if (countProduced && progress != nullptr && progress->total.load() != 0) {
          progress->Add(static_cast<int64_t>(produced));
        }
      }
      if (rc == Z_STREAM_END) {
        ended = true;
        break;
      }
      if (rc == Z_OK) continue;
      // Z_BUF_ERROR only says that this call could make no progress. It is final once the buffer
      // and the input are both empty: the stream was cut off before its end mark.
      if (rc == Z_BUF_ERROR && !(zs.avail_in == 0 && remaining == 0)) continue;
      if (rc == Z_BUF_ERROR) {
        *why = "the stream ends before its end mark";
      } else {
        *why = std::string("inflate: ") + (zs.msg != nullptr ? zs.msg : zError(rc));
      }
      *why += " (input offset " + std::to_string(total - remaining - zs.avail_in) + ")";
      break;
    }
    if (!ended) break;
    // The end mark must fall on the very last input byte. Bytes left in the buffer and bytes not
    // yet read both count as surplus, so an extra part file in the list is refused.
    if (zs.avail_in != 0 || remaining != 0) {
      *why = std::to_string(remaining + zs.avail_in) + " bytes after the end of the stream";
      break;
    }
    if (left != 0) {
      *why = "the stream holds " + std::to_string(*unpacked - left) + " bytes, not " + std::to_string(*unpacked);
      break;
    }
    ok = true;
  } while (false);
  // inflateEnd is called only for a stream that inflateInit2 accepted.
  if (zInit) inflateEnd(&zs);
  return ok;
}

// The common unpack into a file. Removes the output on any failure.
bool Unpack(const char* outputPath, int64_t total, const ReadExactly& read, bool countWritten) {
  // "wb" empties an existing file of that name at once, so a failure later on does not bring the
  // earlier content back.
  FILE* out = std::fopen(outputPath, "wb");
  if (out == nullptr) {
    K7Log(K7LOG_ALWAYS, "decompressing %s failed: the output can not be created", outputPath);
    return false;
  }
  Sink write = [out](const unsigned char* data, int64_t length, std::string* why) {
    if (std::fwrite(data, 1, static_cast<size_t>(length), out) == static_cast<size_t>(length)) return true;
    *why = "writing the output failed";
    return false;
  };
  std::string why;
  uint64_t unpacked = 0;
  bool ok = Inflate(total, read, write, countWritten, &unpacked, &why);
  // The close always runs, and comes before the removal. It can fail where the writes did not,
  // since buffered bytes may reach the disk only now; an earlier reason is kept over this one.
  if (std::fclose(out) != 0 && ok) {
    ok = false;
    why = "closing the output failed";
  }
  if (!ok) {
    K7Log(K7LOG_ALWAYS, "decompressing %s failed: %s", outputPath, why.c_str());
    CvRemoveFile(outputPath);
  }
  K7Log(K7LOG_ALWAYS, "END: decompressing %s", outputPath);
  return ok;
}

// The last bytes of a stream, at most keep of them: a ring that the newest bytes overwrite.
class TailRing {
 public:
  explicit TailRing(int64_t keep) : keep_(keep > 0 ? static_cast<size_t>(keep) : 0) {}
  // With keep 4, adding "abc" and then "def" first fills the ring to "abcd", then overwrites from
  // the start to "efcd" with oldest_ at 2, so Bytes() gives "cd" + "ef". Until the ring is full
  // oldest_ stays 0, and Bytes() is simply what came in.
  void Add(const unsigned char* data, int64_t length) {
    size_t n = static_cast<size_t>(length);
    if (keep_ == 0 || n == 0) return;
    // A block at least as long as the ring replaces all of it; only its last keep_ bytes matter.
    if (n >= keep_) {
      ring_.assign(reinterpret_cast<const char*>(data) + (n - keep_), keep_);
      oldest_ = 0;
      return;
    }
    if (ring_.size() < keep_) {
      const size_t take = std::min(n, keep_ - ring_.size());
      ring_.append(reinterpret_cast<const char*>(data), take);
      data += take;
      n -= take;
    }
    // At most two rounds, as n is below keep_ here: one up to the end of the ring and one from its
    // start.
    while (n > 0) {
      const size_t take = std::min(n, keep_ - oldest_);
      std::memcpy(ring_.data() + oldest_, data, take);
      oldest_ = (oldest_ + take) % keep_;
      data += take;
      n -= take;
    }
  }
  // The kept bytes in stream order.
  std::string Bytes() const { return ring_.substr(oldest_) + ring_.substr(0, oldest_); }

 private:
  size_t keep_;
  std::string ring_;
  size_t oldest_ = 0;  // where the oldest byte lies once the ring is full
};

// The part files of a stream as given (the list also ends at a null entry).
std::vector<CryStr> PartList(const char** partHostPaths, int32_t count) {
  std::vector<CryStr> parts;
  // A null list gives no parts; the readers' total is then 0 and the operations fail with a logged
  // line.
  for (int32_t i = 0; partHostPaths != nullptr && i < count && partHostPaths[i] != nullptr; ++i) {
    parts.emplace_back(partHostPaths[i]);
  }
  return parts;
}

// Exact reads from part files; a short one names its part and offset.
ReadExactly ReadFrom(CompressZReader* reader) {
  // The function holds a bare pointer, so the reader must outlive it. A short count and -1 are
  // treated alike, as the inflate loop has no use for part of a block.
  return [reader](unsigned char* buffer, int64_t want, std::string* why) {
    if (reader->Read(buffer, want) == want) return true;
    *why = Describe("short read", reader->CurrentPath(), reader->CurrentOffset());
    return false;
  };
}

}  // namespace

// ---- writer ----

CompressZWriter::CompressZWriter(const char* baseHostPath, int64_t maxPartSize)
    : base_(baseHostPath != nullptr ? baseHostPath : ""), maxPartSize_(maxPartSize) {}

// Closes an open part but leaves the files in place; a caller that gives up has to call
// RemoveParts itself.
CompressZWriter::~CompressZWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

// Splits the data over as many parts as it needs: with a limit of 100, a first write of 250 bytes
// makes parts of 100, 100 and 50, and the next write goes on in the third. A limit of 0 or less
// gives one file under the plain base name. After false, the bytes already written stay in the
// parts.
bool CompressZWriter::Write(const void* data, int64_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    if (file_ == nullptr) {
      char name[260];
      int n = maxPartSize_ > 0 ? std::snprintf(name, sizeof name, "%s%02d", base_.c_str(), counter_)
                               : std::snprintf(name, sizeof name, "%s", base_.c_str());
      // A name that does not fit is refused, as a cut one could lose its part number and make two
      // parts share a file.
      if (n < 0 || n >= static_cast<int>(sizeof name)) return false;
      file_ = std::fopen(name, "wb");
      if (file_ == nullptr) {
        K7Log(K7LOG_ALWAYS, "CompressZ: can't create %s", name);
        return false;
      }
      // Noted only once the file is open, so RemoveParts deletes just the files that this writer
      // created.
      written_.emplace_back(name);
      ++counter_;
      inPart_ = 0;
    }
    int64_t chunk = maxPartSize_ > 0 ? std::min(length, maxPartSize_ - inPart_) : length;
    if (std::fwrite(bytes, 1, static_cast<size_t>(chunk), file_) != static_cast<size_t>(chunk)) return false;
    bytes += chunk;
    length -= chunk;
    inPart_ += chunk;
    // A full part is closed at once, but the next is opened only when more bytes come, so data
    // that ends exactly at the limit leaves no empty part behind.
    if (maxPartSize_ > 0 && inPart_ >= maxPartSize_) {
      FILE* done = file_;
      // Cleared before the close, so that neither the destructor nor RemoveParts closes the same
      // file again if fclose fails.
      file_ = nullptr;
      if (std::fclose(done) != 0) return false;
    }
  }
  return true;
}

// Needed for success: the last part's buffered bytes may fail to be written only here. With no
// file open there is nothing left to check, as Write has already reported the close of a full
// part.
bool CompressZWriter::Finish() {
  if (file_ == nullptr) return true;
  FILE* done = file_;
  file_ = nullptr;
  return std::fclose(done) == 0;
}

// Closes before deleting. counter_ is not set back, so a later Write would go on with the next
// number.
void CompressZWriter::RemoveParts() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  for (const std::string& name : written_) CvRemoveFile(name.c_str());
  written_.clear();
}

// ---- part reader ----

CompressZReader::CompressZReader(std::vector<CryStr> parts) : parts_(std::move(parts)) {}

CompressZReader::~CompressZReader() {
  if (file_ != nullptr) std::fclose(file_);
}

// One part without a positive size makes the whole total 0, which the callers take as failure
// before they create any output.
int64_t CompressZReader::TotalSize() {
  int64_t total = 0;
  for (const CryStr& part : parts_) {
    int64_t size = CvGetFileSize(part.c_str());
    if (size <= 0) return 0;
    total += size;
  }
  return total;
}

const char* CompressZReader::CurrentPath() const {
  // next_ moves on as soon as a part is opened, so the open part is the one before it; with none
  // open, next_ is the part about to be opened.
  int32_t index = file_ != nullptr ? next_ - 1 : next_;
  return index >= 0 && index < static_cast<int32_t>(parts_.size()) ? parts_[static_cast<size_t>(index)].c_str() : "";
}

// Reads across part borders: with parts of 10 and 20 bytes, a read of 24 takes 10 from the first
// and 14 from the second. Gives fewer bytes than asked when the parts run out, and -1 when a part
// can't be opened or read. The failing part stays open after a short read, so CurrentPath still
// names it.
int64_t CompressZReader::Read(void* buffer, int64_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  int64_t delivered = 0;
  while (delivered < length) {
    if (file_ == nullptr) {
      if (next_ >= static_cast<int32_t>(parts_.size())) return delivered;
      const char* path = parts_[static_cast<size_t>(next_)].c_str();
      partSize_ = CvGetFileSize(path);
      if (partSize_ <= 0) return -1;
      file_ = std::fopen(path, "rb");
      if (file_ == nullptr) return -1;
      ++next_;
      readInPart_ = 0;
    }
    int64_t chunk = std::min(length - delivered, partSize_ - readInPart_);
    if (std::fread(out + delivered, 1, static_cast<size_t>(chunk), file_) != static_cast<size_t>(chunk)) return -1;
    delivered += chunk;
    readInPart_ += chunk;
    if (readInPart_ >= partSize_) {
      std::fclose(file_);
      file_ = nullptr;
    }
  }
  return delivered;
}

// ---- strip reader ----

CompressZPReader::CompressZPReader(const std::vector<StripRecord>& strips) : strips_(strips) {
  // The lengths come from a disc manifest: each alone may be any positive 64-bit value, so their
  // sum is checked rather than trusted to fit.
  for (size_t i = 0; i < strips_.size(); ++i) {
    const uint64_t length = strips_[i].length;
    // The range test comes first, so the cast only sees lengths that fit in a signed value.
    if (length > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(total_, static_cast<int64_t>(length), &total_)) {
      // The overflowing add has left a wrapped sum in total_; 0 keeps it from passing for a real
      // size, and the index tells this case from an empty list.
      total_ = 0;
      oversizedStrip_ = static_cast<int32_t>(i);
      break;
    }
  }
  if (!strips_.empty()) lastDisc_ = strips_.back().disc;
}

CompressZPReader::~CompressZPReader() {
  if (file_ != nullptr) std::fclose(file_);
}

const char* CompressZPReader::CurrentPath() const {
  int32_t index = file_ != nullptr ? next_ - 1 : next_;
  return index >= 0 && index < static_cast<int32_t>(strips_.size()) ? strips_[static_cast<size_t>(index)].path : "";
}

// Unlike the part reader, a strip that can't be opened is no error: the bytes read so far are
// returned, *missingStrip names the strip, and next_ stays on it, so calling again after a disc
// change tries the same strip. -1 is kept for a strip with no usable length or with fewer bytes
// than its record says. Bytes in the file beyond the recorded length are not read.
int64_t CompressZPReader::Read(void* buffer, int64_t length, int32_t* missingStrip) {
  auto* out = static_cast<unsigned char*>(buffer);
  int64_t delivered = 0;
  while (delivered < length) {
    if (file_ == nullptr) {
      if (next_ >= static_cast<int32_t>(strips_.size())) return delivered;
      const StripRecord& strip = strips_[static_cast<size_t>(next_)];
      stripLength_ = static_cast<int64_t>(strip.length);
      if (stripLength_ <= 0) return -1;
      file_ = std::fopen(strip.path, "rb");
      if (file_ == nullptr) {
        if (missingStrip != nullptr) *missingStrip = next_;
        return delivered;
      }
      ++next_;
      readInStrip_ = 0;
    }
    int64_t chunk = std::min(length - delivered, stripLength_ - readInStrip_);
    size_t got = std::fread(out + delivered, 1, static_cast<size_t>(chunk), file_);
    delivered += static_cast<int64_t>(got);
    readInStrip_ += static_cast<int64_t>(got);
    if (got != static_cast<size_t>(chunk)) return -1;  // the strip is shorter than its record says
    if (readInStrip_ >= stripLength_) {
      std::fclose(file_);
      file_ = nullptr;
    }
  }
  return delivered;
}

// ---- operations ----

bool DecompressZParts(const char** partHostPaths, int32_t count, const char* outputHostPath) {
  if (outputHostPath == nullptr) return false;
  K7Log(K7LOG_ALWAYS, "BEGIN: decompressing %s", outputHostPath);
  CompressZReader reader(PartList(partHostPaths, count));
  const int64_t total = reader.TotalSize();
  if (total == 0) {
    K7Log(K7LOG_ALWAYS, "decompressing %s failed: a part is missing or empty", outputHostPath);
    K7Log(K7LOG_ALWAYS, "END: decompressing %s", outputHostPath);
    return false;
  }
  // Progress counts unpacked bytes here, towards a total that must have been set beforehand; the
  // strip version counts packed bytes instead.
  return Unpack(outputHostPath, total, ReadFrom(&reader), true);
}

// Has to unpack the whole stream to reach its end, so true also means that the end mark and the
// unpacked size were right. *tail is empty after a failure, and shorter than keep if the stream
// is.
bool ReadCompressZTail(const char** partHostPaths, int32_t count, int64_t keep, std::string* tail, uint64_t* unpacked) {
  if (tail == nullptr) return false;
  tail->clear();
  const std::vector<CryStr> parts = PartList(partHostPaths, count);
  const char* shown = parts.empty() ? "" : parts.front().c_str();
  CompressZReader reader(parts);
  const int64_t total = reader.TotalSize();
  if (total == 0) {
    K7Log(K7LOG_ALWAYS, "reading the stream of %s failed: a part is missing or empty", shown);
    return false;
  }
  ReadExactly read = ReadFrom(&reader);
  TailRing ring(keep);
  Sink keepTail = [&ring](const unsigned char* data, int64_t length, std::string*) {
    ring.Add(data, length);
    return true;
  };
  std::string why;
  uint64_t size = 0;
  if (!Inflate(total, read, keepTail, false, &size, &why)) {
    K7Log(K7LOG_ALWAYS, "reading the stream of %s failed: %s", shown, why.c_str());
    return false;
  }
  *tail = ring.Bytes();
  if (unpacked != nullptr) *unpacked = size;
  return true;
}

bool ReadCompressZRange(const char** partHostPaths, int32_t count, int64_t offset, int64_t length, std::string* bytes) {
  if (bytes == nullptr || offset < 0 || length < 0) return false;
  bytes->clear();
  if (length == 0) return true;
  const std::vector<CryStr> parts = PartList(partHostPaths, count);
  const char* shown = parts.empty() ? "" : parts.front().c_str();
  CompressZReader reader(parts);
  const int64_t total = reader.TotalSize();
  if (total == 0) {
    K7Log(K7LOG_ALWAYS, "reading the stream of %s failed: a part is missing or empty", shown);
    return false;
  }
  // The sink stops the inflate once it holds the range: the rest of the stream is not read.
  int64_t at = 0;
  bool held = false;
  Sink keepRange = [&](const unsigned char* data, int64_t produced, std::string* why) {
    // Overlap of the wanted range with this block, in stream positions. For offset 3000000 and
    // length 100, a block covering 0 to 2097152 gives nothing, and one covering 2097152 to 4194304
    // gives 100 bytes from its index 902848.
    const int64_t from = std::max(offset, at), to = std::min(offset + length, at + produced);
    if (from < to) bytes->append(reinterpret_cast<const char*>(data) + (from - at), static_cast<size_t>(to - from));
    at += produced;
    if (static_cast<int64_t>(bytes->size()) < length) return true;
    // Returning false is the only way to stop the inflate loop, so held tells this wanted stop
    // from a real failure.
    held = true;
    why->clear();
    return false;
  };
  std::string why;
  uint64_t size = 0;
  const bool ended = Inflate(total, ReadFrom(&reader), keepRange, false, &size, &why);
  // Tested before ended, since Inflate reports false for a range that was found. The checks at the
  // stream's end have not run then, so true speaks for the range only.
  if (held) return true;
  if (ended) why = "the stream ends at " + std::to_string(size) + " bytes, before " + std::to_string(offset + length);
  K7Log(K7LOG_ALWAYS, "reading the stream of %s failed: %s", shown, why.c_str());
  bytes->clear();
  return false;
}

bool DecompressZStrips(const std::vector<StripRecord>* strips, const char* outputHostPath, NextMediaCallback callback) {
  if (outputHostPath == nullptr) return false;
  K7Log(K7LOG_ALWAYS, "BEGIN: decompressing %s", outputHostPath);
  CompressZPReader reader(strips != nullptr ? *strips : std::vector<StripRecord>());
  if (reader.OversizedStrip() >= 0) {
    const StripRecord& strip = reader.Strip(reader.OversizedStrip());
    K7Log(K7LOG_ALWAYS,
          "decompressing %s failed: the strips' recorded lengths add up past the largest file size "
          "at strip %d (%s, %llu bytes)",
          outputHostPath, reader.OversizedStrip(), strip.path, static_cast<unsigned long long>(strip.length));
    K7Log(K7LOG_ALWAYS, "END: decompressing %s", outputHostPath);
    return false;
  }
  const int64_t total = reader.TotalSize();
  if (total <= 0) {
    K7Log(K7LOG_ALWAYS, "decompressing %s failed: no strips", outputHostPath);
    K7Log(K7LOG_ALWAYS, "END: decompressing %s", outputHostPath);
    return false;
  }
  ProgressCounter* progress = Progress();
  // The total is in packed bytes: strips of 1000000000 bytes make it 1209715200, of which this
  // unpack adds at most the first 1000000000.
  if (progress != nullptr) progress->total = static_cast<uint64_t>(total) + kStripProgressExtra;
  ReadExactly read = [&](unsigned char* buffer, int64_t want, std::string* why) {
    int64_t got = 0;
    int asks = 0;
    int32_t askedFor = -1;
    // Each round goes on where the last one stopped. If a block of 2097152 finds only 500000 bytes
    // before a missing strip, the callback is asked for its disc, and the next round reads 1597152
    // bytes to buffer + 500000.
    while (got < want) {
      int32_t missing = -1;
      int64_t n = reader.Read(buffer + got, want - got, &missing);
      if (n < 0) {
        *why = Describe("strip shorter than its length", reader.CurrentPath(), reader.CurrentOffset());
        return false;
      }
      got += n;
      if (got == want) break;
      if (missing < 0) {
        *why = Describe("short read", reader.CurrentPath(), reader.CurrentOffset());
        return false;
      }
      const StripRecord& strip = reader.Strip(missing);
      // The limit on questions is per strip within one block: a different missing strip starts the
      // count again.
      if (missing != askedFor) {
        askedFor = missing;
        asks = 0;
      }
      int32_t answer = 0;
      // Without a callback, or once the limit is passed, answer stays 0 and the strip counts as
      // missing for good. Any answer but 0 and kIdCancel leads to another try at opening it.
      if (callback != nullptr && ++asks <= kMaxMediaAsks) {
        CryStr folder = StripTrailingSlash(GetDirectoryPart(CryStr(strip.path)));
        answer = callback(folder.c_str(), strip.disc, reader.LastDisc());
      }
      if (answer == 0 || answer == kIdCancel) {
        K7Log(K7LOG_ALWAYS, "can't find file: %s!", strip.path);
        *why = Describe("missing strip", strip.path, 0);
        return false;
      }
    }
    // The whole block counts, also when a disc change split it.
    if (progress != nullptr) progress->Add(want);
    return true;
  };
  return Unpack(outputHostPath, total, read, false);
}

// Reads the header alone, so for a stream in parts the path must be the first part, and that part
// must hold the whole header. 0 stands for a failure as well as for a stream of an empty file.
uint64_t GetCompressZUnpackedSize(const char* hostPath) {
  if (hostPath == nullptr) return 0;
  FILE* file = std::fopen(hostPath, "rb");
  if (file == nullptr) return 0;
  unsigned char header[kCompressZHeaderBytes];
  size_t got = std::fread(header, 1, sizeof header, file);
  std::fclose(file);
  if (got != sizeof header || std::memcmp(header, kCompressZTag, sizeof kCompressZTag) != 0) return 0;
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | header[16 + i];
  return size;
}

bool CompressZFile(const char* inputHostPath, const char* outputBaseHostPath, int32_t level, int64_t maxPartSize) {
  if (level > 9 || inputHostPath == nullptr || outputBaseHostPath == nullptr) return false;
  // Creates no file before its first Write, so an input that can't be opened leaves no output
  // behind.
  CompressZWriter writer(outputBaseHostPath, maxPartSize);
  FILE* input = std::fopen(inputHostPath, "rb");
  if (input == nullptr) return false;
  bool ok = false;
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  UseModuleAllocator(&zs);
  bool zInit = false;
  AlignedBuffer in(kBlock), out(kBlock);
  do {
    // long is 64 bits on this platform: the size of any file fits.
    if (std::fseek(input, 0, SEEK_END) != 0) break;
    // Fixed before packing, as the header goes out first. Bytes added to the input meanwhile are
    // not read; an input that shrinks fails the exact read below.
    const int64_t size = static_cast<int64_t>(std::ftell(input));
    if (size < 0 || std::fseek(input, 0, SEEK_SET) != 0) break;
    unsigned char header[kCompressZHeaderBytes];
    std::memcpy(header, kCompressZTag, sizeof kCompressZTag);
    for (int i = 0; i < 8; ++i) header[16 + i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i));
    // Goes through the writer like the packed data, so the header counts towards the first part's
    // size limit.
    if (!writer.Write(header, sizeof header)) break;
    if (in.p == nullptr || out.p == nullptr) break;
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) break;
    zInit = true;
    int64_t left = size;
    bool failed = false;
    int rc = Z_OK;
    while (rc != Z_STREAM_END && !failed) {
      if (zs.avail_in == 0 && left > 0) {
        int64_t block = std::min(kBlock, left);
        if (std::fread(in.p, 1, static_cast<size_t>(block), input) != static_cast<size_t>(block)) {
          failed = true;
          break;
        }
        zs.next_in = in.bytes();
        zs.avail_in = static_cast<uInt>(block);
        left -= block;
      }
      // Z_FINISH goes with the last block, once nothing is left to read. An empty input gets it in
      // the first round and still yields a proper stream with an end mark.
      const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
      // A full output buffer may mean that deflate holds more, so it is called again with the same
      // flush until some room is left over; only then has it taken all the input, and the buffer
      // may be refilled.
      do {
        zs.next_out = out.bytes();
        zs.avail_out = static_cast<uInt>(kBlock);
        rc = deflate(&zs, flush);
        // Z_BUF_ERROR is not a failure here: it can follow a call that filled the output buffer
        // exactly and left nothing to do.
        if (rc == Z_STREAM_ERROR) {
          failed = true;
          break;
        }
        int64_t produced = kBlock - static_cast<int64_t>(zs.avail_out);
        if (produced > 0 && !writer.Write(out.p, produced)) {
          failed = true;
          break;
        }
      } while (zs.avail_out == 0);
    }
    if (failed || rc != Z_STREAM_END || left != 0) break;
    // The pack succeeds only if the last part also closes without error; otherwise every part is
    // removed below.
    ok = writer.Finish();
  } while (false);
  if (zInit) deflateEnd(&zs);
  std::fclose(input);
  if (!ok) {
    K7Log(K7LOG_ALWAYS, "CompressZ: packing %s failed", inputHostPath);
    writer.RemoveParts();
  }
  return ok;
}
