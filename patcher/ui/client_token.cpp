// The client token's bytes, check and scramble.
#include "patcher/ui/client_token.h"

#include <sys/random.h>

#include <cstring>

#include "common/digest/crypt_alphabet.h"

namespace {

// Turns the client token's fields into printable characters and back. Encoding computes the check
// over the plain bytes and scrambles afterwards, so decoding has to unscramble before it can
// compare.
uint8_t Check(const uint8_t* b) {
  unsigned sum = 0;
  for (int i = 0; i < 11; ++i) sum += b[i];
  return static_cast<uint8_t>(0xA5 ^ (sum & 0xFF));
}

}  // namespace

void EncodeClientToken(const ClientTokenFields& f, const uint8_t random[4], char out[kClientTokenChars + 1]) {
  uint8_t b[kClientTokenBytes];
  b[0] = random[0];
  memcpy(b + 1, f.ip, 4);
  b[5] = static_cast<uint8_t>(f.port & 0xFF);
  b[6] = static_cast<uint8_t>(f.port >> 8);
  b[7] = f.service;
  b[8] = random[1];
  b[9] = random[2];
  b[10] = random[3];
  b[11] = Check(b);
  // Starts at 1 because byte 0 is the key and must stay readable. The sum wraps: key 250 at index
  // 10 gives 4.
  for (int i = 1; i < kClientTokenBytes; ++i) b[i] ^= static_cast<uint8_t>(b[0] + i);
  for (int g = 0; g < kClientTokenBytes / 3; ++g) encode_base64(b[3 * g], b[3 * g + 1], b[3 * g + 2], out + 4 * g);
  out[kClientTokenChars] = 0;
}

bool DecodeClientToken(const char* text, ClientTokenFields* f) {
  if (text == nullptr || strlen(text) != kClientTokenChars) return false;
  uint8_t b[kClientTokenBytes];
  for (int g = 0; g < kClientTokenBytes / 3; ++g) {
    if (!decode_base64(text + 4 * g, b[3 * g], b[3 * g + 1], b[3 * g + 2])) return false;
  }
  for (int i = 1; i < kClientTokenBytes; ++i) b[i] ^= static_cast<uint8_t>(b[0] + i);
  // A zero key is refused because ClientTokenRandom cannot produce one.
  if (b[0] == 0 || b[11] != Check(b)) return false;
  memcpy(f->ip, b + 1, 4);
  f->port = static_cast<uint16_t>(b[5] | b[6] << 8);
  f->service = b[7];
  return true;
}

void ClientTokenRandom(uint8_t random[4]) {
  for (int i = 0; i < 4;) {
    uint8_t byte = 0;
    // A failed call or a zero byte leaves i where it is, so the same position is drawn again.
    if (getrandom(&byte, 1, 0) != 1) continue;
    if (byte != 0) random[i++] = byte;
  }
}
