// Terminating text stream: a memory stream over a caller's text buffer whose Close() writes the
// terminator (over the last byte when the buffer is full). CvFormatStringV, Data::SaveToBuffer and
// Data::SavePrettyValue write through it. It lives in the caller's storage (usually its frame) and
// is never freed by Close().
#pragma once

#include <cstddef>

#include "common/cvcommon_api.h"
#include "common/stream/memory_stream.h"

class CVCOMMON_API TerminatingTextStream : public MemoryOutputStream {
 public:
  TerminatingTextStream(char* buffer, int length);
  ~TerminatingTextStream() override;

  Type GetType() const override;
  // Writes 0 at the cursor, or over the last byte when the buffer is full; a buffer of length 0
  // gets nothing. The stream is not freed.
  void Close() override;

  // Builds the stream in caller storage; null when `storage` is null or smaller than the object.
  static TerminatingTextStream* Create(void* storage, size_t storage_size, char* buffer, int length);
};
