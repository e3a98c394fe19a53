// CvStrFTime: the library's own strftime, independent of the C runtime's locale.
#include "common/text/time_format.h"

#include <cstring>
#include <ctime>

#include "common/text/format_internal.h"

namespace {

// English names are fixed here, so the result never depends on the locale. The tm fields index
// these tables directly; Convert checks the range first and prints "?" for a day or month outside
// it.
const char* const kDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kDaysShort[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};

class Out {
 public:
  Out(char* buf, unsigned size) : buf_(buf), size_(size) {}
  void Put(char c) {
    // The last byte is held back for Terminate: size 4 takes three characters and the fourth sets
    // full_. len_ then stops moving, so full_ stays true and later characters are dropped too.
    if (len_ + 1 < size_)
      buf_[len_++] = c;
    else
      full_ = true;
  }
  void Put(const char* s) {
    while (*s) Put(*s++);
  }
  // Decimal with a minimum width, padded with `pad` ('0' or ' ').
  void Number(long long v, int width, char pad) {
    // 24 bytes are enough for the 20 digits of the largest 64-bit value; the digits are built
    // backwards from `end`.
    char tmp[24];
    char* const end = tmp + sizeof tmp;
    const bool neg = v < 0;
    // Negating as unsigned keeps the lowest long long, which has no positive counterpart, from
    // overflowing.
    char* p = cvfmt::DecimalDigits(neg ? 0 - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v), end);
    int n = static_cast<int>(end - p) + (neg ? 1 : 0);
    // Spaces go before the sign and zeros after it: -5 at width 4 gives "  -5" or "-005".
    if (pad == ' ')
      for (; n < width; ++n) Put(' ');
    if (neg) Put('-');
    if (pad == '0')
      for (; n < width; ++n) Put('0');
    while (p < end) Put(*p++);
  }
  bool Full() const { return full_; }
  unsigned Length() const { return len_; }
  void Terminate() {
    if (size_) buf_[len_] = 0;
  }

 private:
  char* buf_;
  unsigned size_;
  unsigned len_ = 0;
  bool full_ = false;
};


// Weeks (52 or 53) of an ISO 8601 week-based year.
int IsoWeeksInYear(long long y) {
  // p(y) is the weekday of 31 December, Sunday being 0. A year has 53 weeks when it ends on a
  // Thursday (4) or when the year before ended on a Wednesday (3), so that it starts on a
  // Thursday. For 2020: 2020 + 505 - 20 + 5 = 2510, and 2510 % 7 = 4, hence 53.
  auto p = [](long long year) {
    long long v = (year + year / 4 - year / 100 + year / 400) % 7;
    return v < 0 ? v + 7 : v;
  };
  return (p(y) == 4 || p(y - 1) == 3) ? 53 : 52;
}

// ISO week-based year and week number of a broken-down date.
void IsoWeek(const tm* t, long long* year, int* week) {
  long long y = static_cast<long long>(t->tm_year) + 1900;
  const int iso_wday = (t->tm_wday + 6) % 7 + 1;  // Monday 1 .. Sunday 7
  // Friday 1 January 2021 gives (0 + 1 - 5 + 10) / 7 = 0, so the date belongs to week 53 of 2020.
  // Tuesday 31 December 2024 gives (365 + 1 - 2 + 10) / 7 = 53, but 2024 has 52 weeks, so it is
  // week 1 of 2025.
  int w = (t->tm_yday + 1 - iso_wday + 10) / 7;
  if (w < 1) {
    --y;
    w = IsoWeeksInYear(y);
  } else if (w > IsoWeeksInYear(y)) {
    ++y;
    w = 1;
  }
  *year = y;
  *week = w;
}

void Format(Out& out, const char* fmt, const tm* t, int depth);

