// Calendar time, time zones, tick conversions, file-time conversions and the clock-offset estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "common/file/file_time.h"
#include "common/system/time_keeper.h"
#include "common/system/time_utils.h"

namespace {

// Runs a test body in a fixed time zone and restores the previous one.
class ZoneTest : public ::testing::Test {
 protected:
  // tzset makes the C library reread TZ. localtime_r need not do so itself, so without this call
  // the old zone could stay in force.
  void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
    // The world bias lives outside the fixture, so a value set by one test would otherwise reach
    // the next.
    CvSetWorldServerTimeZoneBais(0);
  }
};

TEST(TickConversions, Conversions) {
  // One tick is 100 ns, and the integer forms truncate: 123456789 ticks are 12345.6789 ms, giving
  // 12345.
  EXPECT_EQ(hpc2msec(123456789ull), 12345u);
  EXPECT_EQ(hpc2sec(123456789ull), 12u);
  EXPECT_EQ(hpc2usec(123456789ull), 12345678ull);
  // The count needs 43 bits but the quotient, 879609302, fits in 32, so the division must come
  // before the narrowing.
  EXPECT_EQ(hpc2msec(0x7FFFFFFFFFFull), static_cast<unsigned>(0x7FFFFFFFFFFull / 10000));
  EXPECT_DOUBLE_EQ(hpc2secd(25000000ull), 2.5);
  EXPECT_NEAR(hpc2msecd(12345ull), 1.2345, 1e-12);
  EXPECT_NEAR(hpc2usecd(15ull), 1.5, 1e-12);
  EXPECT_FLOAT_EQ(hpc2secf(10000000ull), 1.0f);
  EXPECT_FLOAT_EQ(hpc2msecf(10000ull), 1.0f);
  EXPECT_FLOAT_EQ(hpc2usecf(10ull), 1.0f);
  EXPECT_LT(hpc2secd(static_cast<uint64_t>(-10000000ll)), 0.0) << "taken as a signed count";
}

TEST(TickConversions, PerformanceCounterAndTickCount) {
  int64_t f = 0, a = 0, b = 0;
  ASSERT_TRUE(CvQueryPerformanceFrequency(&f));
  // At this frequency one count is a nanosecond, a hundred times finer than the ticks hpc2sec
  // takes, so counter values cannot be passed to it unscaled.
  EXPECT_EQ(f, 1000000000ll);
  ASSERT_TRUE(CvQueryPerformanceCounter(&a));
  ASSERT_TRUE(CvQueryPerformanceCounter(&b));
  EXPECT_GE(b, a);
  EXPECT_GT(CvGetTickCount64(), 0u);
}

