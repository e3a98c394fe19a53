// The stream format engine behind CvFormatString: parses its own directive set, writes literal runs
// and strings straight into the output stream and formats every number with the plain engine's
// conversions into a 512-byte buffer.
#include <climits>
#include <cstring>

#include "common/stream/memory_stream.h"
#include "common/stream/text_stream.h"
#include "common/text/code_page.h"
#include "common/text/format.h"
#include "common/text/format_internal.h"
#include "common/text/utf8.h"

namespace {

constexpr int kNumberBuffer = 512;
constexpr int kWideBuffer = 4096;

// Writes through the stream, using the memory streams' buffer directly when the stream is one.
class Writer {
 public:
  explicit Writer(OutputStream* s) : stream_(s) {
    const OutputStream::Type t = s->GetType();
    if (t == OutputStream::TYPE_MEMORY || t == OutputStream::TYPE_TEXT)
      memory_ = static_cast<MemoryOutputStream*>(s);
  }
  void Write(const char* p, size_t n) {
    Count(n);
    if (memory_) {
      unsigned char* cur = memory_->Cursor();
      const size_t room = static_cast<size_t>(memory_->End() - cur);
      if (n > room) n = room;
      if (n) {
        memcpy(cur, p, n);
        memory_->Advance(static_cast<int>(n));
      }
    } else {
      stream_->Write(p, static_cast<int>(n));
    }
  }
  void Fill(char c, size_t n) {
    char block[64];
    memset(block, c, sizeof block);
    while (n) {
      // Padding past the end of a memory stream is only counted: a width near INT_MAX would
      // otherwise loop millions of times writing nothing.
      if (memory_ && memory_->Cursor() == memory_->End()) {
        Count(n);
        return;
      }
      const size_t k = n < sizeof block ? n : sizeof block;
      Write(block, k);
      n -= k;
    }
  }
  // Counts bytes the caller wrote straight at the memory stream's cursor.
  void Advance(size_t n) {
    Count(n);
    memory_->Advance(static_cast<int>(n));
  }
  int Produced() const { return produced_; }
  MemoryOutputStream* Memory() const { return memory_; }

 private:
  // Hostile widths ("%*s" with INT_MAX, several "%999999999s") produce more than an int holds:
  // the count stays at INT_MAX instead of wrapping negative.
  void Count(size_t n) {
    const size_t left = static_cast<size_t>(INT_MAX - produced_);
    produced_ = n < left ? produced_ + static_cast<int>(n) : INT_MAX;
  }

