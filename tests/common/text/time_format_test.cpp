// CvStrFTime against glibc strftime for every day of a few years, and the texts where the two
// differ on purpose (full month names, lower-case am/pm, "+09:00" zones).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/text/time_format.h"

namespace {

// Also checks on each call that the returned count equals the text length. That holds only while
// the output fits, so texts cut short are tested with their own buffer.
std::string Cv(const char* fmt, const tm& t) {
  char buf[256];
  const unsigned n = CvStrFTime(buf, sizeof buf, fmt, &t);
  EXPECT_EQ(n, strlen(buf)) << fmt;
  return buf;
}

std::string Glibc(const char* fmt, const tm& t) {
  char buf[256];
  strftime(buf, sizeof buf, fmt, &t);
  return buf;
}

// Takes a full year and a month from 1. The trip through timegm and gmtime_r fills tm_wday and
// tm_yday, which many formats need, and neither call depends on TZ.
tm Make(int year, int mon, int mday, int hour, int min, int sec) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = mday;
  t.tm_hour = 12;
  time_t secs = timegm(&t);
  gmtime_r(&secs, &t);
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  // gmtime_r sets tm_isdst to 0, so this must come after it. -1 means unknown.
  t.tm_isdst = -1;
  return t;
}

// Sets TZ for the lifetime of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // The value is copied because the pointer from getenv may not survive the setenv below.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // The C library reads TZ again only on such a call, so each change of the variable is followed
    // by one, in the destructor too.
    tzset();
  }
  ~ScopedTz() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Tells an unset variable from an empty one, so that the destructor removes the first and
  // restores the second.
  bool had_;
  std::string old_;
};

}  // namespace

TEST(StrFTime, AgreesWithGlibcEveryDay) {
  ScopedTz tz("UTC0");
  const char* const same[] = {"%a", "%A", "%d", "%e", "%H", "%I", "%k", "%l", "%M", "%S", "%m", "%j", "%y",
                              "%Y", "%C", "%u", "%w", "%U", "%W", "%G", "%g", "%V", "%D", "%F", "%R", "%T",
                              "%x", "%X", "%n%t%%", "%s", "[%Y/%j %a]"};
  int days = 0;
  for (int year : {1999, 2000, 2004, 2020, 2021, 2024, 2027, 2100}) {
    tm t = Make(year, 1, 1, 0, 0, 0);
    while (t.tm_year == year - 1900) {
      const int yday = t.tm_yday;
      // The time varies with the day so that the clock formats are exercised too: day 100 gives
      // 04:40:40.
      t.tm_hour = yday % 24;
      t.tm_min = (yday * 7) % 60;
      t.tm_sec = (yday * 13) % 60;
      for (const char* fmt : same) ASSERT_EQ(Cv(fmt, t), Glibc(fmt, t)) << fmt << " " << year << "/" << yday;
      ++days;
      tm next = Make(year, 1, 1, 0, 0, 0);
      // The day may run past the end of January and timegm carries it over: on February 1 tm_yday
      // is 31, and January 33 becomes February 2. After December 31 the year changes and the loop
      // ends.
      next.tm_mday += yday + 1;
      next.tm_hour = 12;
      time_t secs = timegm(&next);
      gmtime_r(&secs, &t);
    }
  }
  EXPECT_EQ(days, 365 * 4 + 366 * 4);  // 2000, 2004, 2020 and 2024 are leap years
}

TEST(StrFTime, LibraryTexts) {
  ScopedTz tz("UTC0");
  tm t = Make(2024, 3, 5, 7, 8, 9);
  EXPECT_EQ(Cv("%Y-%m-%d %H:%M:%S", t), "2024-03-05 07:08:09");
  EXPECT_EQ(Cv("%b|%h|%B", t), "March|March|March");
  EXPECT_EQ(Cv("%p %r", t), "am 07:08:09 am");
  EXPECT_EQ(Cv("%c", t), "Tue March  5 07:08:09 2024");
  EXPECT_EQ(Cv("%v", t), " 5-March-2024");
  // A null format gives the same text as "%c".
  EXPECT_EQ(Cv(nullptr, t), "Tue March  5 07:08:09 2024");
  // An unknown letter is printed without its percent sign.
  EXPECT_EQ(Cv("%q%%", t), "q%");
  // Hour 0 and hour 12 both print as 12, and only am or pm separates them.
  tm half = Make(2024, 3, 5, 0, 30, 0);
  EXPECT_EQ(Cv("%I %p", half), "12 am");
  half.tm_hour = 12;
  EXPECT_EQ(Cv("%I %l %p", half), "12 12 pm");
  // ISO weeks belong to the year that holds their Thursday: Friday 2021-01-01 falls in week 53 of
  // 2020, and Monday 2024-12-30 in week 1 of 2025.
  EXPECT_EQ(Cv("%V %G %g", Make(2021, 1, 1, 0, 0, 0)), "53 2020 20");
  EXPECT_EQ(Cv("%V %G", Make(2024, 12, 30, 0, 0, 0)), "01 2025");
  tm odd = t;
  // Months run from 0 to 11 and weekdays from 0 to 6, so both values lie outside the name tables
  // and print as "?".
  odd.tm_mon = 12;
  odd.tm_wday = 9;
  EXPECT_EQ(Cv("%b %a %A", odd), "? ? ?");
}

TEST(StrFTime, ZoneOffsets) {
  const tm t = Make(2024, 7, 1, 10, 0, 0);
  {
    // The sign in a TZ string is the reverse of the printed one: JST-9 lies east of Greenwich and
    // gives +09:00. "%Z" prints the offset as well, not the name.
    ScopedTz tz("JST-9");
    EXPECT_EQ(Cv("%z|%Z", t), "+09:00|+09:00");
  }
  {
    ScopedTz tz("EST5EDT");  // standard time only, also in July
    EXPECT_EQ(Cv("%z", t), "-05:00");
    EXPECT_EQ(Cv("%+", t), "Mon, 01 July 2024 10:00:00 -05:00");
  }
  {
    ScopedTz tz("IST-5:30");
    EXPECT_EQ(Cv("%z", t), "+05:30");
  }
}

TEST(StrFTime, BufferTooSmall) {
  const tm t = Make(2024, 3, 5, 7, 8, 9);
  char buf[16];
  memset(buf, 'Z', sizeof buf);
  // "2024-03-05" is 10 bytes: a buffer of exactly 10 gives 0 and a terminated, cut text.
  EXPECT_EQ(CvStrFTime(buf, 10, "%Y-%m-%d", &t), 0u);
  EXPECT_STREQ(buf, "2024-03-0");
  EXPECT_EQ(buf[10], 'Z');
  // One byte more makes room for the terminator, and the count leaves it out.
  EXPECT_EQ(CvStrFTime(buf, 11, "%Y-%m-%d", &t), 10u);
  EXPECT_STREQ(buf, "2024-03-05");
  // Size 0 writes nothing, so the '2' of the previous text remains.
  EXPECT_EQ(CvStrFTime(buf, 0, "%Y", &t), 0u);
  EXPECT_EQ(buf[0], '2');
}
