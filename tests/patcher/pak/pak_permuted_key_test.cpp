// The permuted AES key set-up checked against OpenSSL: for each key size the context encrypts as
// standard AES of the key reordered by its table; other sizes are refused.
#include "patcher/fs/pak_permuted_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "pak_test_support.h"

namespace {

// Standard AES (OpenSSL, ECB, no padding) of the blocks in `plain` under `key`.
std::string OpenSslAes(const std::vector<uint8_t>& key, const std::string& plain) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(plain.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

std::string ContextAes(mbedtls_aes_context* ctx, const std::string& plain) {
  std::string out(plain.size(), '\0');
  for (size_t at = 0; at < plain.size(); at += 16) {
    mbedtls_aes_crypt_ecb(ctx, MBEDTLS_AES_ENCRYPT, reinterpret_cast<const unsigned char*>(plain.data()) + at,
                          reinterpret_cast<unsigned char*>(out.data()) + at);
  }
  return out;
}

TEST(PermutedAesKey, EachKeySizeEncryptsAsStandardAesOfThePermutedKey) {
  const std::string plain = paktest::Pattern(64, 91);
  for (size_t size : {16u, 24u, 32u}) {
    SCOPED_TRACE(size);
    const uint8_t* table = PermutedAesKeyTable(size);
    ASSERT_NE(table, nullptr);
    // A reordering: every position of the key is taken once, and not all stay in place.
    std::vector<int> taken(size, 0);
    size_t moved = 0;
    for (size_t i = 0; i < size; ++i) {
      ASSERT_LT(table[i], size);
      ++taken[table[i]];
      moved += table[i] != i;
    }
    EXPECT_EQ(taken, std::vector<int>(size, 1));
    EXPECT_GT(moved, 0u);

    std::string keyText = paktest::Pattern(size, static_cast<unsigned>(size));
    std::vector<uint8_t> key(keyText.begin(), keyText.end());
    std::vector<uint8_t> permuted(size);
    for (size_t i = 0; i < size; ++i) permuted[i] = key[table[i]];

    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    ASSERT_TRUE(SetPermutedAesKey(&ctx, key.data(), size));
    const std::string got = ContextAes(&ctx, plain);
    mbedtls_aes_free(&ctx);
    EXPECT_EQ(got, OpenSslAes(permuted, plain));
    EXPECT_NE(got, OpenSslAes(key, plain)) << "the key was used without its permutation";
  }
}

TEST(PermutedAesKey, OtherKeySizesAndNullArgumentsAreRefused) {
  const std::string plain = paktest::Pattern(16, 5);
  const std::vector<uint8_t> standard(paktest::kKey, paktest::kKey + 16);
  const uint8_t key[40] = {1, 2, 3};
  for (size_t size : {0u, 1u, 8u, 15u, 17u, 20u, 23u, 25u, 31u, 33u, 40u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(PermutedAesKeyTable(size), nullptr);
    // A context keyed before stays keyed as it was.
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    ASSERT_EQ(mbedtls_aes_setkey_enc(&ctx, standard.data(), 128), 0);
    EXPECT_FALSE(SetPermutedAesKey(&ctx, key, size));
    EXPECT_EQ(ContextAes(&ctx, plain), OpenSslAes(standard, plain));
    mbedtls_aes_free(&ctx);
  }
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  EXPECT_FALSE(SetPermutedAesKey(&ctx, nullptr, 16));
  EXPECT_FALSE(SetPermutedAesKey(nullptr, key, 16));
  mbedtls_aes_free(&ctx);
}

}  // namespace
