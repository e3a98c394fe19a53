// Code-page conversions. UTF-8 and UTF-16 convert here directly (the ANSI code page is UTF-8 on
// this platform); the East Asian and Thai code pages go through iconv with one descriptor per code
// page and direction cached per thread. Irregular input is replaced as Windows replaces it, never
// reported as a failure: U+FFFD for broken UTF-8 and lone surrogates towards UTF-8, '?' for what
// a code page cannot hold or decode.
#include "common/text/code_page.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <iconv.h>

#include "common/system/thread_slot.h"
#include "common/text/utf8_encode.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;
constexpr int kAcpToMultiLimit = 4095;
constexpr int kMultiToAcpUnits = 3584;

inline bool Cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// UTF-8 to UTF-16 over `len` bytes; kWrite false only counts. Returns the units, -1 when dst is
// too small.
template <bool kWrite>
ptrdiff_t Utf8ToUtf16T(const unsigned char* s, size_t len, char16_t* dst, size_t cap) {
  size_t i = 0;
  size_t out = 0;
  while (i < len) {
    // Runs of ASCII, eight bytes at a time.
    if (i + 8 <= len) {
      uint64_t w;
      memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        if constexpr (kWrite) {
          if (cap - out < 8) return -1;
          for (int k = 0; k < 8; ++k) dst[out + k] = s[i + k];
        }
        out += 8;
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    unsigned cp;
    size_t used;
    if (c < 0x80) {
      cp = c;
      used = 1;
    } else {
      // A broken sequence is replaced as a whole by one U+FFFD: the lead byte and every byte after
      // it that could still have continued it.
      size_t need = 0;
      cp = 0;
      unsigned char lo = 0x80;
      unsigned char hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
        cp = c & 0x1Fu;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        cp = c & 0x0Fu;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
      } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        cp = c & 0x07u;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
      }
      used = 1;
      // Only the second byte has a narrower range (no overlong forms, surrogates or values past
      // U+10FFFF); the later ones are plain continuation bytes.
      while (used < need && i + used < len) {
        const unsigned char b = s[i + used];
        if (used == 1 ? (b < lo || b > hi) : !Cont(b)) break;
        cp = (cp << 6) | (b & 0x3Fu);
        ++used;
      }
      if (used != need) cp = kReplacement;
    }
    i += used;
    if (cp >= 0x10000) {
      if constexpr (kWrite) {
        if (cap - out < 2) return -1;
        dst[out] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        dst[out + 1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
      out += 2;
    } else {
      if constexpr (kWrite) {
        if (cap - out < 1) return -1;
        dst[out] = static_cast<char16_t>(cp);
      }
      out += 1;
    }
  }
  return static_cast<ptrdiff_t>(out);
}

// UTF-16 to UTF-8 over `len` units; lone surrogates become U+FFFD. kWrite false only counts.
template <bool kWrite>
ptrdiff_t Utf16ToUtf8T(const char16_t* s, size_t len, char* dst, size_t cap) {
  size_t i = 0;
  size_t out = 0;
  unsigned char* d = reinterpret_cast<unsigned char*>(dst);
  while (i < len) {
    unsigned c = s[i];
    if (c < 0x80) {
      // ASCII runs, four units at a time while they last.
      while (i + 4 <= len) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        if (w & 0xFF80FF80FF80FF80ull) break;
        if constexpr (kWrite) {
          if (cap - out < 4) return -1;
          d[out] = static_cast<unsigned char>(w);
          d[out + 1] = static_cast<unsigned char>(w >> 16);
          d[out + 2] = static_cast<unsigned char>(w >> 32);
          d[out + 3] = static_cast<unsigned char>(w >> 48);
        }
        out += 4;
        i += 4;
      }
      while (i < len && s[i] < 0x80) {
        if constexpr (kWrite) {
          if (out >= cap) return -1;
          d[out] = static_cast<unsigned char>(s[i]);
        }
        ++out;
        ++i;
      }
      continue;
    }
    ++i;
    if (c >= 0xD800 && c <= 0xDBFF && i < len && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    const size_t n = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if constexpr (kWrite) {
      if (cap - out < n) return -1;
      cvtext::EncodeUtf8(c, d + out);
    }
    out += n;
  }
  return static_cast<ptrdiff_t>(out);
}

ptrdiff_t Utf8ToUtf16(const unsigned char* s, size_t len, char16_t* dst, size_t cap) {
  return dst ? Utf8ToUtf16T<true>(s, len, dst, cap) : Utf8ToUtf16T<false>(s, len, dst, cap);
}

ptrdiff_t Utf16ToUtf8(const char16_t* s, size_t len, char* dst, size_t cap) {
  return dst ? Utf16ToUtf8T<true>(s, len, dst, cap) : Utf16ToUtf8T<false>(s, len, dst, cap);
}

bool IsUtf8Page(unsigned cp) { return cp == CV_CP_ACP || cp == CV_CP_UTF8; }

const char* IconvName(unsigned cp) {
  switch (cp) {
    case CV_CP_THAI: return "CP874";
    case CV_CP_JAPANESE: return "CP932";
    case CV_CP_CHINESE_SIMPLIFIED: return "CP936";
    case CV_CP_KOREAN: return "CP949";
    case CV_CP_CHINESE_TRADITIONAL: return "CP950";
    default: return nullptr;
  }
}

// Descriptors of this thread, one per code page and direction, closed when the thread ends.
class IconvCache {
 public:
  ~IconvCache() {
    for (int i = 0; i < count_; ++i) iconv_close(entries_[i].cd);
  }
  iconv_t Get(unsigned cp, bool to_wide) {
    for (int i = 0; i < count_; ++i)
      if (entries_[i].cp == cp && entries_[i].to_wide == to_wide) return entries_[i].cd;
    const char* name = IconvName(cp);
    if (!name || count_ == kMax) return reinterpret_cast<iconv_t>(-1);
    iconv_t cd = to_wide ? iconv_open("UTF-16LE", name) : iconv_open(name, "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
    entries_[count_++] = Entry{cp, to_wide, cd};
    return cd;
  }

 private:
  static constexpr int kMax = 10;
  struct Entry {
    unsigned cp;
    bool to_wide;
    iconv_t cd;
  };
  Entry entries_[kMax];
  int count_ = 0;
};

// The descriptors of the calling thread; kept in a thread slot rather than in TLS of their own, as
// 168 bytes are too many for the library's static TLS block. Without memory for a cache there is
// no converter either.
iconv_t ThreadConverter(unsigned cp, bool to_wide) {
  static CvThreadSlot<IconvCache> slot;
  IconvCache* cache = slot.Get();
  return cache != nullptr ? cache->Get(cp, to_wide) : reinterpret_cast<iconv_t>(-1);
}

// The iconv loop of both directions over `in_left` bytes at `in`, into units of To (null dst: only
// counts, through a scratch buffer). What cannot be converted becomes one '?', and `skip(in,
// in_left)` tells how many input bytes that character took. Returns the units, -1 when dst is too
// small or iconv fails otherwise.
template <typename To, typename Skip>
ptrdiff_t IconvConvert(iconv_t cd, char* in, size_t in_left, To* dst, size_t cap, Skip skip) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  size_t out_units = 0;
  To scratch[512 / sizeof(To)];
  while (in_left > 0) {
    To* target = dst ? dst + out_units : scratch;
    const size_t room = dst ? cap - out_units : sizeof scratch / sizeof scratch[0];
    char* out = reinterpret_cast<char*>(target);
    size_t out_left = room * sizeof(To);
    const size_t r = iconv(cd, &in, &in_left, &out, &out_left);
    out_units += (room * sizeof(To) - out_left) / sizeof(To);
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      if (dst) return -1;
      continue;
    }
    if (errno == EILSEQ || errno == EINVAL) {
      if (dst) {
        if (out_units >= cap) return -1;
        dst[out_units] = static_cast<To>('?');
      }
      ++out_units;
      // iconv's CP949 reports some invalid pairs with the input already moved past them, at times
      // to the very end: the skip never runs past the input.
      size_t n = skip(in, in_left);
      if (n > in_left) n = in_left;
      in += n;
      in_left -= n;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    return -1;
  }
  return static_cast<ptrdiff_t>(out_units);
}

// Code page bytes to UTF-16 through iconv; undecodable bytes become '?' one byte at a time.
ptrdiff_t IconvToWide(iconv_t cd, const char* s, size_t len, char16_t* dst, size_t cap) {
  return IconvConvert(cd, const_cast<char*>(s), len, dst, cap, [](const char*, size_t) { return size_t{1}; });
}

// UTF-16 to code page bytes through iconv; what the code page cannot hold becomes '?', one per
// character (a surrogate pair counts as one).
ptrdiff_t IconvFromWide(iconv_t cd, const char16_t* s, size_t len, char* dst, size_t cap) {
  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(s));
  return IconvConvert(cd, in, len * sizeof(char16_t), dst, cap, [](const char* at, size_t left) {
    size_t skip = sizeof(char16_t);
    char16_t unit;
    memcpy(&unit, at, sizeof unit);
    if (unit >= 0xD800 && unit <= 0xDBFF && left >= 2 * sizeof(char16_t)) {
      char16_t next;
      memcpy(&next, at + sizeof(char16_t), sizeof next);
      if (next >= 0xDC00 && next <= 0xDFFF) skip = 2 * sizeof(char16_t);
    }
    return skip < left ? skip : left;
  });
}

