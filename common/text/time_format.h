// strftime of the common library, used for file times and the time stamp of log lines.
//
// Locale-independent: English day names, full month names for %b/%h/%B, "am"/"pm" for %p, %z/%Z
// as the process's standard time-zone offset "+09:00". Also composites %c %D %x %F %R %T %X %r %v %+
// and the ISO 8601 week-based %G %g %V.
#pragma once

#include <ctime>

#include "common/cvcommon_api.h"

// Null `fmt` means "%c". Returns the length written (terminator not counted). When the output does
// not fit in size-1 bytes the result is 0 and `buf` holds the text cut to size-1 bytes, terminated.
CVCOMMON_API unsigned CvStrFTime(char* buf, unsigned size, const char* fmt, const tm* t);
