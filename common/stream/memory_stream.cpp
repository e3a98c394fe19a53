/*
 * Reads and writes a caller's buffer through three pointers, with the cursor kept between begin_
 * and end_. Write and Read shorten a request to what is left, while the wide WriteChar calls store
 * a whole unit or nothing. Code that fills memory directly at Cursor() must call Advance
 * afterwards, or the next write lands on the same bytes.
 */
#include "common/stream/memory_stream.h"

#include <cstring>

// A negative length counts as 0, giving a stream with no room.
MemoryOutputStream::MemoryOutputStream(void* buffer, int length)
    : cursor_(static_cast<unsigned char*>(buffer)),
      begin_(static_cast<unsigned char*>(buffer)),
      end_(static_cast<unsigned char*>(buffer) + (length > 0 ? length : 0)) {}

MemoryOutputStream::~MemoryOutputStream() = default;

OutputStream::Type MemoryOutputStream::GetType() const { return TYPE_MEMORY; }

void MemoryOutputStream::Close() { delete this; }

int64_t MemoryOutputStream::Tell() { return cursor_ - begin_; }

int64_t MemoryOutputStream::Write(const void* data, int length) {
  if (length <= 0) return 0;
  const ptrdiff_t room = end_ - cursor_;
  // With 3 bytes of room, a Write of 5 copies 3 and returns 3.
  const int n = room < length ? static_cast<int>(room) : length;
  if (n > 0) {
    memcpy(cursor_, data, n);
    cursor_ += n;
  }
  return n;
}

// Shifts make the byte order independent of the machine: 0x11223344 is stored as 44 33 22 11.
void MemoryOutputStream::WriteChar(unsigned int c) {
  if (end_ - cursor_ < 4) return;
  cursor_[0] = static_cast<unsigned char>(c);
  cursor_[1] = static_cast<unsigned char>(c >> 8);
  cursor_[2] = static_cast<unsigned char>(c >> 16);
  cursor_[3] = static_cast<unsigned char>(c >> 24);
  cursor_ += 4;
}

void MemoryOutputStream::WriteChar(char16_t c) {
  if (end_ - cursor_ < 2) return;
  cursor_[0] = static_cast<unsigned char>(c);
  cursor_[1] = static_cast<unsigned char>(c >> 8);
  cursor_ += 2;
}

void MemoryOutputStream::WriteChar(char c) {
  if (cursor_ >= end_) return;
  *cursor_++ = static_cast<unsigned char>(c);
}

// Stops at the first unit that does not fit; the closing zero is not written.
void MemoryOutputStream::WriteString(const unsigned int* s) {
  if (!s) return;
  while (*s && end_ - cursor_ >= 4) WriteChar(*s++);
}

void MemoryOutputStream::WriteString(const char16_t* s) {
  if (!s) return;
  while (*s && end_ - cursor_ >= 2) WriteChar(*s++);
}

void MemoryOutputStream::WriteString(const char* s) {
  if (!s) return;
  while (*s && cursor_ < end_) *cursor_++ = static_cast<unsigned char>(*s++);
}

void MemoryOutputStream::Flush() {}

bool MemoryOutputStream::Seek(StreamSeekType, int64_t offset) {
  const int32_t delta = static_cast<int32_t>(offset);
  const ptrdiff_t pos = (cursor_ - begin_) + delta;
  // In a 10-byte buffer with the cursor at 4, an offset of 5 moves to 9, while 6 is refused and
  // the cursor stays.
  if (pos < 0 || pos >= end_ - begin_) return false;
  cursor_ = begin_ + pos;
  return true;
}

void MemoryOutputStream::Advance(int count) {
  if (count <= 0) return;
  // Compares the distance left, so no pointer beyond end_ is formed.
  cursor_ = (end_ - cursor_ < count) ? end_ : cursor_ + count;
}

MemoryInputStream::MemoryInputStream(const void* data, int length)
    : cursor_(static_cast<const unsigned char*>(data)),
      begin_(static_cast<const unsigned char*>(data)),
      end_(static_cast<const unsigned char*>(data) + (length > 0 ? length : 0)) {}

MemoryInputStream::~MemoryInputStream() = default;

void MemoryInputStream::Close() { delete this; }

int MemoryInputStream::Read(void* buffer, int length) {
  if (length <= 0) return 0;
  const ptrdiff_t left = end_ - cursor_;
  const int n = left < length ? static_cast<int>(left) : length;
  if (n > 0) {
    memcpy(buffer, cursor_, n);
    cursor_ += n;
  }
  return n;
}

bool MemoryInputStream::Seek(StreamSeekType, int64_t offset) {
  const int32_t delta = static_cast<int32_t>(offset);
  const ptrdiff_t pos = (cursor_ - begin_) + delta;
  // After reading all 8 bytes of a buffer, an offset of 0 is refused, but -8 returns to the start.
  if (pos < 0 || pos >= end_ - begin_) return false;
  cursor_ = begin_ + pos;
  return true;
}