template <typename Unit>
size_t TextLength(const Unit* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// What a conversion step returns when the code page has no converter: the call fails and leaves
// the destination as it was.
constexpr ptrdiff_t kNoConverter = PTRDIFF_MIN;

// The frame of CvCpToWide and CvWideToCp: argument checks, a -1 length meaning the text with its
// terminator, size 0 asking for the size needed, and 0 with an emptied destination when the text
// does not fit. `convert(len, target, cap)` converts `len` source units into target (null: only
// counts) and returns the units, -1 when they do not fit.
template <typename From, typename To, typename Convert>
int ConvertText(const From* src, int src_len, To* dst, int cap, Convert convert) {
  if (!src || cap < 0 || (cap > 0 && !dst)) return 0;
  const bool terminated = src_len < 0;
  const size_t len = terminated ? TextLength(src) : static_cast<size_t>(src_len);
  if (len == 0 && !terminated) return 0;
  // A terminated text is converted without its terminator, which is then written here: a
  // converter may take the terminator for the second byte of a broken double-byte character and
  // swallow it (iconv's CP949 does), leaving a text that runs on past its end.
  ptrdiff_t r = convert(len, cap > 0 ? dst : nullptr, static_cast<size_t>(cap));
  if (r == kNoConverter) return 0;
  if (r < 0 || (r == 0 && len > 0) || r > 0x7FFFFFFE) {
    if (cap > 0) dst[0] = 0;
    return 0;
  }
  if (terminated) {
    if (cap > 0) {
      if (r >= cap) {
        dst[0] = 0;
        return 0;
      }
      dst[r] = 0;
    }
    ++r;
  }
  return static_cast<int>(r);
}

}  // namespace

