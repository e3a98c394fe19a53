/*
 * Converts three bytes to four characters and back by packing each group into one 24-bit word,
 * first byte highest. Encoding picks characters by six-bit slices of that word; decoding looks
 * them up in a table built from the same alphabet at compile time, so both directions agree. The
 * decoder checks the whole text and the output size before it writes, which is why its group loops
 * test no characters.
 */
#include "common/digest/base64.h"

#include <cstddef>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's value in the alphabet, -1 for a byte outside it: one lookup a character, as large
// texts (the browser's page frames, about 100 KB each) are decoded many times a second.
struct ValueTable {
  signed char v[256];
  constexpr ValueTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
};
constexpr ValueTable kValues;

// The cast keeps a byte of 0x80 or more from becoming a negative index where char is signed.
inline int Value(char c) { return kValues.v[static_cast<unsigned char>(c)]; }

}  // namespace

int Base64Encode(const char* src, char* dst, int len) {
  if (len <= 0 || src == nullptr || dst == nullptr) return 0;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(src);
  char* out = dst;
  int i = 0;
  for (; i + 3 <= len; i += 3) {
    unsigned w = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
    *out++ = kAlphabet[(w >> 18) & 63];
    *out++ = kAlphabet[(w >> 12) & 63];
    *out++ = kAlphabet[(w >> 6) & 63];
    *out++ = kAlphabet[w & 63];
  }
  int rest = len - i;
  if (rest != 0) {
    // Absent bytes count as zero bits: the single byte 'M' (0x4D) gives the slices 19 and 16,
    // hence "TQ==".
    unsigned w = unsigned(in[i]) << 16;
    if (rest == 2) w |= unsigned(in[i + 1]) << 8;
    *out++ = kAlphabet[(w >> 18) & 63];
    *out++ = kAlphabet[(w >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(w >> 6) & 63] : '=';
    *out++ = '=';
  }
  return static_cast<int>(out - dst);
}

bool Base64Decode(const char* src, char* dst, int dst_size, int* out_len) {
  if (out_len != nullptr) *out_len = 0;
  if (src == nullptr || out_len == nullptr || dst_size < 0) return false;

  // Validate the whole text and measure the output before writing anything.
  size_t n = 0;
  while (src[n] != '\0') ++n;
  if (n % 4 != 0) return false;
  int padding = 0;
  if (n != 0) {
    // n is at least 4 here, so src[n - 2] exists.
    if (src[n - 1] == '=') padding = src[n - 2] == '=' ? 2 : 1;
  }
  // Valid values are 0..63, so one -1 among them makes the OR negative and a single test after the
  // loop is enough. An '=' anywhere before the counted padding is caught here too.
  int any_bad = 0;
  for (size_t i = 0; i < n - padding; ++i) any_bad |= Value(src[i]);
  if (any_bad < 0) return false;
  size_t groups = n / 4;
  // Eight characters ending in one '=' are two groups and give 5 bytes.
  size_t total = 3 * groups - padding;
  if (total > static_cast<size_t>(dst_size)) return false;
  if (total != 0 && dst == nullptr) return false;

  unsigned char* out = reinterpret_cast<unsigned char*>(dst);
  // Whole groups first, without the padding checks.
  size_t full = padding != 0 ? groups - 1 : groups;
  for (size_t g = 0; g < full; ++g) {
    const char* q = src + 4 * g;
    unsigned w = (unsigned(Value(q[0])) << 18) | (unsigned(Value(q[1])) << 12) | (unsigned(Value(q[2])) << 6) |
                 unsigned(Value(q[3]));
    out[0] = static_cast<unsigned char>(w >> 16);
    out[1] = static_cast<unsigned char>(w >> 8);
    out[2] = static_cast<unsigned char>(w);
    out += 3;
  }
  // Runs once for a padded last group and otherwise not at all.
  for (size_t g = full; g < groups; ++g) {
    const char* q = src + 4 * g;
    unsigned w = (unsigned(Value(q[0])) << 18) | (unsigned(Value(q[1])) << 12);
    bool last = g + 1 == groups;
    int missing = last ? padding : 0;
    if (missing < 2) w |= unsigned(Value(q[2])) << 6;
    if (missing < 1) w |= unsigned(Value(q[3]));
    *out++ = static_cast<unsigned char>(w >> 16);
    if (missing < 2) *out++ = static_cast<unsigned char>(w >> 8);
    if (missing < 1) *out++ = static_cast<unsigned char>(w);
  }
  *out_len = static_cast<int>(total);
  return true;
}
