// Rijndael throughput of the common library against OpenSSL's table-driven AES in the same run:
// ECB and CBC, both directions, 128- and 256-bit keys, 8 MiB per call. OpenSSL is held to its
// portable table code (no AES instructions, no SSSE3 bit-slicing) by re-running this program with
// OPENSSL_ia32cap masking those capabilities, so both sides compare the same kind of code. Each
// side runs several times in alternation; the best pass counts.
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/crypt/rijndael.h"

namespace {

constexpr size_t kBytes = 8 << 20;
constexpr int kPasses = 5;
constexpr const char* kCapMask = "~0x200020000000000";

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const EVP_CIPHER* Cipher(Rijndael::Mode mode, int key_bytes) {
  if (mode == Rijndael::ECB) return key_bytes == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  return key_bytes == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
}

}  // namespace

int main(int, char** argv) {
  const char* cap = std::getenv("OPENSSL_ia32cap");
  if (cap == nullptr || std::strcmp(cap, kCapMask) != 0) {
    setenv("OPENSSL_ia32cap", kCapMask, 1);
    execv("/proc/self/exe", argv);
    std::perror("rijndael: re-run with OPENSSL_ia32cap");
    return 1;
  }

  std::vector<uint8_t> plain(kBytes), ours(kBytes), theirs(kBytes + 32);
  std::mt19937 rng(7);
  for (auto& b : plain) b = static_cast<uint8_t>(rng());
  uint8_t key[32], iv[16];
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  for (auto& b : iv) b = static_cast<uint8_t>(rng());

  std::printf("rijndael: %zu MiB per call, best of %d passes, OpenSSL with OPENSSL_ia32cap=%s\n", kBytes >> 20,
              kPasses, kCapMask);
  bool all_equal = true;
  for (Rijndael::Mode mode : {Rijndael::ECB, Rijndael::CBC}) {
    for (int key_bytes : {16, 32}) {
      for (bool encrypt : {true, false}) {
        Rijndael r;
        r.init(mode, encrypt ? Rijndael::Encrypt : Rijndael::Decrypt, key,
               key_bytes == 16 ? Rijndael::Key16Bytes : Rijndael::Key32Bytes, iv);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        double best_ours = 1e9, best_theirs = 1e9;
        for (int pass = 0; pass < kPasses; ++pass) {
          auto start = std::chrono::steady_clock::now();
          EVP_CipherInit_ex(ctx, Cipher(mode, key_bytes), nullptr, key, iv, encrypt ? 1 : 0);
          EVP_CIPHER_CTX_set_padding(ctx, 0);
          int n = 0;
          EVP_CipherUpdate(ctx, theirs.data(), &n, plain.data(), static_cast<int>(kBytes));
          double t = Seconds(start);
          if (t < best_theirs) best_theirs = t;
          start = std::chrono::steady_clock::now();
          if (encrypt) {
            r.blockEncrypt(plain.data(), static_cast<int>(kBytes * 8), ours.data());
          } else {
            r.blockDecrypt(plain.data(), static_cast<int>(kBytes * 8), ours.data());
          }
          t = Seconds(start);
          if (t < best_ours) best_ours = t;
        }
        EVP_CIPHER_CTX_free(ctx);
        const bool equal = std::memcmp(ours.data(), theirs.data(), kBytes) == 0;
        all_equal = all_equal && equal;
        const double mib = static_cast<double>(kBytes) / (1 << 20);
        std::printf("  %s AES-%d %s: cvcommon %7.1f MiB/s  OpenSSL %7.1f MiB/s  ratio %.3f (target >= 0.7)%s\n",
                    mode == Rijndael::ECB ? "ECB" : "CBC", key_bytes * 8, encrypt ? "encrypt" : "decrypt",
                    mib / best_ours, mib / best_theirs, best_theirs / best_ours, equal ? "" : "  OUTPUT DIFFERS");
      }
    }
  }
  return all_equal ? 0 : 1;
}
