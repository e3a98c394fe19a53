#include "patcher/fs/pak_cipher.h"

#include <cstring>

PakCipher::PakCipher() {
  mbedtls_aes_init(&enc_);
  mbedtls_aes_init(&dec_);
}

PakCipher::~PakCipher() { Reset(); }

bool PakCipher::SetKey(const uint8_t key[16]) {
  Reset();
  if (mbedtls_aes_setkey_enc(&enc_, key, 128) != 0 || mbedtls_aes_setkey_dec(&dec_, key, 128) != 0) {
    Reset();
    return false;
  }
  ready_ = true;
  return true;
}

void PakCipher::Reset() {
  // mbedtls_aes_free wipes the key schedule; init makes the context usable again.
  mbedtls_aes_free(&enc_);
  mbedtls_aes_free(&dec_);
  mbedtls_aes_init(&enc_);
  mbedtls_aes_init(&dec_);
  ready_ = false;
}

bool PakCipher::Encrypt(const uint8_t* in, uint8_t* out, size_t length) {
  if (!ready_ || length % 16 != 0) return false;
  unsigned char iv[16] = {};  // overwritten by the run: a fresh zero vector every time
  return mbedtls_aes_crypt_cbc(&enc_, MBEDTLS_AES_ENCRYPT, length, iv, in, out) == 0;
}

bool PakCipher::Decrypt(const uint8_t* in, uint8_t* out, size_t length) {
  if (!ready_ || length % 16 != 0) return false;
  unsigned char iv[16] = {};
  return mbedtls_aes_crypt_cbc(&dec_, MBEDTLS_AES_DECRYPT, length, iv, in, out) == 0;
}
