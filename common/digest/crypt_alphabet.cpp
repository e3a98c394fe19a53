/*
 * Packs three bytes into a 24-bit word, b0 lowest, and writes it as four characters from the low
 * six bits upwards; decoding reverses this.
 */
#include "common/digest/crypt_alphabet.h"

#include <cstdint>

const char kCryptAlphabet[65] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

int CryptAlphabetValue(char c) {
  if (c == '.') return 0;
  if (c == '/') return 1;
  if (c >= '0' && c <= '9') return c - '0' + 2;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 12;
  if (c >= 'a' && c <= 'z') return c - 'a' + 38;
  return -1;
}

void encode_base64(unsigned char b0, unsigned char b1, unsigned char b2, char out[4]) {
  uint32_t w = uint32_t(b0) | (uint32_t(b1) << 8) | (uint32_t(b2) << 16);
  for (int i = 0; i < 4; ++i) {
    out[i] = kCryptAlphabet[w & 63];
    w >>= 6;
  }
}

bool decode_base64(const char in[4], unsigned char& b0, unsigned char& b1, unsigned char& b2) {
  uint32_t w = 0;
  // The last character holds the highest six bits, so going backwards shifts each group into
  // place. The outputs are assigned after all four characters have passed.
  for (int i = 3; i >= 0; --i) {
    int v = CryptAlphabetValue(in[i]);
    if (v < 0) return false;
    w = (w << 6) | static_cast<uint32_t>(v);
  }
  b0 = static_cast<unsigned char>(w);
  b1 = static_cast<unsigned char>(w >> 8);
  b2 = static_cast<unsigned char>(w >> 16);
  return true;
}
