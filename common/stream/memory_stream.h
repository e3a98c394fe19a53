// Streams over caller memory: the pak archive code reads and writes records through them, the
// plain format engine writes through MemoryOutputStream. The buffer belongs to the caller; writes
// that do not fit are cut silently (compare Tell() or the returned counts).
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"
#include "common/stream/input_stream.h"
#include "common/stream/output_stream.h"

class CVCOMMON_API MemoryOutputStream : public OutputStream {
 public:
  MemoryOutputStream(void* buffer, int length);
  MemoryOutputStream(const MemoryOutputStream&) = default;
  MemoryOutputStream& operator=(const MemoryOutputStream&) = default;
  ~MemoryOutputStream() override;

  Type GetType() const override;
  // Destroys and frees the stream: only for streams made with new.
  void Close() override;
  int64_t Tell() override;
  int64_t Write(const void* data, int length) override;
  void WriteChar(unsigned int c) override;
  void WriteChar(char16_t c) override;
  void WriteChar(char c) override;
  void WriteString(const unsigned int* s) override;
  void WriteString(const char16_t* s) override;
  void WriteString(const char* s) override;
  void Flush() override;

  unsigned char* Cursor() { return cursor_; }
  const unsigned char* Begin() const { return begin_; }
  unsigned char* End() const { return end_; }
  // Moves the cursor by `offset` (its low 32 bits) whatever the origin; accepted only when the new
  // position lies in [begin, end). Returns whether it moved.
  bool Seek(StreamSeekType origin, int64_t offset);
  // Moves the cursor forward after bytes were written directly at Cursor(); at most to End().
  void Advance(int count);

 protected:
  unsigned char* cursor_;
  unsigned char* begin_;
  unsigned char* end_;
};

class CVCOMMON_API MemoryInputStream : public InputStream {
 public:
  MemoryInputStream(const void* data, int length);
  MemoryInputStream(const MemoryInputStream&) = default;
  MemoryInputStream& operator=(const MemoryInputStream&) = default;
  ~MemoryInputStream() override;

  // Destroys and frees the stream: only for streams made with new.
  void Close() override;
  int Read(void* buffer, int length) override;
  // Moves the cursor by `offset` (its low 32 bits) whatever the origin; accepted only when the new
  // position lies in [begin, end), so the end itself cannot be reached by Seek.
  bool Seek(StreamSeekType origin, int64_t offset) override;

  const unsigned char* Cursor() const { return cursor_; }
  const unsigned char* Begin() const { return begin_; }
  const unsigned char* End() const { return end_; }

 private:
  const unsigned char* cursor_;
  const unsigned char* begin_;
  const unsigned char* end_;
};
