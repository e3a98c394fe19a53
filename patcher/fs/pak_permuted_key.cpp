#include "patcher/fs/pak_permuted_key.h"

#include "patcher/fs/pak_key.h"

namespace {

// Each table steps through the key with a stride that shares no factor with its size, so every
// byte moves and no two neighbours stay neighbours.
constexpr uint8_t kTable16[16] = {3, 10, 1, 8, 15, 6, 13, 4, 11, 2, 9, 0, 7, 14, 5, 12};
constexpr uint8_t kTable24[24] = {7, 12, 17, 22, 3, 8,  13, 18, 23, 4, 9,  14,
                                  19, 0, 5,  10, 15, 20, 1, 6,  11, 16, 21, 2};
constexpr uint8_t kTable32[32] = {11, 24, 5, 18, 31, 12, 25, 6,  19, 0, 13, 26, 7, 20, 1, 14,
                                  27, 8,  21, 2, 15, 28, 9,  22, 3,  16, 29, 10, 23, 4, 17, 30};

}  // namespace

const uint8_t* PermutedAesKeyTable(size_t keyBytes) {
  switch (keyBytes) {
    case 16: return kTable16;
    case 24: return kTable24;
    case 32: return kTable32;
    default: return nullptr;
  }
}

bool SetPermutedAesKey(mbedtls_aes_context* context, const uint8_t* key, size_t keyBytes) {
  const uint8_t* table = PermutedAesKeyTable(keyBytes);
  if (context == nullptr || key == nullptr || table == nullptr) return false;
  uint8_t permuted[32];
  for (size_t i = 0; i < keyBytes; ++i) permuted[i] = key[table[i]];
  // The key sizes are checked above, so the expansion itself cannot refuse them.
  const bool ok = mbedtls_aes_setkey_enc(context, permuted, static_cast<unsigned>(keyBytes * 8)) == 0;
  WipePakKeyBytes(permuted, sizeof permuted);
  return ok;
}
