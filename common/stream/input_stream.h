// Abstract input byte stream of the common library (see output_stream.h for the pair's purpose).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cvcommon_api.h"
#include "common/memory/library_object.h"
#include "common/stream/output_stream.h"

class CVCOMMON_API InputStream : public CvLibraryObject {
 public:
  virtual void Close() = 0;
  // Bytes read; fewer than asked (0 at the end) when the stream runs out.
  virtual int Read(void* buffer, int length) = 0;
  virtual bool Seek(StreamSeekType origin, int64_t offset) = 0;

 protected:
  InputStream() = default;
  InputStream(const InputStream&) = default;
  InputStream& operator=(const InputStream&) = default;
  virtual ~InputStream();
};
