// AES-128-CBC of pak archive tables and headers (mbed TLS). Every run starts from a zero vector:
// the header's 32 bytes are one run, each 336-byte table entry is a run of its own.
//
// One object per open archive, owned by its Pack. The AES contexts point into themselves, so the
// object is never copied or moved; Reset frees both key schedules.
#pragma once

#include <mbedtls/aes.h>

#include <cstddef>
#include <cstdint>

class PakCipher {
 public:
  PakCipher();
  ~PakCipher();
  PakCipher(const PakCipher&) = delete;
  PakCipher& operator=(const PakCipher&) = delete;

  // Builds both key schedules of a 16-byte key.
  bool SetKey(const uint8_t key[16]);
  // Frees the key schedules; Encrypt and Decrypt fail until SetKey.
  void Reset();
  bool HasKey() const { return ready_; }

  // One CBC run over length bytes (a multiple of 16) from a zero vector; in and out may be equal.
  bool Encrypt(const uint8_t* in, uint8_t* out, size_t length);
  bool Decrypt(const uint8_t* in, uint8_t* out, size_t length);

 private:
  mbedtls_aes_context enc_;
  mbedtls_aes_context dec_;
  bool ready_ = false;
};
