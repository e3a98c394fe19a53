// The crashed thread's stack walk over the dump: registers from the dump, stack memory from its
// segments, unwinding tables from the modules' files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diag/crashreport/dump_reader.h"
#include "diag/symbols/symbol_core.h"

struct StackFrame {
  uint64_t pc;      // the frame's address
  uint64_t lookup;  // the address its symbol is looked up at: a return address looks up its call
};

// At most max_frames frames, from the crash address on; the walk stops where unwinding fails. A
// crash address outside every module (a call through a bad pointer) is the first frame, and the
// walk goes on from its caller's return address.
std::vector<StackFrame> WalkCrashedStack(cvdiag::SymbolSession& session, const std::string& dump_path,
                                         const CrashDump& dump, size_t max_frames);
