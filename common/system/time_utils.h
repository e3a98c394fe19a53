// Calendar time, time zones, the performance counter and the conversion of 100-ns tick counts.
//
// Library time ("file time" in the names) is seconds since 1970-01-01 UTC as uint64. Time-zone
// biases are minutes with the Windows sign (UTC = local time + bias); the local bias comes from
// tm_gmtoff. The performance counter runs on CLOCK_MONOTONIC in nanoseconds.
#pragma once

#include <cstdint>
#include <ctime>

#include "common/cvcommon_api.h"

CVCOMMON_API uint64_t CvGetCurrentFileTime();
CVCOMMON_API bool CvGetLocalTime(uint64_t t, tm* out);
CVCOMMON_API uint64_t CvMakeFileTime(tm* t);
CVCOMMON_API double CvDiffTime(uint64_t a, uint64_t b);
CVCOMMON_API void CvGetTimeOfDay(int* seconds, int* microseconds);
// The system time as 100-ns units since 1601 (a FILETIME value).
CVCOMMON_API uint64_t CvGetSystemTimeAsFileTime();

CVCOMMON_API int CvGetTimeZoneBais();
CVCOMMON_API void CvSetWorldServerTimeZoneBais(int bias);
CVCOMMON_API int CvGetWorldServerTimeZoneBais();
CVCOMMON_API void CvGetWorldLocalTime(uint64_t t, tm* out);
CVCOMMON_API uint64_t CvConvertLocalTimeToWorldTime(uint64_t t);
CVCOMMON_API void CvApplyTimeZone(int& hour, int& minute, int& weekday);
CVCOMMON_API int CvVaildTimeElementLimit(int& value, int low, int high);

// Performance counter.
CVCOMMON_API bool CvQueryPerformanceCounter(int64_t* count);
CVCOMMON_API bool CvQueryPerformanceFrequency(int64_t* frequency);
// Milliseconds since start-up (a 64-bit tick count).
CVCOMMON_API uint64_t CvGetTickCount64();

// Tick conversions: the argument counts 100-ns ticks.
CVCOMMON_API uint64_t hpc2usec(uint64_t ticks);
CVCOMMON_API unsigned hpc2msec(uint64_t ticks);
CVCOMMON_API unsigned hpc2sec(uint64_t ticks);
CVCOMMON_API double hpc2usecd(uint64_t ticks);
CVCOMMON_API float hpc2usecf(uint64_t ticks);
CVCOMMON_API double hpc2msecd(uint64_t ticks);
CVCOMMON_API float hpc2msecf(uint64_t ticks);
CVCOMMON_API double hpc2secd(uint64_t ticks);
CVCOMMON_API float hpc2secf(uint64_t ticks);
