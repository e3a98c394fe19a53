/*
 * Sinks that store the received blocks in a fixed buffer or a C stream and answer 0 for a block
 * they can not take whole.
 */
#include "patcher/engine/curl_stream.h"

#include <cstring>

size_t curl_data_stream::write(const void* data, size_t size) {
  // Subtracting can not wrap, as size_ stays within kCapacity; the buffer's extra byte holds the
  // terminator.
  if (size > kCapacity - size_) return 0;
  std::memcpy(buffer_ + size_, data, size);
  size_ += size;
  buffer_[size_] = 0;
  return size;
}

void curl_data_stream::clear() {
  size_ = 0;
  buffer_[0] = 0;
}

size_t curl_file_stream::write(const void* data, size_t size) {
  if (file_ == nullptr) return 0;
  if (fwrite(data, 1, size, file_) != size) return 0;
  written_ += static_cast<int64_t>(size);
  return size;
}

bool curl_file_stream::close() {
  if (file_ == nullptr) return true;
  bool ok = fclose(file_) == 0;
  file_ = nullptr;
  return ok;
}

size_t CurlWriteCallback(char* data, size_t size, size_t count, void* userdata) {
  return static_cast<curl_stream_inf*>(userdata)->write(data, size * count);
}