int CvCpToWide(unsigned code_page, const char* src, int src_len, char16_t* dst, int count) {
  return ConvertText(src, src_len, dst, count, [&](size_t len, char16_t* target, size_t cap) {
    if (IsUtf8Page(code_page)) {
      return Utf8ToUtf16(reinterpret_cast<const unsigned char*>(src), len, target, cap);
    }
    iconv_t cd = ThreadConverter(code_page, true);
    if (cd == reinterpret_cast<iconv_t>(-1)) return kNoConverter;
    return IconvToWide(cd, src, len, target, cap);
  });
}

int CvWideToCp(unsigned code_page, const char16_t* src, int src_len, char* dst, int size) {
  return ConvertText(src, src_len, dst, size, [&](size_t len, char* target, size_t cap) {
    if (IsUtf8Page(code_page)) return Utf16ToUtf8(src, len, target, cap);
    iconv_t cd = ThreadConverter(code_page, false);
    if (cd == reinterpret_cast<iconv_t>(-1)) return kNoConverter;
    return IconvFromWide(cd, src, len, target, cap);
  });
}

int CvUtf8To16(char16_t* dst, int count, const char* src) { return CvCpToWide(CV_CP_UTF8, src, -1, dst, count); }

int CvUtf16To8(char* dst, int size, const char16_t* src, int src_len) {
  return CvWideToCp(CV_CP_UTF8, src, src_len, dst, size);
}

