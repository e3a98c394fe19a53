/*
 * Create builds the stream in place, the inherited writes fill the buffer, and Close turns what
 * they left into terminated text.
 */
#include "common/stream/text_stream.h"

#include <new>

TerminatingTextStream::TerminatingTextStream(char* buffer, int length)
    : MemoryOutputStream(buffer, length) {}

TerminatingTextStream::~TerminatingTextStream() = default;

OutputStream::Type TerminatingTextStream::GetType() const { return TYPE_TEXT; }

void TerminatingTextStream::Close() {
  // An empty buffer has no last byte, so end_[-1] would write before its start.
  if (end_ == begin_) return;
  if (cursor_ < end_)
    *cursor_ = 0;
  else
    end_[-1] = 0;
}

TerminatingTextStream* TerminatingTextStream::Create(void* storage, size_t storage_size, char* buffer,
                                                     int length) {
  if (!storage || storage_size < sizeof(TerminatingTextStream)) return nullptr;
  return ::new (storage) TerminatingTextStream(buffer, length);
}
