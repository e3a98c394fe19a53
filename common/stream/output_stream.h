// Abstract byte streams of the common library.
//
// OutputStream and InputStream decouple the library's writers and readers from where the bytes go:
// the configuration writer writes documents to a file or a caller buffer, the format engine formats
// into caller buffers, and the pak archive code reads and writes records through the memory
// streams (memory_stream.h). Streams are ended with Close(); the destructor is protected, so a
// stream that Close() frees is never destroyed by its user. Streams are library objects: made with
// new in any module, they come from the library's allocator, so Close() inside the library frees
// them with the matching one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cvcommon_api.h"
#include "common/memory/library_object.h"

// Origin of a Seek. The memory streams ignore it: their offset is always relative to the cursor.
enum StreamSeekType : int {
  STREAM_SEEK_SET = 0,
  STREAM_SEEK_CUR = 1,
  STREAM_SEEK_END = 2,
};

class CVCOMMON_API OutputStream : public CvLibraryObject {
 public:
  enum Type : int {
    TYPE_FILE = 0,    // stdio file stream
    TYPE_MEMORY = 1,  // MemoryOutputStream
    TYPE_TEXT = 2,    // terminating text stream
  };

  virtual Type GetType() const = 0;
  virtual void Close() = 0;
  // Bytes written so far.
  virtual int64_t Tell() = 0;
  // Returns how many bytes were taken.
  virtual int64_t Write(const void* data, int length) = 0;
  virtual void WriteChar(unsigned int c) = 0;  // 4 bytes, little-endian
  virtual void WriteChar(char16_t c) = 0;      // 2 bytes, little-endian
  virtual void WriteChar(char c) = 0;
  // Terminated texts; the terminator is not written.
  virtual void WriteString(const unsigned int* s) = 0;
  virtual void WriteString(const char16_t* s) = 0;
  virtual void WriteString(const char* s) = 0;
  virtual void Flush() = 0;

 protected:
  OutputStream() = default;
  OutputStream(const OutputStream&) = default;
  OutputStream& operator=(const OutputStream&) = default;
  virtual ~OutputStream();
};
