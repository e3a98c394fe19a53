// Helpers of the pak archive tests: a test key set for the process, and archive bytes built and
// read with OpenSSL's AES-128-CBC and a byte layout written out here, without the code under test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "patcher/fs/pak_key.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

namespace paktest {

inline const uint8_t kKey[16] = {0x3a, 0x91, 0x07, 0xc4, 0x5e, 0x22, 0xb8, 0x6d,
                                 0xf0, 0x13, 0x49, 0xa7, 0x8c, 0x5b, 0xe2, 0x76};
inline const char kKeyHex[] = "3a9107c45e22b86df01349a78c5be276";

// Sets the test key for the test's duration.
class KeyScope {
 public:
  KeyScope() { SetPakArchiveKey(kKey); }
  ~KeyScope() { ClearPakArchiveKey(); }
};

// One CBC run from a zero vector, no padding (OpenSSL).
inline std::string Cbc(const std::string& in, bool encrypt, const uint8_t* key = kKey) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {};
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(in.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

inline void Put(std::string& s, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
inline uint64_t Get(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// A record as the tests write it: the fields at their disk offsets.
struct Raw {
  std::string name;
  uint64_t offset = 0;
  uint64_t stored = 0;
  uint64_t file = 0;
  uint32_t spare = 0;
  std::string md5 = std::string(16, '\0');
  uint64_t created = 0;
  uint64_t written = 0;
  bool rawName = false;  // name holds all 261 bytes as given (no terminator added)
};

inline std::string RecordBytes(const Raw& r) {
  std::string s(336, '\0');
  if (r.rawName) {
    std::memcpy(s.data(), r.name.data(), std::min<size_t>(r.name.size(), 261));
  } else {
    std::memcpy(s.data(), r.name.data(), std::min<size_t>(r.name.size(), 260));
  }
  Put(s, 264, r.offset, 8);
  Put(s, 272, r.stored, 8);
  Put(s, 280, r.file, 8);
  Put(s, 288, r.spare, 4);
  std::memcpy(s.data() + 292, r.md5.data(), 16);
  Put(s, 312, r.created, 8);
  Put(s, 320, r.written, 8);
  return s;
}

inline Raw ParseRecord(const std::string& plain) {
  Raw r;
  r.name = std::string(plain.c_str());
  r.offset = Get(plain, 264, 8);
  r.stored = Get(plain, 272, 8);
  r.file = Get(plain, 280, 8);
  r.spare = static_cast<uint32_t>(Get(plain, 288, 4));
  r.md5 = plain.substr(292, 16);
  r.created = Get(plain, 312, 8);
  r.written = Get(plain, 320, 8);
  return r;
}

inline Raw Unused(uint64_t offset, uint64_t size) {
  Raw r;
  r.name = "__unused__";
  r.offset = offset;
  r.stored = r.file = size;
  return r;
}

struct Header {
  uint32_t magic = 0x4f424957;
  uint32_t reserved1 = 0;
  int32_t used = 0;
  int32_t unused = 0;
  uint32_t reserved2 = 0;
};

inline std::string HeaderBlock(const Header& h, const uint8_t* key = kKey) {
  std::string plain(32, '\0');
  Put(plain, 0, h.magic, 4);
  Put(plain, 4, h.reserved1, 4);
  Put(plain, 8, static_cast<uint32_t>(h.used), 4);
  Put(plain, 12, static_cast<uint32_t>(h.unused), 4);
  Put(plain, 16, h.reserved2, 4);
  return Cbc(plain, true, key) + std::string(480, '\0');
}

// data region + table (used then free, each its own CBC run, padded to 512) + header block.
inline std::string Archive(const std::string& data, const std::vector<Raw>& used, const std::vector<Raw>& unused,
                           const Header* header = nullptr, const uint8_t* key = kKey) {
  std::string table;
  for (const Raw& r : used) table += Cbc(RecordBytes(r), true, key);
  for (const Raw& r : unused) table += Cbc(RecordBytes(r), true, key);
  table.resize((table.size() + 511) / 512 * 512, '\0');
  Header h;
  h.used = static_cast<int32_t>(used.size());
  h.unused = static_cast<int32_t>(unused.size());
  return data + table + HeaderBlock(header ? *header : h, key);
}

// Reads an archive file back with OpenSSL: header values and every record.
struct Parsed {
  Header header;
  int64_t dataEnd = -1;
  std::vector<Raw> used, unused;
  std::string tail;  // header block bytes after the first 32
};

inline Parsed ParseArchive(const std::string& file) {
  Parsed p;
  if (file.size() < 512) return p;
  std::string head = Cbc(file.substr(file.size() - 512, 32), false);
  p.header.magic = static_cast<uint32_t>(Get(head, 0, 4));
  p.header.reserved1 = static_cast<uint32_t>(Get(head, 4, 4));
  p.header.used = static_cast<int32_t>(Get(head, 8, 4));
  p.header.unused = static_cast<int32_t>(Get(head, 12, 4));
  p.header.reserved2 = static_cast<uint32_t>(Get(head, 16, 4));
  p.tail = file.substr(file.size() - 480);
  int64_t count = int64_t(p.header.used) + p.header.unused;
  int64_t table = (count * 336 + 511) / 512 * 512;
  p.dataEnd = static_cast<int64_t>(file.size()) - 512 - table;
  for (int64_t i = 0; i < count; ++i) {
    Raw r = ParseRecord(Cbc(file.substr(static_cast<size_t>(p.dataEnd + i * 336), 336), false));
    (i < p.header.used ? p.used : p.unused).push_back(r);
  }
  return p;
}

inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace paktest
