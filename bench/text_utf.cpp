// UTF-8 -> UTF-16 -> UTF-8 of mixed text: the library's CvUtf8To16 / CvUtf16To8 against glibc iconv
// (descriptors opened once) on the same text. Prints the time per round trip and the speed-up
// (target: at least 2x faster than iconv).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <iconv.h>

#include "common/text/code_page.h"

namespace {

// Whole sets of pieces are appended until 64 KiB is reached, so no multi-byte character is cut and
// the text may run past 65,536 bytes by less than one set.
std::string MixedText() {
  // Log-like ASCII, Latin accents, Cyrillic, Korean, Chinese, Japanese, Thai and emoji.
  const char* pieces[] = {
      "[Message 12:34:56] mount /tmp/patch_data/game_pak_0001.pak ok; ",
      "caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 ",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ",
      "\xED\x8C\xA8\xEC\xB9\x98 \xEB\x8B\xA4\xEC\x9A\xB4\xEB\xA1\x9C\xEB\x93\x9C ",
      "\xE8\xA1\xA5\xE4\xB8\x81\xE4\xB8\x8B\xE8\xBD\xBD ",
      "\xE3\x83\x91\xE3\x83\x83\xE3\x83\x81 ",
      "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5 ",
      "\xF0\x9F\x98\x80\xF0\x9F\x8E\xAE ",
      "progress 42% (1234567/2939446 bytes)\n"};
  std::string s;
  while (s.size() < 64 * 1024)
    for (const char* p : pieces) s += p;
  return s;
}

// Averages reps calls within a round and keeps the fastest round, in microseconds per call.
template <typename F>
double Best(F&& f, int rounds, int reps) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) f();
    const double t = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / reps;
    if (t < best) best = t;
  }
  return best;
}

}  // namespace

int main() {
  const std::string text = MixedText();
  // Includes the terminating zero, so the comparisons of the round trips below cover it too.
  const int len = static_cast<int>(text.size()) + 1;
  // UTF-16 never needs more units than UTF-8 has bytes: one to three bytes become one unit, four
  // bytes become a pair. So len units are enough here.
  std::vector<char16_t> wide(len + 16);
  std::vector<char> back(len * 2 + 16);

  // Naming the byte order makes iconv write no byte order mark, which would otherwise shift the
  // units compared with the library's.
  iconv_t to16 = iconv_open("UTF-16LE", "UTF-8");
  iconv_t to8 = iconv_open("UTF-8", "UTF-16LE");
  if (to16 == reinterpret_cast<iconv_t>(-1) || to8 == reinterpret_cast<iconv_t>(-1)) {
    printf("iconv not available\n");
    return 1;
  }
  size_t iconv_units = 0;
  auto via_iconv = [&] {
    // iconv advances the pointers and lowers the counts it is given, so each run sets up its own
    // copies.
    char* in = const_cast<char*>(text.data());
    // iconv converts exactly the bytes it is told to and doesn't stop at a zero, so the terminator
    // has to be counted in.
    size_t in_left = text.size() + 1;
    char* out = reinterpret_cast<char*>(wide.data());
    size_t out_left = wide.size() * 2;
    iconv(to16, &in, &in_left, &out, &out_left);
    // Room is counted in bytes, so the bytes used are halved to get units, the terminator among
    // them.
    iconv_units = (wide.size() * 2 - out_left) / 2;
    char* in2 = reinterpret_cast<char*>(wide.data());
    size_t in2_left = iconv_units * 2;
    char* out2 = back.data();
    size_t out2_left = back.size();
    iconv(to8, &in2, &in2_left, &out2, &out2_left);
  };
  auto via_library = [&] {
    // The unit count returned here is the input length of the way back.
    const int units = CvUtf8To16(wide.data(), static_cast<int>(wide.size()), text.c_str());
    CvUtf16To8(back.data(), static_cast<int>(back.size()), wide.data(), units);
  };

  via_iconv();
  if (memcmp(back.data(), text.c_str(), len) != 0) {
    printf("iconv round trip differs\n");
    return 1;
  }
  // A copy is needed because via_library writes its units into the same wide buffer.
  std::vector<char16_t> iconv_wide(wide.begin(), wide.begin() + iconv_units);
  // Cleared so that the bytes iconv left in back can't pass for the library's result.
  back.assign(back.size(), 0);
  via_library();
  if (memcmp(back.data(), text.c_str(), len) != 0 ||
      memcmp(wide.data(), iconv_wide.data(), iconv_units * 2) != 0) {
    printf("library round trip differs\n");
    return 1;
  }

  const double t_iconv = Best(via_iconv, 5, 200);
  const double t_lib = Best(via_library, 5, 200);
  printf("UTF-8 -> UTF-16 -> UTF-8 of %zu bytes of mixed text (%zu UTF-16 units), best of 5 x 200\n",
         text.size(), iconv_units - 1);
  // Bytes per microsecond are the same as millions of bytes per second: 65,536 bytes in 100 us
  // print as 655 MB/s.
  printf("  iconv                    %8.1f us per round trip (%.0f MB/s)\n", t_iconv, text.size() / t_iconv);
  printf("  CvUtf8To16 + CvUtf16To8  %8.1f us per round trip (%.0f MB/s)\n", t_lib, text.size() / t_lib);
  printf("  speed-up over iconv = %.2fx (target >= 2x)\n", t_iconv / t_lib);
  iconv_close(to16);
  iconv_close(to8);
  return 0;
}
