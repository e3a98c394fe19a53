// Helpers of the fuzz targets: a check that reports and aborts (so libFuzzer and the replay
// program both see the fault), and a reader that takes typed values off the front of an input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define FUZZ_CHECK(cond, ...)                                  \
  do {                                                         \
    if (!(cond)) {                                             \
      fprintf(stderr, "fuzz check failed: %s\n", #cond);       \
      fprintf(stderr, __VA_ARGS__);                            \
      fputc('\n', stderr);                                     \
      abort();                                                 \
    }                                                          \
  } while (0)

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool Empty() const { return p_ >= end_; }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }

  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }

  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return v;
  }

  uint64_t U64() { return (static_cast<uint64_t>(U32()) << 32) | U32(); }

  // Bytes up to the next `stop` byte (consumed, not returned) or the end.
  std::string Until(uint8_t stop) {
    const uint8_t* start = p_;
    while (p_ < end_ && *p_ != stop) ++p_;
    std::string out(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
    if (p_ < end_) ++p_;
    return out;
  }

  std::string Rest() {
    std::string out(reinterpret_cast<const char*>(p_), Left());
    p_ = end_;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace fuzz
