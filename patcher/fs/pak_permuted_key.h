// The permuted AES key set-up: an alternative to the standard one that reorders the bytes of a
// 128-, 192- or 256-bit key through a fixed table of the key's size before the standard AES key
// expansion (10, 12 or 14 rounds). The archive engine keys its ciphers the standard way
// (pak_cipher.h); this set-up is offered beside it for tools that must key an AES context the
// permuted way. The tables are this project's own, fixed for good: a key set up with them today
// must give the same schedule tomorrow.
#pragma once

#include <mbedtls/aes.h>

#include <cstddef>
#include <cstdint>

// The table of a key size (16, 24 or 32 entries, each a reordering of 0 .. n-1): byte i of the
// permuted key is byte table[i] of the key. Null for any other size.
const uint8_t* PermutedAesKeyTable(size_t keyBytes);

// Sets up context for encryption with the permuted form of key (keyBytes 16, 24 or 32). False,
// and the context left as it was, for a null context or key or any other key size. The permuted
// copy of the key is wiped before the call returns.
bool SetPermutedAesKey(mbedtls_aes_context* context, const uint8_t* key, size_t keyBytes);
