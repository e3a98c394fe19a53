// The stdio file stream, written over the C library's FILE: the stream format is plain bytes and
// the configuration writer only needs sequential writes with flushes.
#include <cstdio>
#include <cstring>

#include "common/stream/file_stream.h"

namespace {

class StdioFileStream final : public OutputStream {
 public:
  explicit StdioFileStream(FILE* file) : file_(file) {}

  Type GetType() const override { return TYPE_FILE; }
  void Close() override {
    Finish();
    delete this;
  }
  int64_t Tell() override { return file_ ? static_cast<int64_t>(ftello(file_)) : -1; }
  int64_t Write(const void* data, int length) override {
    if (!file_ || length <= 0) return 0;
    size_t n = fwrite(data, 1, static_cast<size_t>(length), file_);
    if (n != static_cast<size_t>(length)) failed_ = true;
    return static_cast<int64_t>(n);
  }
  // Wide characters and texts go out as their little-endian units, as the memory streams write them.
  void WriteChar(unsigned int c) override {
    const unsigned char b[4] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8),
                                static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 24)};
    Write(b, 4);
  }
  void WriteChar(char16_t c) override {
    const unsigned char b[2] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8)};
    Write(b, 2);
  }
  void WriteChar(char c) override {
    if (file_ && fputc(static_cast<unsigned char>(c), file_) == EOF) failed_ = true;
  }
  void WriteString(const unsigned int* s) override {
    if (!s) return;
    while (*s) WriteChar(*s++);
  }
  void WriteString(const char16_t* s) override {
    if (!s) return;
    while (*s) WriteChar(*s++);
  }
  void WriteString(const char* s) override {
    if (file_ && s && fputs(s, file_) == EOF) failed_ = true;
  }
  void Flush() override {
    if (file_ && fflush(file_) != 0) failed_ = true;
  }

  // Flushes and closes the file; true when every byte reached it. A failure seen by any earlier
  // write or flush counts as well: stdio may have dropped those bytes already.
  bool Finish() {
    if (!file_) return !failed_;
    if (fflush(file_) != 0 || ferror(file_) != 0) failed_ = true;
    if (fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
    return !failed_;
  }

 private:
  ~StdioFileStream() override = default;
  FILE* file_;
  bool failed_ = false;
};

}  // namespace

OutputStream* CvOpenFileOutputStream(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  // Close-on-exec, so that files being written never leak into started processes.
  char m[16];
  size_t n = strlen(mode);
  if (n + 2 > sizeof(m)) return nullptr;
  memcpy(m, mode, n);
  m[n] = 'e';
  m[n + 1] = 0;
  FILE* f = fopen(path, m);
  if (!f) return nullptr;
  return new StdioFileStream(f);
}

bool CvCloseFileOutputStream(OutputStream* stream) {
  if (!stream) return false;
  auto* file = dynamic_cast<StdioFileStream*>(stream);
  if (!file) {
    stream->Close();
    return false;
  }
  bool ok = file->Finish();
  file->Close();
  return ok;
}