int CvAcpToWide2(char16_t* dst, int count, const char* src) { return CvCpToWide(CV_CP_ACP, src, -1, dst, count); }

int CvMultiToWide2(char16_t* dst, int count, const char* src) { return CvCpToWide(CV_CP_ACP, src, -1, dst, count); }

int CvWide2ToAcp(char* dst, int size, const char16_t* src) { return CvWideToCp(CV_CP_ACP, src, -1, dst, size); }

int CvMultiToCp(unsigned code_page, char* dst, int size, const char* src) {
  char16_t wide[kMultiToAcpUnits];
  const int n = CvCpToWide(CV_CP_UTF8, src, -1, wide, kMultiToAcpUnits);
  if (n == 0) {
    if (dst && size > 0) dst[0] = 0;
    return 0;
  }
  return CvWideToCp(code_page, wide, n, dst, size);
}

int CvMultiToAcp(char* dst, int size, const char* src) { return CvMultiToCp(CV_CP_ACP, dst, size, src); }

int CvCpToMulti(unsigned code_page, char* dst, int size, const char* src) {
  if (size <= 0 || size > kAcpToMultiLimit || !dst) return 0;
  char16_t wide[kAcpToMultiLimit + 1];
  const int n = CvCpToWide(code_page, src, -1, wide, size);
  if (n == 0) {
    dst[0] = 0;
    return 0;
  }
  return CvWideToCp(CV_CP_UTF8, wide, n, dst, size);
}

int CvAcpToMulti(char* dst, int size, const char* src) { return CvCpToMulti(CV_CP_ACP, dst, size, src); }

int CvMultiToWide(unsigned int* dst, int count, const char* src) {
  if (!dst || count <= 0) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src ? src : "");
  if (s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) s += 3;
  int out = 0;
  while (*s && out < count - 1) {
    const unsigned char c = *s;
    int n;
    unsigned v;
    if (c < 0x80) {
      n = 1;
      v = c;
    } else if (c < 0xE0) {
      n = 2;
      v = c & 0x1F;
    } else if (c < 0xF0) {
      n = 3;
      v = c & 0x0F;
    } else {
      n = 4;
      v = c & 0x07;
    }
    // Continuation bytes are not checked, but a sequence cut by the terminator ends the text.
    bool cut = false;
    for (int k = 1; k < n; ++k) {
      if (!s[k]) {
        cut = true;
        break;
      }
      v = (v << 6) | (s[k] & 0x3F);
    }
    if (cut) break;
    dst[out++] = v;
    s += n;
  }
  dst[out] = 0;
  return out + 1;
}

int CvWideToMulti(char* dst, int size, const unsigned int* src) {
  if (!dst || size <= 0) return 0;
  int out = 0;
  while (src && *src) {
    const unsigned c = *src++;
    if (c > 0x10FFFF) continue;
    unsigned char b[4];
    const int n = cvtext::EncodeUtf8(c, b);
    if (n > size - 1 - out) break;  // never half a character
    memcpy(dst + out, b, static_cast<size_t>(n));
    out += n;
  }
  dst[out] = 0;
  return out + 1;
}

int CvWideToAcp(char* dst, int size, const unsigned int* src) {
  if (size > kAcpToMultiLimit || size <= 0 || !dst) return 0;
  char multi[4096];
  CvWideToMulti(multi, size, src);
  return CvMultiToAcp(dst, size, multi);
}
