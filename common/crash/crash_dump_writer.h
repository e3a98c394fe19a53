// Writes the crash dump: an ELF core file of the crashed process as far as a report needs it.
// Async-signal-safe; every buffer is made beforehand (CvCrashDumpBuffers::Make at installation).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "common/crash/crash_dump_note.h"

struct CvCrashMapping {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  char perms[5];
  const char* path;  // into the maps text; empty for anonymous memory
  size_t path_size;
};

struct CvCrashSegment {
  uint64_t start;  // page-aligned, as readers of cores expect
  uint64_t size;
  uint64_t skip;   // leading bytes left zero: memory the dump must not hold
};

struct CvCrashDumpBuffers {
  char* maps_text = nullptr;
  size_t maps_capacity = 0;
  size_t maps_size = 0;
  CvCrashMapping* mappings = nullptr;
  size_t mappings_capacity = 0;
  size_t mapping_count = 0;
  CvCrashSegment* segments = nullptr;
  size_t segments_capacity = 0;
  char* out = nullptr;  // staging buffer of the writer
  size_t out_capacity = 0;
  char* status = nullptr;  // /proc/self/status
  size_t status_capacity = 0;
  size_t status_size = 0;
  char* auxv = nullptr;
  size_t auxv_capacity = 0;
  size_t auxv_size = 0;

  // Maps the buffers (not async-signal-safe; done at installation). False when memory is short.
  bool Make();
};

struct CvCrashText {
  const char* data;
  size_t size;
};

struct CvCrashDumpInput {
  const siginfo_t* info;
  const ucontext_t* context;
  pid_t pid;
  pid_t tid;
  bool full;
  uint64_t arg_start;  // the main thread's argument strings begin here: its stack is cut below them
  uint64_t time;
  CvCrashText program_name;
  CvCrashText program_path;
  CvCrashText crash_name;
  CvCrashText ui_last_call;
  CvCrashText ui_removed_widget;
  CvCrashText last_build_light;
  CvCrashNoteFault fault;
};

// Reads /proc/self/maps, /proc/self/status and /proc/self/auxv into the buffers.
void CvCrashReadProcess(CvCrashDumpBuffers& b);
// The mapping holding address; null when none does.
const CvCrashMapping* CvCrashFindMapping(const CvCrashDumpBuffers& b, uint64_t address);
// Writes the dump to fd (a new, empty file). False when a write failed.
bool CvWriteCrashDump(int fd, const CvCrashDumpInput& in, CvCrashDumpBuffers& b);
