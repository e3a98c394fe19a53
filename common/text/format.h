// The library's own format engines.
//
// CvFormatString / CvFormatStringV: the formatting front end of the whole system (log lines,
// messages, paths, configuration values). Directives: flags - + 0 space # , ; width and precision
// (digits or *); length l or ll only ('l' stays 32-bit, "ll" is 64-bit); conversions d i u o x X
// c p (pointer-sized) e f g E G, s (UTF-8), ls (UTF-16), S (code points), C (a code point), b
// ("true"/"false"). A directive outside these stops the engine and the result is 0.
//
// cv_vsnprintf / cv_vsprintf / cv_sprintf: the plain C-style engine. Floating point rounds half up
// on the exact value, exponents have at least three digits ("1.500000e+002"), infinities and NaNs
// print "1.#INF00" / "1.#NAN00"; %a / %la print IPv4 / hardware addresses; unknown directives are
// written back as text.
//
// The directives differ from C's, so no format(printf) checking attributes are used.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "common/cvcommon_api.h"

class OutputStream;

// Formats into `buf` of `size` bytes; returns the full length when below size, else size-1; `buf`
// is always terminated when size > 0. On a bad directive returns 0, `buf` holding the text before it.
CVCOMMON_API int CvFormatStringV(char* buf, int size, const char* fmt, va_list args);
CVCOMMON_API int CvFormatString(char* buf, int size, const char* fmt, ...);

// The stream engine itself: formats into any output stream; returns the bytes produced (literal
// runs, padded strings and formatted numbers), 0 on a bad directive.
CVCOMMON_API int CvFormatToStreamV(OutputStream* out, const char* fmt, va_list args);
CVCOMMON_API int CvFormatToStream(OutputStream* out, const char* fmt, ...);

// Plain engine: at most size-1 bytes and a terminator (size 0 writes nothing); returns the bytes
// written, so a cut output returns size-1.
CVCOMMON_API int cv_vsnprintf(char* buf, int size, const char* fmt, va_list args);
CVCOMMON_API int cv_snprintf(char* buf, int size, const char* fmt, ...);
// Unbounded forms: the caller guarantees room.
CVCOMMON_API int cv_vsprintf(char* buf, const char* fmt, va_list args);
CVCOMMON_API int cv_sprintf(char* buf, const char* fmt, ...);
