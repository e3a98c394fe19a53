// Conversions between file times and seconds since 1970.
#include "common/file/file_time.h"

FILETIME CvUnixToFileTime(int64_t seconds, long nanoseconds) {
  // 11644473600 seconds lie between 1601 and 1970.
  // Checked before multiplying: a time past the 63-bit range of units (as a file system may hold)
  // would overflow.
  constexpr int64_t kLastSecond = INT64_MAX / 10000000ll - 11644473600ll - 1;
  if (seconds < -11644473600ll || seconds > kLastSecond) return CvU64ToFileTime(0);
  int64_t units = (seconds + 11644473600ll) * 10000000ll + nanoseconds / 100;
  if (units < 0) return CvU64ToFileTime(0);
  return CvU64ToFileTime(static_cast<uint64_t>(units));
}

void CvFileTimeToUnix(const FILETIME& ft, int64_t* seconds, long* nanoseconds) {
  uint64_t v = CvFileTimeToU64(ft);
  int64_t s = static_cast<int64_t>(v / 10000000ull) - 11644473600ll;
  long ns = static_cast<long>(v % 10000000ull) * 100;
  if (seconds != nullptr) *seconds = s;
  if (nanoseconds != nullptr) *nanoseconds = ns;
}
