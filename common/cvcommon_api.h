// Export marker of the common library (libcvcommon.so).
//
// Everything is built with hidden visibility; only what carries CVCOMMON_API is part of the
// library's interface. C functions are also declared extern "C" so their names stay plain.
#pragma once

#define CVCOMMON_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define CVCOMMON_C_API extern "C" CVCOMMON_API
#else
#define CVCOMMON_C_API CVCOMMON_API
#endif
