// CRC-32 through zlib, whose result is the same as the byte-wise table loop.
#include "common/hash/crc32.h"

#include <zlib.h>

#include <cstring>


Crc32Gen::Crc32Gen() : table_{}, initialized_(0) {
  init_CRC32_Table();
  initialized_ = 1;
}

void Crc32Gen::Init() {
  if (!initialized_) init_CRC32_Table();
  initialized_ = 1;
}

Crc32Gen& Crc32Gen::operator=(const Crc32Gen& other) {
  if (this != &other) {
    std::memcpy(table_, other.table_, sizeof(table_));
    initialized_ = other.initialized_;
  }
  return *this;
}

uint32_t Crc32Gen::reflect(uint32_t value, char n) {
  const int bits = n > 32 ? 32 : n;
  uint32_t result = 0;
  for (int i = 0; i < bits; ++i) {
    if (value & (1u << i)) result |= 1u << (bits - 1 - i);
  }
  return result;
}

void Crc32Gen::init_CRC32_Table() {
  constexpr uint32_t kPolynomial = 0x04C11DB7u;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = reflect(i, 8) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc << 1) ^ ((crc & 0x80000000u) ? kPolynomial : 0u);
    table_[i] = reflect(crc, 32);
  }
}

uint32_t Crc32Gen::GetCRC32(const char* data, int len, uint32_t crc) {
  if (data == nullptr || len <= 0) return ~crc;
  // zlib complements on entry and exit; complementing the running value first leaves the table
  // loop's "NOT crc" on the way out.
  return static_cast<uint32_t>(
      crc32(static_cast<uLong>(~crc), reinterpret_cast<const Bytef*>(data), static_cast<uInt>(len)));
}

uint32_t Crc32Gen::GetCRC32(const char* text) {
  if (text == nullptr) return 0;
  return GetCRC32(text, static_cast<int>(std::strlen(text)), 0xFFFFFFFFu);
}

namespace {

constexpr int kLowerChunk = 4096;

// CvToLower's mapping of one byte (only 'A'..'Z' change), in a form the compiler can run on
// many bytes at once.
inline unsigned char LowerByte(unsigned char c) {
  return static_cast<unsigned char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
}

void LowerChunk(const unsigned char* in, unsigned char* out) {
  for (int i = 0; i < kLowerChunk; ++i) out[i] = LowerByte(in[i]);
}

}  // namespace

uint32_t Crc32Gen::GetCRC32Lowercase(const char* data, int len, uint32_t crc) {
  if (data == nullptr || len <= 0) return ~crc;
  // Lowered a chunk at a time into a stack buffer, then handed to zlib.
  unsigned char lowered[kLowerChunk];
  uLong running = static_cast<uLong>(~crc);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  int done = 0;
  for (; len - done >= kLowerChunk; done += kLowerChunk) {
    LowerChunk(in + done, lowered);
    running = crc32(running, lowered, kLowerChunk);
  }
  const int rest = len - done;
  for (int i = 0; i < rest; ++i) lowered[i] = LowerByte(in[done + i]);
  if (rest > 0) running = crc32(running, lowered, static_cast<uInt>(rest));
  return static_cast<uint32_t>(running);
}

uint32_t Crc32Gen::GetCRC32Lowercase(const char* text) {
  if (text == nullptr) return 0;
  return GetCRC32Lowercase(text, static_cast<int>(std::strlen(text)), 0xFFFFFFFFu);
}
