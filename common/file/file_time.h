// File times: the 64-bit count of 100-nanosecond units since 1601-01-01 UTC, split in two halves
// as the find record and the file-time functions carry it. Conversions to and from seconds and
// nanoseconds since 1970 live here so that every module converts the same way.
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"

struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

// 100-ns units between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kCvFileTimeUnixEpoch = 116444736000000000ull;

inline uint64_t CvFileTimeToU64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME CvU64ToFileTime(uint64_t v) {
  return FILETIME{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

// Seconds and nanoseconds since 1970 (as struct timespec holds them) to a file time and back.
// Times before 1601, and times too late for the 63-bit count, become 0.
CVCOMMON_API FILETIME CvUnixToFileTime(int64_t seconds, long nanoseconds);
CVCOMMON_API void CvFileTimeToUnix(const FILETIME& ft, int64_t* seconds, long* nanoseconds);

// The times of the file open at descriptor `fd`; null pointers are skipped. The creation time is
// the birth time where the file system records one, else the last write. False when the
// descriptor cannot be queried.
CVCOMMON_API bool CvGetDescriptorTimes(int fd, FILETIME* created, FILETIME* accessed, FILETIME* written);
// Sets the last-access and last-write times of the file open at `fd`; a null time is left as it
// is. (A creation time cannot be set on this platform.)
CVCOMMON_API bool CvSetDescriptorTimes(int fd, const FILETIME* accessed, const FILETIME* written);
