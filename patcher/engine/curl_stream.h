// Write sinks of the service client's transfers: libcurl hands every received block to
// CurlWriteCallback, which passes it to the sink of the request. A sink that takes fewer bytes than
// offered makes libcurl abort the transfer with a write error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

class curl_stream_inf {
 public:
  virtual ~curl_stream_inf() = default;
  // Bytes taken: all of them, or 0 to abort.
  virtual size_t write(const void* data, size_t size) = 0;
};

// Collects a service reply in memory; a reply that outgrows the buffer aborts the transfer.
class curl_data_stream : public curl_stream_inf {
 public:
  static constexpr size_t kCapacity = 4084;

  size_t write(const void* data, size_t size) override;
  const char* text() const { return buffer_; }  // always terminated
  size_t size() const { return size_; }
  void clear();

 private:
  char buffer_[kCapacity + 1] = {};
  size_t size_ = 0;
};

// Writes to an open C stream, which it owns and closes; a short write aborts the transfer.
class curl_file_stream : public curl_stream_inf {
 public:
  explicit curl_file_stream(FILE* file) : file_(file) {}
  ~curl_file_stream() override { close(); }
  curl_file_stream(const curl_file_stream&) = delete;
  curl_file_stream& operator=(const curl_file_stream&) = delete;

  size_t write(const void* data, size_t size) override;
  // Closes the stream; false when the last buffered bytes could not be written.
  bool close();
  int64_t written() const { return written_; }

 private:
  FILE* file_;
  int64_t written_ = 0;
};

// Takes everything and keeps nothing (the downloader address probe).
class curl_null_stream : public curl_stream_inf {
 public:
  size_t write(const void*, size_t size) override { return size; }
};

// libcurl's write function; userdata is the curl_stream_inf of the request.
size_t CurlWriteCallback(char* data, size_t size, size_t count, void* userdata);
