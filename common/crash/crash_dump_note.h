// The crash dump's own note, written by the crash handler and read by the crash reporter.
//
// The dump is an ELF core file; beside the usual notes of a core (registers, signal, auxiliary
// vector, mapped files, program name) it carries one note named "CVCRASH" whose contents are
// records {uint32 key, uint32 size, size bytes, padding to 4}: what the crash text needs that a
// core does not hold.
#pragma once

#include <cstdint>

inline constexpr char kCvCrashNoteName[] = "CVCRASH";
inline constexpr uint32_t kCvCrashNoteType = 0x43560001u;

enum CvCrashNoteKey : uint32_t {
  CV_CRASH_NOTE_TIME = 1,              // uint64 seconds since 1970
  CV_CRASH_NOTE_PROGRAM_NAME = 2,      // the program's file name
  CV_CRASH_NOTE_PROGRAM_PATH = 3,      // the program's file
  CV_CRASH_NOTE_STATUS = 4,            // the text of /proc/self/status
  CV_CRASH_NOTE_UI_LAST_CALL = 5,      // the diagnostic texts
  CV_CRASH_NOTE_UI_REMOVED_WIDGET = 6,
  CV_CRASH_NOTE_LAST_BUILD_LIGHT = 7,
  CV_CRASH_NOTE_FAULT = 8,             // CvCrashNoteFault
  CV_CRASH_NOTE_CRASH_NAME = 9,        // the crash name (lower-cased log base name)
};

struct CvCrashNoteFault {
  uint64_t error_code;     // the page-fault error code
  uint64_t trap_number;
  uint64_t fault_address;  // si_addr
  uint32_t cs;
  uint32_t stack_overflow;  // 1 when the fault hit the stack's guard area
  int32_t signal;
  int32_t si_code;
  int32_t tid;              // the crashed thread
  int32_t pid;
};
