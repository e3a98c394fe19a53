// Table-driven CRC-32 (IEEE 802.3, the reflected polynomial 0xEDB88320), with a form that hashes
// the text's lower-case bytes. Exported for callers of the library. The table is kept (and copied
// by operator=) for callers that read it; the computation itself runs through zlib.
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"

class CVCOMMON_API Crc32Gen {
 public:
  Crc32Gen();
  void Init();
  Crc32Gen& operator=(const Crc32Gen& other);

  // Continues a CRC: pass 0xFFFFFFFF for a fresh one, or ~result to go on after an earlier piece.
  // Returns the finished CRC (the running value complemented).
  uint32_t GetCRC32(const char* data, int len, uint32_t crc);
  // The standard CRC-32 of a terminated text.
  uint32_t GetCRC32(const char* text);
  // The same over each byte lowered as CvToLower lowers it.
  uint32_t GetCRC32Lowercase(const char* data, int len, uint32_t crc);
  uint32_t GetCRC32Lowercase(const char* text);

  const uint32_t* Table() const { return table_; }

 protected:
  uint32_t get_CRC32(const char* data, int len, uint32_t crc) { return GetCRC32(data, len, crc); }
  void init_CRC32_Table();
  // The lowest n bits of value in reverse order; 0 for n <= 0.
  static uint32_t reflect(uint32_t value, char n);

 private:
  uint32_t table_[256];
  uint32_t initialized_;
};
