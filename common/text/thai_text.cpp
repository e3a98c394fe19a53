// Thai text helpers over libthai.
#include "common/text/thai_text.h"

#include <thai/thcell.h>
#include <thai/thcoll.h>
#include <thai/thinp.h>
#include <thai/thwchar.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxUnits = 2048;

// TIS-620 byte of one code point: ASCII stays, the Thai letters TIS-620 defines map to their
// bytes, anything else (including code points above U+FFFF) is 0xFF.
thchar_t ToTis(unsigned int cp) {
  if (cp < 0x80) return static_cast<thchar_t>(cp);
  if ((cp >= 0x0E01 && cp <= 0x0E3A) || (cp >= 0x0E3F && cp <= 0x0E5B))
    return th_uni2tis(static_cast<thwchar_t>(cp));
  return 0xFF;
}

// The zero-filled TIS-620 form; false for a text that is too long.
bool ToTisBuffer(const std::basic_string<unsigned int>& text, thchar_t (&out)[kMaxUnits]) {
  std::memset(out, 0, sizeof(out));
  if (text.size() >= kMaxUnits) return false;
  for (size_t i = 0; i < text.size(); ++i) out[i] = ToTis(text[i]);
  return true;
}

size_t TisLength(const thchar_t* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

}  // namespace

int CvThaiGetStrLen(std::basic_string<unsigned int>& text) {
  thchar_t tis[kMaxUnits];
  if (!ToTisBuffer(text, tis)) return 0;
  const size_t length = text.size();
  size_t pos = 0;
  int cells = 0;
  while (pos < length && tis[pos] != 0) {
    thcell_t cell;
    const size_t step = th_next_cell(tis + pos, length - pos, &cell, 0);
    if (step == 0) break;
    pos += step;
    ++cells;
  }
  return cells;
}

int CvThaiGetPrevCellSize(std::basic_string<unsigned int>& text, int pos) {
  thchar_t tis[kMaxUnits];
  if (!ToTisBuffer(text, tis)) return 0;
  if (pos < 0 || static_cast<size_t>(pos) > text.size()) return 0;
  thcell_t cell;
  return static_cast<int>(th_prev_cell(tis, static_cast<size_t>(pos), &cell, 0));
}

int CvThaiGetNextCellSize(std::basic_string<unsigned int>& text, int pos) {
  thchar_t tis[kMaxUnits];
  if (!ToTisBuffer(text, tis)) return 0;
  if (pos < 0 || static_cast<size_t>(pos) > text.size()) return 0;
  thcell_t cell;
  return static_cast<int>(th_next_cell(tis + pos, text.size() - static_cast<size_t>(pos), &cell, 0));
}

bool CvThaiCorrection(std::basic_string<unsigned int>& text) {
  thchar_t in[kMaxUnits];
  if (!ToTisBuffer(text, in)) return false;
  const size_t in_length = TisLength(in, kMaxUnits);

  thchar_t out[kMaxUnits + 4];
  std::memset(out, 0, sizeof(out));
  size_t n = 0;
  for (size_t i = 0; i < in_length; ++i) {
    thcell_t context;
    th_prev_cell(out, n, &context, 0);
    thinpconv_t conv;
    if (!th_validate(context, in[i], &conv)) continue;  // refused: the key press is dropped
    const long start = static_cast<long>(n) + conv.offset;
    if (start < 0) continue;
    const size_t conv_length = TisLength(conv.conv, 4);
    if (static_cast<size_t>(start) + conv_length >= kMaxUnits) break;
    std::memcpy(out + start, conv.conv, conv_length);
    n = static_cast<size_t>(start) + conv_length;
    out[n] = 0;
  }
  out[n] = 0;

  if (th_strcoll(out, in) == 0) return false;

  // Characters TIS-620 lacks became 0xFF; the check never reorders or drops them, so the k-th
  // 0xFF of the result is the k-th such character of the input.
  std::vector<unsigned int> foreign;
  for (size_t i = 0; i < in_length; ++i) {
    if (in[i] == 0xFF) foreign.push_back(text[i]);
  }
  std::basic_string<unsigned int> corrected;
  corrected.reserve(n);
  size_t next_foreign = 0;
  for (size_t i = 0; i < n; ++i) {
    if (out[i] == 0xFF && next_foreign < foreign.size()) {
      corrected.push_back(foreign[next_foreign++]);
      continue;
    }
    const thwchar_t wc = th_tis2uni(out[i]);
    corrected.push_back(wc == THWCHAR_ERR ? 0xFFFFu : static_cast<unsigned int>(wc));
  }
  text.swap(corrected);
  return true;
}
