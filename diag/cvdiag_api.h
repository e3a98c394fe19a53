// Export marker of the diagnostics library (libcvdiag.so).
//
// Everything is built with hidden visibility; only what carries CVDIAG_API is part of the
// library's interface. The library's functions are C functions so their names stay plain for the
// modules that import them (the common library's lock priorities, the memory tracker's callers).
#pragma once

#define CVDIAG_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define CVDIAG_C_API extern "C" CVDIAG_API
#else
#define CVDIAG_C_API CVDIAG_API
#endif
