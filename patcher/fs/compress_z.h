// CompressZ: the patcher's container for one large compressed file, and its readers.
//
//   [16-byte format tag][unpacked size, uint64 little-endian][raw deflate stream (RFC 1951)]
//
// The byte stream may be cut into numbered part files ("base00", "base01", ... of at most the
// maximum part size each, or one file "base" without a maximum) or spread over strips on several
// install discs (each strip contributes its recorded length from the start of its file). The
// patch engine unpacks downloaded full patches and patch pieces from part files, merges the disc
// strips of a first install, and asks for the unpacked size (and reads the tail of a stream, which
// holds a pak's record table) before planning disk space; the writer is for tools and tests.
//
// An unpack succeeds only when the stream ends exactly at the end of the input and produced
// exactly the unpacked size. Every failure is logged with its cause (file, offset, zlib message)
// and leaves no output file behind. The deflate library's work memory comes from the patcher's
// module allocator (deflate_memory.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/cry_string.h"

inline constexpr uint8_t kCompressZTag[16] = {0x67, 0xF7, 0xA2, 0x1C, 0x76, 0x87, 0x46, 0x02,
                                              0xB4, 0xF8, 0x49, 0x36, 0x08, 0x2F, 0x6C, 0xD9};
inline constexpr int64_t kCompressZHeaderBytes = 24;

// One strip of a disc install.
struct StripRecord {
  char path[260];   // the strip file
  uint64_t length;  // bytes of the stream this strip holds, from the start of its file
  int32_t disc;     // the disc (medium) that holds it
};

// Asked when a strip file cannot be opened: folder is the missing strip's folder (where the disc
// is expected), disc its disc number, lastDisc the disc of the last strip. 0 or kIdCancel gives
// up; any other answer retries the strip.
using NextMediaCallback = int32_t (*)(const char* folder, int32_t disc, int32_t lastDisc);
inline constexpr int32_t kIdCancel = 2;
// How often one strip is asked for before the unpack gives up.
inline constexpr int kMaxMediaAsks = 16;

// Output sink of CompressZFile: the stream cut into part files.
class CompressZWriter {
 public:
  CompressZWriter(const char* baseHostPath, int64_t maxPartSize);
  virtual ~CompressZWriter();
  bool Write(const void* data, int64_t length);
  // Closes the last part; false when that fails.
  bool Finish();
  // Removes every part written so far (after a failure).
  void RemoveParts();

 private:
  CryStringT<char> base_;
  int64_t maxPartSize_;
  int64_t inPart_ = 0;
  int32_t counter_ = 0;
  FILE* file_ = nullptr;
  std::vector<std::string> written_;
};

// Input over part files in order.
class CompressZReader {
 public:
  explicit CompressZReader(std::vector<CryStringT<char>> parts);
  virtual ~CompressZReader();
  // Sum of the parts' sizes; 0 when any part is missing or empty.
  int64_t TotalSize();
  // Delivers up to length bytes; fewer only at the end of the last part; -1 on an error.
  int64_t Read(void* buffer, int64_t length);
  // The part being read and the offset in it, for messages.
  const char* CurrentPath() const;
  int64_t CurrentOffset() const { return readInPart_; }

 private:
  std::vector<CryStringT<char>> parts_;
  int64_t partSize_ = 0;
  int64_t readInPart_ = 0;
  FILE* file_ = nullptr;
  int32_t next_ = 0;
};

// Input over disc strips in order.
class CompressZPReader {
 public:
  explicit CompressZPReader(const std::vector<StripRecord>& strips);
  virtual ~CompressZPReader();
  // Sum of the recorded lengths; 0 when they do not fit a signed 64-bit size.
  int64_t TotalSize() const { return total_; }
  // The first strip whose length carries the sum past the largest signed 64-bit size; -1 when the
  // sum fits.
  int32_t OversizedStrip() const { return oversizedStrip_; }
  int32_t LastDisc() const { return lastDisc_; }
  const StripRecord& Strip(int32_t index) const { return strips_[static_cast<size_t>(index)]; }
  // Delivers up to length bytes. When a strip file cannot be opened its index goes to
  // *missingStrip and the bytes delivered so far are returned (the strip is tried again by the
  // next call); -1 on an error (a strip shorter than its recorded length).
  int64_t Read(void* buffer, int64_t length, int32_t* missingStrip);
  const char* CurrentPath() const;
  int64_t CurrentOffset() const { return readInStrip_; }

 private:
  std::vector<StripRecord> strips_;
  int64_t stripLength_ = 0;
  int64_t readInStrip_ = 0;
  int64_t total_ = 0;
  int32_t oversizedStrip_ = -1;
  int32_t lastDisc_ = 0;
  FILE* file_ = nullptr;
  int32_t next_ = 0;
};

// Unpacks a stream stored in count part files (the list also ends at a null entry).
bool DecompressZParts(const char** partHostPaths, int32_t count, const char* outputHostPath);
// The last keep bytes of the unpacked stream stored in count part files (all of them when it is
// shorter), found by inflating the whole stream without writing anything, so that a disk without
// room can still be planned for; *unpacked (when given) gets the unpacked size. False, logged with
// the cause, for a stream that an unpack would refuse.
bool ReadCompressZTail(const char** partHostPaths, int32_t count, int64_t keep, std::string* tail, uint64_t* unpacked);
// The length bytes at offset of the unpacked stream stored in count part files, found by inflating
// the stream up to their end without writing anything (the table of a pak read from the tail says
// where one of its records lies). False, logged with the cause, when the stream ends before them
// or the part of it read is refused as an unpack would refuse it.
bool ReadCompressZRange(const char** partHostPaths, int32_t count, int64_t offset, int64_t length, std::string* bytes);
// Unpacks a stream stored in strips; callback may be null (a missing strip then fails at once).
bool DecompressZStrips(const std::vector<StripRecord>* strips, const char* outputHostPath, NextMediaCallback callback);
// The unpacked size from a file's header; 0 when it cannot be read or has no tag.
uint64_t GetCompressZUnpackedSize(const char* hostPath);
// Packs a file at a deflate level 0-9 into parts of at most maxPartSize bytes (one file without
// a maximum). False, with nothing left behind, on any failure.
bool CompressZFile(const char* inputHostPath, const char* outputBaseHostPath, int32_t level, int64_t maxPartSize);