// Handles one conversion letter. Composite letters call Format again with a fixed pattern and
// depth + 1, writing into the same Out, so the size limit covers the nested text as well.
void Convert(Out& out, char c, const tm* t, int depth) {
  const int hour12 = t->tm_hour % 12 == 0 ? 12 : t->tm_hour % 12;
  const long long year = static_cast<long long>(t->tm_year) + 1900;
  switch (c) {
    case 'a': out.Put(t->tm_wday >= 0 && t->tm_wday < 7 ? kDaysShort[t->tm_wday] : "?"); break;
    case 'A': out.Put(t->tm_wday >= 0 && t->tm_wday < 7 ? kDays[t->tm_wday] : "?"); break;
    case 'b':
    case 'h':
    case 'B': out.Put(t->tm_mon >= 0 && t->tm_mon < 12 ? kMonths[t->tm_mon] : "?"); break;
    case 'd': out.Number(t->tm_mday, 2, '0'); break;
    case 'e': out.Number(t->tm_mday, 2, ' '); break;
    case 'H': out.Number(t->tm_hour, 2, '0'); break;
    case 'k': out.Number(t->tm_hour, 2, ' '); break;
    case 'I': out.Number(hour12, 2, '0'); break;
    case 'l': out.Number(hour12, 2, ' '); break;
    case 'M': out.Number(t->tm_min, 2, '0'); break;
    case 'S': out.Number(t->tm_sec, 2, '0'); break;
    case 'm': out.Number(t->tm_mon + 1, 2, '0'); break;
    case 'j': out.Number(t->tm_yday + 1, 3, '0'); break;
    // The second modulo keeps the two digits positive for years below zero.
    case 'y': out.Number(((year % 100) + 100) % 100, 2, '0'); break;
    case 'Y': out.Number(year, 4, '0'); break;
    case 'C': out.Number(year / 100, 2, '0'); break;
    case 'u': out.Number(t->tm_wday == 0 ? 7 : t->tm_wday, 1, '0'); break;
    case 'w': out.Number(t->tm_wday, 1, '0'); break;
    // Counts Sunday-first weeks; days before the first Sunday are week 00. With 1 January on a
    // Friday, that day gives (0 - 5 + 7) / 7 = 0 and Sunday the 3rd gives (2 - 0 + 7) / 7 = 1. %W
    // does the same after shifting Monday to 0.
    case 'U': out.Number((t->tm_yday - t->tm_wday + 7) / 7, 2, '0'); break;
    case 'W': out.Number((t->tm_yday - (t->tm_wday + 6) % 7 + 7) / 7, 2, '0'); break;
    case 'G':
    case 'g':
    case 'V': {
      long long iso_year;
      int week;
      IsoWeek(t, &iso_year, &week);
      if (c == 'G')
        out.Number(iso_year, 4, '0');
      else if (c == 'g')
        out.Number(((iso_year % 100) + 100) % 100, 2, '0');
      else
        out.Number(week, 2, '0');
      break;
    }
    case 'c': Format(out, "%a %b %e %H:%M:%S %Y", t, depth + 1); break;
    case 'D':
    case 'x': Format(out, "%m/%d/%y", t, depth + 1); break;
    case 'F': Format(out, "%Y-%m-%d", t, depth + 1); break;
    case 'R': Format(out, "%H:%M", t, depth + 1); break;
    case 'T':
    case 'X': Format(out, "%H:%M:%S", t, depth + 1); break;
    case 'r': Format(out, "%I:%M:%S %p", t, depth + 1); break;
    case 'v': Format(out, "%e-%b-%Y", t, depth + 1); break;
    case '+': Format(out, "%a, %d %b %Y %H:%M:%S %z", t, depth + 1); break;
    case 'p': out.Put(t->tm_hour < 12 ? "am" : "pm"); break;
    case 'n': out.Put('\n'); break;
    case 't': out.Put('\t'); break;
    case 's': {
      // mktime normalises the tm it is given, so it works on a copy and the caller's value stays
      // as it was.
      tm copy = *t;
      const long long secs = static_cast<long long>(mktime(&copy));
      out.Number(static_cast<long long>(static_cast<unsigned>(secs)), 1, '0');
      break;
    }
    case 'z':
    case 'Z': {
      tzset();
      // `timezone` counts seconds west of UTC, hence the sign change. -19800 becomes 19800 east
      // and prints "+05:30".
      const long east = -timezone;  // standard time, without daylight saving
      const long a = east < 0 ? -east : east;
      out.Put(east < 0 ? '-' : '+');
      out.Number(a / 3600, 2, '0');
      out.Put(':');
      out.Number((a % 3600) / 60, 2, '0');
      break;
    }
    // Covers "%%" as well as unknown letters, which come out without their percent sign.
    default: out.Put(c); break;
  }
}

void Format(Out& out, const char* fmt, const tm* t, int depth) {
  for (const char* f = fmt; *f && !out.Full(); ++f) {
    if (*f != '%') {
      out.Put(*f);
      continue;
    }
    // A lone '%' at the end of the pattern is dropped; leaving here also keeps the loop from
    // stepping past the terminator.
    if (!*++f) break;
    // Limits recursion. The composite patterns use only plain letters, so they reach depth 1 and
    // no further.
    if (depth > 2) continue;
    Convert(out, *f, t, depth);
  }
}

}  // namespace

// Bad arguments return 0 without touching `buf`. A 0 can also mean that the text did not fit or
// that the pattern produced nothing.
unsigned CvStrFTime(char* buf, unsigned size, const char* fmt, const tm* t) {
  if (!buf || size == 0 || !t) return 0;
  Out out(buf, size);
  Format(out, fmt ? fmt : "%c", t, 0);
  out.Terminate();
  return out.Full() ? 0 : out.Length();
}