  OutputStream* stream_;
  MemoryOutputStream* memory_ = nullptr;
  int produced_ = 0;
};

// Byte string with the engine's padding rule: after the text only when '-' is the only flag or the
// width came negative through '*'.
void WritePaddedString(Writer& w, const char* s, size_t n, int width, bool pad_after) {
  const size_t pad = (width > 0 && static_cast<size_t>(width) > n) ? width - n : 0;
  if (!pad_after) w.Fill(' ', pad);
  w.Write(s, n);
  if (pad_after) w.Fill(' ', pad);
}

bool IsLetterAllowed(char c, int length) {
  switch (c) {
    case 'X': case 'c': case 'd': case 'i': case 'o': case 's': case 'u': case 'x':
      return true;
    case 'C': case 'E': case 'G': case 'S': case 'b': case 'e': case 'f': case 'g': case 'p':
      return length == 0;
    default:
      return false;
  }
}

// Code points to UTF-8 for 'S'. Returns false when the directive fails.
bool WriteCodePoints(Writer& w, const unsigned int* s) {
  if (!s) {
    w.Write("<null>", 6);
    return true;
  }
  if (MemoryOutputStream* m = w.Memory()) {
    size_t need = 0;
    for (const unsigned int* p = s; *p; ++p) {
      const unsigned c = *p;
      need += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : c <= 0x10FFFF ? 4 : 0;
    }
    const size_t room = static_cast<size_t>(m->End() - m->Cursor());
    if (need + 1 > room) return false;
    const int n = CvWideToMulti(reinterpret_cast<char*>(m->Cursor()), static_cast<int>(need + 1), s);
    w.Advance(static_cast<size_t>(n - 1));
    return true;
  }
  int count = 0;
  for (const unsigned int* p = s; *p; ++p) ++count;
  if (count >= kWideBuffer - 1) return false;
  char buf[kWideBuffer];
  const int n = CvWideToMulti(buf, sizeof buf, s);
  w.Write(buf, static_cast<size_t>(n - 1));
  return true;
}

int StreamFormat(OutputStream* stream, const char* fmt, va_list* ap) {
  if (!stream || !fmt) return 0;
  Writer w(stream);
  const char* f = fmt;
  while (*f) {
    const char* run = f;
    while (*f && *f != '%') ++f;
    if (f != run) w.Write(run, static_cast<size_t>(f - run));
    if (!*f) break;
    ++f;
    if (*f == '%') {
      w.Write("%", 1);
      ++f;
      continue;
    }
    cvfmt::Spec spec;
    int flags = 0;  // bit per flag, for the string padding rule
    for (;; ++f) {
      const char c = *f;
      if (c == '-') { spec.left = true; flags |= 1; }
      else if (c == '+') { spec.plus = true; flags |= 2; }
      else if (c == '0') { spec.zero = true; flags |= 4; }
      else if (c == ' ') { spec.space = true; flags |= 8; }
      else if (c == '#') { spec.alt = true; flags |= 16; }
      else if (c == ',') { flags |= 32; }  // grouping: accepted, no effect
      else break;
    }
    const bool negative_width = cvfmt::ParseWidth(f, ap, spec);
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        int p = va_arg(*ap, int);
        spec.precision = p < 0 ? 0 : p;
        ++f;
      } else if (*f >= '0' && *f <= '9') {
        spec.precision = cvfmt::ParseCount(f);
      }
    }
    if (*f == 'l') {
      ++f;
      spec.length = 1;
      if (*f == 'l') {
        ++f;
        spec.length = 2;
      }
    }
    const char letter = *f;
    if (!letter || !IsLetterAllowed(letter, spec.length)) return 0;
    ++f;
    spec.conv = letter;
    switch (letter) {
      case 's': {
        const bool pad_after = flags == 1 || negative_width;
        if (spec.length == 0) {
          const char* s = va_arg(*ap, const char*);
          if (!s)
            w.Write("<null>", 6);
          else
            WritePaddedString(w, s, strlen(s), spec.width, pad_after);
        } else {
          const char16_t* s = va_arg(*ap, const char16_t*);
          if (!s) {
            w.Write("<null>", 6);
          } else {
            unsigned char buf[kWideBuffer];
            buf[0] = 0;
            ucs2_2_utf8(s, 0x7FFFFFFF, buf, sizeof buf);
            const char* t = reinterpret_cast<const char*>(buf);
            WritePaddedString(w, t, strnlen(t, sizeof buf), spec.width, pad_after);
          }
        }
        break;
      }
      case 'S':
        if (!WriteCodePoints(w, va_arg(*ap, const unsigned int*))) return 0;
        break;
      case 'b':
        if (va_arg(*ap, int))
          w.Write("true", 4);
        else
          w.Write("false", 5);
        break;
      case 'C': {
        unsigned char buf[8];
        const int n = ucs4_2_utf8(va_arg(*ap, unsigned int), buf);
        char b2[kNumberBuffer];
        cvfmt::Sink out(b2, b2 + kNumberBuffer - 1);
        cvfmt::Spec s;
        s.left = spec.left;
        s.width = spec.width;
        // Padded like 'c', counted in bytes.
        const size_t len = static_cast<size_t>(n > 0 ? n : 0);
        const size_t pad = (s.width > 0 && static_cast<size_t>(s.width) > len) ? s.width - len : 0;
        if (!s.left) out.Fill(' ', pad);
        out.Put(reinterpret_cast<const char*>(buf), len);
        if (s.left) out.Fill(' ', pad);
        w.Write(b2, static_cast<size_t>(out.Count()));
        break;
      }
      default: {
        if (spec.left) spec.zero = false;
        if (letter == 'c') spec.length = 0;
        char buf[kNumberBuffer];
        cvfmt::Sink out(buf, buf + kNumberBuffer - 1);
        cvfmt::FormatDirective(out, spec, ap);
        w.Write(buf, static_cast<size_t>(out.Count()));
        break;
      }
    }
  }
  return w.Produced();
}

}  // namespace

int CvFormatToStreamV(OutputStream* out, const char* fmt, va_list args) {
  va_list ap;
  va_copy(ap, args);
  const int n = StreamFormat(out, fmt, &ap);
  va_end(ap);
  return n;
}

int CvFormatToStream(OutputStream* out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = CvFormatToStreamV(out, fmt, args);
  va_end(args);
  return n;
}

int CvFormatStringV(char* buf, int size, const char* fmt, va_list args) {
  if (!buf || size <= 0) return 0;
  TerminatingTextStream stream(buf, size);
  va_list ap;
  va_copy(ap, args);
  const int n = StreamFormat(&stream, fmt, &ap);
  va_end(ap);
  stream.Close();
  if (n == 0) return 0;
  return n < size ? n : size - 1;
}

int CvFormatString(char* buf, int size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = CvFormatStringV(buf, size, fmt, args);
  va_end(args);
  return n;
}
