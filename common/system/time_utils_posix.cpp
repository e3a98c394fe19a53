// Calendar time, time zones, the performance counter and tick conversions.
#include "common/system/time_utils.h"

#include <sys/time.h>

#include "common/file/file_time.h"

namespace {

// Minutes, with the same sign as CvGetTimeZoneBais; 0, meaning UTC, until it is set.
int g_world_server_bias = 0;

// Setting the system clock does not make this count jump, so it suits intervals but says nothing
// about the date.
int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

}  // namespace

uint64_t CvGetCurrentFileTime() { return static_cast<uint64_t>(time(nullptr)); }

bool CvGetLocalTime(uint64_t t, tm* out) {
  time_t v = static_cast<time_t>(t);
  return localtime_r(&v, out) != nullptr;
}

// mktime reads the fields as local time and also normalizes them in the caller's struct; a result
// of -1 becomes 0.
uint64_t CvMakeFileTime(tm* t) {
  time_t v = mktime(t);
  return v == static_cast<time_t>(-1) ? 0 : static_cast<uint64_t>(v);
}

double CvDiffTime(uint64_t a, uint64_t b) {
  // The unsigned difference is read as signed, so an earlier a gives a negative result: 5 and 8
  // give -3.
  return static_cast<double>(static_cast<int64_t>(a - b));
}

uint64_t CvGetSystemTimeAsFileTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  FILETIME ft = CvUnixToFileTime(ts.tv_sec, ts.tv_nsec);
  return CvFileTimeToU64(ft);
}

void CvGetTimeOfDay(int* seconds, int* microseconds) {
  // From the 100-ns system time, whose epoch is 1601-01-01.
  uint64_t ft = CvGetSystemTimeAsFileTime() - kCvFileTimeUnixEpoch;
  if (seconds != nullptr) *seconds = static_cast<int>(ft / 10000000ull);
  // The remainder is in 100-ns units: 12345678 units are 1 second and 234567 microseconds.
  if (microseconds != nullptr) *microseconds = static_cast<int>((ft % 10000000ull) / 10);
}

int CvGetTimeZoneBais() {
  // tm_gmtoff is local - UTC in seconds (daylight saving included when in force); the bias has
  // the opposite sign in minutes.
  time_t now = time(nullptr);
  tm local;
  if (localtime_r(&now, &local) == nullptr) return 0;
  // At UTC+8 tm_gmtoff is 28800, which gives -480.
  return static_cast<int>(-local.tm_gmtoff / 60);
}

void CvSetWorldServerTimeZoneBais(int bias) { g_world_server_bias = bias; }
int CvGetWorldServerTimeZoneBais() { return g_world_server_bias; }

void CvGetWorldLocalTime(uint64_t t, tm* out) {
  // localtime_r will add the local zone's offset, so the shift replaces it with the world
  // server's. With local bias -480 and server bias -540 it is 3600, one hour ahead of local time.
  int64_t shift = static_cast<int64_t>(CvGetTimeZoneBais() - g_world_server_bias) * 60;
  CvGetLocalTime(t + static_cast<uint64_t>(shift), out);
}

uint64_t CvConvertLocalTimeToWorldTime(uint64_t t) {
  // The opposite of the shift in CvGetWorldLocalTime: -3600 for the same biases.
  int64_t shift = static_cast<int64_t>(g_world_server_bias - CvGetTimeZoneBais()) * 60;
  return t + static_cast<uint64_t>(shift);
}

// Moves the value by one range width at most and returns the carry for the next larger unit: 60 in
// 0..59 becomes 0 with carry 1, -1 becomes 59 with carry -1.
int CvVaildTimeElementLimit(int& value, int low, int high) {
  if (value < low) {
    value += high - low + 1;
    return -1;
  }
  if (value > high) {
    value -= high - low + 1;
    return 1;
  }
  return 0;
}

void CvApplyTimeZone(int& hour, int& minute, int& weekday) {
  // Adding this difference turns world server time into local time.
  int d = g_world_server_bias - CvGetTimeZoneBais();
  if (d == 0) return;
  // Quotient and remainder both take the sign of d. With d = -90, 01:10 on weekday 0 becomes
  // minute -20, so 40 with carry -1, then hour -1, so 23, and weekday 6.
  minute += d % 60;
  int hour_carry = CvVaildTimeElementLimit(minute, 0, 59);
  hour += d / 60 + hour_carry;
  int day_carry = CvVaildTimeElementLimit(hour, 0, 23);
  weekday += day_carry;
  CvVaildTimeElementLimit(weekday, 0, 6);
}

bool CvQueryPerformanceCounter(int64_t* count) {
  if (count == nullptr) return false;
  *count = MonotonicNs();
  return true;
}

bool CvQueryPerformanceFrequency(int64_t* frequency) {
  if (frequency == nullptr) return false;
  *frequency = 1000000000ll;
  return true;
}

uint64_t CvGetTickCount64() { return static_cast<uint64_t>(MonotonicNs() / 1000000ll); }

// The integer forms drop the fraction: 19 ticks are 1 microsecond.
uint64_t hpc2usec(uint64_t ticks) { return ticks / 10; }
unsigned hpc2msec(uint64_t ticks) { return static_cast<unsigned>(ticks / 10000); }
unsigned hpc2sec(uint64_t ticks) { return hpc2msec(ticks) / 1000; }
// The floating-point forms read the ticks as signed, so a negative tick difference stays negative.
double hpc2usecd(uint64_t ticks) { return static_cast<double>(static_cast<int64_t>(ticks)) * 1e-7 * 1e6; }
float hpc2usecf(uint64_t ticks) { return static_cast<float>(hpc2usecd(ticks)); }
double hpc2msecd(uint64_t ticks) { return static_cast<double>(static_cast<int64_t>(ticks)) * 1e-7 * 1000.0; }
float hpc2msecf(uint64_t ticks) { return static_cast<float>(hpc2msecd(ticks)); }
double hpc2secd(uint64_t ticks) { return static_cast<double>(static_cast<int64_t>(ticks)) * 1e-7; }
float hpc2secf(uint64_t ticks) { return static_cast<float>(hpc2secd(ticks)); }