TEST(FileTimeConversions, ConversionsRoundTrip) {
  // File times count 100 ns steps from 1601, which lies 11644473600 s before 1970. Each ns here is
  // a multiple of 100, so the way back is exact.
  struct Case {
    int64_t seconds;
    long ns;
    uint64_t file_time;
  } cases[] = {
      {0, 0, 116444736000000000ull},
      {1, 100, 116444736010000001ull},
      {-11644473600ll, 0, 0ull},
      {1700000000, 999999900, 133444736009999999ull},
  };
  for (const Case& c : cases) {
    FILETIME ft = CvUnixToFileTime(c.seconds, c.ns);
    EXPECT_EQ(CvFileTimeToU64(ft), c.file_time) << c.seconds;
    int64_t s;
    long ns;
    CvFileTimeToUnix(ft, &s, &ns);
    EXPECT_EQ(s, c.seconds);
    EXPECT_EQ(ns, c.ns);
    FILETIME back = CvU64ToFileTime(c.file_time);
    EXPECT_EQ(back.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(back.dwHighDateTime, ft.dwHighDateTime);
  }
  // 0 is also the proper count for the start of 1601, as in the third case, so the result alone
  // does not tell the two apart.
  EXPECT_EQ(CvFileTimeToU64(CvUnixToFileTime(-11644473601ll, 0)), 0u) << "before 1601";
  // Times a file system can hold but the count cannot: no overflow, 0 as for times before 1601.
  const int64_t last = INT64_MAX / 10000000ll - 11644473600ll - 1;
  // Counted from 1601, last is second 922337203684. The next one is refused whole: its start still
  // fits in an int64_t, but adding 9999999 ticks would pass INT64_MAX.
  EXPECT_GT(CvFileTimeToU64(CvUnixToFileTime(last, 0)), 0u);
  for (int64_t late : {last + 1, INT64_MAX / 1000, INT64_MAX})
    EXPECT_EQ(CvFileTimeToU64(CvUnixToFileTime(late, 0)), 0u) << late;
}

TEST(CalendarTime, NowAndTimeOfDay) {
  uint64_t now = CvGetCurrentFileTime();
  // The value is in Unix seconds. It must be read before time(), because the subtraction is
  // unsigned and a negative difference would wrap to a huge number.
  EXPECT_LE(static_cast<uint64_t>(time(nullptr)) - now, 1u);
  int s = 0, us = -1;
  CvGetTimeOfDay(&s, &us);
  EXPECT_LE(std::llabs(static_cast<long long>(s) - static_cast<long long>(time(nullptr))), 1);
  EXPECT_GE(us, 0);
  EXPECT_LT(us, 1000000);
  uint64_t ft = CvGetSystemTimeAsFileTime();
  EXPECT_NEAR(static_cast<double>((ft - kCvFileTimeUnixEpoch) / 10000000ull), static_cast<double>(time(nullptr)), 1.0);
  EXPECT_DOUBLE_EQ(CvDiffTime(100, 40), 60.0);
  EXPECT_DOUBLE_EQ(CvDiffTime(40, 100), -60.0);
}

TEST_F(ZoneTest, LocalTimeMakeTimeAndBias) {
  // POSIX zone strings count west as positive, so JST-9 is UTC+9. The bias has the same sign, in
  // minutes: -9 * 60 = -540.
  UseZone("JST-9");
  EXPECT_EQ(CvGetTimeZoneBais(), -540);
  tm t{};
  ASSERT_TRUE(CvGetLocalTime(0, &t));
  EXPECT_EQ(t.tm_hour, 9);
  // CvMakeFileTime reads the fields as local time, so 09:00 in this zone leads back to 0.
  EXPECT_EQ(CvMakeFileTime(&t), 0u);
  UseZone("EST5EDT,M3.2.0,M11.1.0");
  // The bias follows daylight saving when it is in force.
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  EXPECT_EQ(CvGetTimeZoneBais(), local.tm_isdst > 0 ? 240 : 300);
  UseZone("UTC0");
  EXPECT_EQ(CvGetTimeZoneBais(), 0);
}

TEST_F(ZoneTest, WorldServerTimeConversions) {
  UseZone("UTC0");
  CvSetWorldServerTimeZoneBais(-540);  // the world server runs on UTC+9
  EXPECT_EQ(CvGetWorldServerTimeZoneBais(), -540);
  // Here the bias is added, 100000 - 32400 = 67600, while CvGetWorldLocalTime below moves the
  // other way, from 00:00 to 09:00.
  EXPECT_EQ(CvConvertLocalTimeToWorldTime(100000), 100000u - 540u * 60u);
  tm t{};
  CvGetWorldLocalTime(0, &t);
  EXPECT_EQ(t.tm_hour, 9);
}

// d is the world bias less the local one, here 0, and is added to the time in minutes. With d =
// -90, 00:30 on weekday 0 becomes 23:00 on weekday 6.
TEST_F(ZoneTest, ApplyTimeZoneCarriesMinutesHoursAndDays) {
  UseZone("UTC0");
  struct Case {
    int world_bias;
    int hour, minute, weekday;
    int out_hour, out_minute, out_weekday;
  } cases[] = {
      {-90, 0, 30, 0, 23, 0, 6},   // d = -90
      {90, 23, 45, 6, 1, 15, 0},   // d = +90
      {0, 12, 0, 3, 12, 0, 3},     // equal biases: no change
      {-540, 3, 0, 2, 18, 0, 1},   // d = -540
      {30, 10, 40, 4, 11, 10, 4},  // d = +30
  };
  for (const Case& c : cases) {
    CvSetWorldServerTimeZoneBais(c.world_bias);
    int h = c.hour, m = c.minute, w = c.weekday;
    CvApplyTimeZone(h, m, w);
    EXPECT_EQ(h, c.out_hour) << c.world_bias;
    EXPECT_EQ(m, c.out_minute) << c.world_bias;
    EXPECT_EQ(w, c.out_weekday) << c.world_bias;
  }
}

// A value outside the range is wrapped by one span, high - low + 1, and the result is the carry
// for the next larger unit: 61 becomes 61 - 60 = 1 with carry 1.
TEST(TimeLimits, ValidTimeElementLimit) {
  struct Case {
    int value, low, high, out_value, result;
  } cases[] = {{61, 0, 59, 1, 1}, {-1, 0, 59, 59, -1}, {30, 0, 59, 30, 0}, {24, 0, 23, 0, 1}, {-1, 0, 6, 6, -1}};
  for (const Case& c : cases) {
    int v = c.value;
    EXPECT_EQ(CvVaildTimeElementLimit(v, c.low, c.high), c.result) << c.value;
    EXPECT_EQ(v, c.out_value) << c.value;
  }
}

TEST(TimeKeeperTest, FirstSampleSetsBaseAndMean) {
  TimeKeeper k;
  EXPECT_EQ(k.FirstRemoteTime(), 0u);
  k.AddSample(1000, 5000, 1100, 1);
  EXPECT_EQ(k.FirstRemoteTime(), 5000u);
  // The offset is first remote time + receive time - remote time - half the delay: 5000 + 1100 -
  // 5000 - 50 = 1050. Remote time is then local + 5000 - 1050, so 2050 gives 6000.
  EXPECT_EQ(k.GetMeanDiff(), 1050);
  EXPECT_EQ(k.GetRemoteTime(2050), 6000u);
  EXPECT_EQ(k.GetLocalTime(6000), 2050u);
}

TEST(TimeKeeperTest, OutlyingReplyDelaysAreLeftOut) {
  TimeKeeper k;
  k.AddSample(1000, 5000, 1100, 1);  // delay 100, offset 1050 (x5)
  // Remote clock steady: local = remote - 3950. A slow reply (delay 900) would skew the estimate.
  k.AddSample(2000, 6000, 2100, 1);  // offset 5000 + 2100 - 6000 - 50 = 1050
  k.AddSample(3000, 7000, 3900, 1);  // delay 900: offset 5000 + 3900 - 7000 - 450 = 1450
  // A plain mean of the three offsets would be 1183.
  EXPECT_EQ(k.GetMeanDiff(), 1050) << "the slow reply's sample lies far from the median delay";
  // A new epoch starts a new series.
  k.AddSample(100, 200, 120, 2);
  EXPECT_EQ(k.FirstRemoteTime(), 200u);
  // Only the new series counts: 200 + 120 - 200 - 10 = 110.
  EXPECT_EQ(k.GetMeanDiff(), 110);
  // The next sample repeats epoch 2, so it is Init, not an epoch change, that makes 900 the new
  // base.
  k.Init();
  k.AddSample(100, 900, 140, 2);
  EXPECT_EQ(k.FirstRemoteTime(), 900u);
  EXPECT_EQ(k.GetMeanDiff(), 120);
}

}  // namespace
