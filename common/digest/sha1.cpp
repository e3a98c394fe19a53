// SHA-1 over mbed TLS. The library computes the digest; this file adds the context object with its
// HMAC pads, the one-shot entry points and the file digest.
#include "common/digest/sha1.h"

#include <cstdio>
#include <cstring>

#include "common/digest/secure_wipe.h"

static_assert(sizeof(sha1_context) == 220, "sha1_context keeps its 220-byte layout");

sha1_context::sha1_context() {
  mbedtls_sha1_init(&sha);
  std::memset(ipad, 0, sizeof(ipad));
  std::memset(opad, 0, sizeof(opad));
  Starts();
}

sha1_context::sha1_context(const sha1_context& other) {
  // The library state is initialised before the assignment, because the clone inside it writes
  // into a context that has to be valid already.
  mbedtls_sha1_init(&sha);
  *this = other;
}

sha1_context::~sha1_context() {
  mbedtls_sha1_free(&sha);
  // Freeing the library context clears only the hash state. The pads are the key xor a constant
  // and would reveal it, so they are wiped separately.
  cv_digest::SecureWipe(ipad, sizeof(ipad));
  cv_digest::SecureWipe(opad, sizeof(opad));
}

sha1_context& sha1_context::operator=(const sha1_context& other) {
  if (this != &other) {
    mbedtls_sha1_clone(&sha, &other.sha);
    std::memcpy(ipad, other.ipad, sizeof(ipad));
    std::memcpy(opad, other.opad, sizeof(opad));
  }
  return *this;
}

void sha1_context::Starts() { mbedtls_sha1_starts_ret(&sha); }

void sha1_context::Update(const void* data, size_t len) {
  if (len == 0) return;
  mbedtls_sha1_update_ret(&sha, static_cast<const unsigned char*>(data), len);
}

void sha1_context::Finish(unsigned char out[20]) { mbedtls_sha1_finish_ret(&sha, out); }

void sha1_context::HmacStarts(const void* key, size_t keylen) {
  unsigned char hashed_key[20];
  const unsigned char* k = static_cast<const unsigned char*>(key);
  // A key of 64 bytes is used as it is; one of 65 is replaced by its 20-byte digest, so the loop
  // below stays inside the pads.
  if (keylen > 64) {
    mbedtls_sha1_ret(k, keylen, hashed_key);
    k = hashed_key;
    keylen = 20;
  }
  // Pad bytes past the end of the key keep the bare constant, the same as xor with a zero-padded
  // key.
  std::memset(ipad, 0x36, sizeof(ipad));
  std::memset(opad, 0x5c, sizeof(opad));
  for (size_t i = 0; i < keylen; ++i) {
    ipad[i] ^= k[i];
    opad[i] ^= k[i];
  }
  cv_digest::SecureWipe(hashed_key, sizeof(hashed_key));
  HmacReset();
}

void sha1_context::HmacUpdate(const void* data, size_t len) { Update(data, len); }

// Ends the running inner hash, then starts a fresh one over opad and the inner digest, 64 + 20 =
// 84 bytes. The pads stay intact, but another message needs HmacReset first.
void sha1_context::HmacFinish(unsigned char out[20]) {
  unsigned char inner[20];
  Finish(inner);
  Starts();
  Update(opad, sizeof(opad));
  Update(inner, sizeof(inner));
  Finish(out);
  cv_digest::SecureWipe(inner, sizeof(inner));
}

void sha1_context::HmacReset() {
  Starts();
  Update(ipad, sizeof(ipad));
}

void sha1_signed(const char* data, int len, char out[20]) {
  // Without the test a negative length would convert to a huge size_t.
  mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(data), len > 0 ? static_cast<size_t>(len) : 0,
                   reinterpret_cast<unsigned char*>(out));
}

void sha1_const_signed(const char* data, int len, char out[20]) { sha1_signed(data, len, out); }

int sha1_file_signed(const char* path, char out[20]) {
  if (path == nullptr) return 1;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 1;
  sha1_context context;
  unsigned char buffer[16384];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) context.Update(buffer, n);
  // fread returns 0 both at end of file and on error, so the error flag decides, and it must be
  // read before fclose.
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return 2;
  context.Finish(reinterpret_cast<unsigned char*>(out));
  return 0;
}
