// Internal to the common library: the conversion routines the two format engines share. The stream
// engine hands every numeric directive to the plain engine's routines, so both print numbers alike.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace cvfmt {

// One parsed directive.
struct Spec {
  bool left = false;   // '-'
  bool plus = false;   // '+'
  bool zero = false;   // '0'
  bool space = false;  // ' '
  bool alt = false;    // '#'
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  int length = 0;      // 0 none, 1 'l', 2 "ll", 3 'h' or 'L'
  char conv = 0;
};

// Bounded byte sink: keeps what fits before `end` (null: unbounded), counts what it kept.
struct Sink {
  char* p;
  char* end;
  char* begin;

  Sink(char* buf, char* limit) : p(buf), end(limit), begin(buf) {}
  int Count() const { return static_cast<int>(p - begin); }
  size_t Room() const { return end ? static_cast<size_t>(end - p) : SIZE_MAX; }
  void Put(char c) {
    if (!end || p < end) *p++ = c;
  }
  void Put(const char* s, size_t n);
  void Fill(char c, size_t n);
};

// Width and precision syntax both engines read after the flags: a decimal count clamped below 10^9
// (a longer run of digits is read to its end all the same), and a width that may come from the
// arguments through '*'.
int ParseCount(const char*& f);
// Reads the width at `f` into spec.width: '*' takes an int from `ap`, a negative one meaning '-' and
// its magnitude (sets spec.left); digits give it directly; anything else leaves it at -1. Returns
// true when the width came negative.
bool ParseWidth(const char*& f, va_list* ap, Spec& spec);

// d i u o x X p: `value` is the magnitude, `negative` its sign (signed conversions only).
void FormatInteger(Sink& out, const Spec& spec, uint64_t value, bool negative);
// e E f g G, with the library's texts for infinities and NaNs.
void FormatFloat(Sink& out, const Spec& spec, double value);
// Formats one directive of the plain engine whose arguments come from `ap` (c s p n a A and all
// numbers). `written` is the count so far, for 'n'.
void FormatDirective(Sink& out, const Spec& spec, va_list* ap);

// Decimal digits of v into the end of buf[24]; returns the first digit.
char* DecimalDigits(uint64_t v, char* buf_end);

}  // namespace cvfmt
