// PrintStackTrace: the calling thread's frames from backtrace(), named by the diagnostics
// library's symbol lookup, with modules from the dynamic loader.
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>

#include <cstring>
#include <mutex>
#include <string>

#include "common/log/log.h"
#include "common/system/lock_priority.h"
#include "common/system/stack_symbols.h"

namespace {

// Turns up to 128 return addresses into function, file and line, which go to the error log, onto
// the end of the caller's list, or both. Each address passes through CvStackSymbolLookup, whose
// text ParseSymbol takes apart. A frame without a line falls back to the object file dladdr names,
// then to the function alone. The symbol engine is started once, before the first walk, and
// WalkLock lets one walk run at a time.
constexpr int kMaxFrames = 128;

struct ParsedSymbol {
  std::string function;
  std::string file;
  uint32_t line = 0;
  bool has_line = false;
};

// Splits "<module> <file>(<line>):<function>()". A file of "__unknown__" means no line information.
bool ParseSymbol(const char* text, ParsedSymbol* out) {
  // The module is dropped here; PrintStackTrace gets it from dladdr when there is no line.
  const char* space = std::strchr(text, ' ');
  if (space == nullptr) return false;
  const char* rest = space + 1;
  // The line sits in the first "(<digits>):" after the module; file names may hold parentheses.
  for (const char* open = std::strchr(rest, '('); open != nullptr; open = std::strchr(open + 1, '(')) {
    const char* p = open + 1;
    uint64_t line = 0;
    while (*p >= '0' && *p <= '9') line = line * 10 + static_cast<uint64_t>(*p++ - '0');
    if (p == open + 1 || p[0] != ')' || p[1] != ':') continue;
    out->file.assign(rest, static_cast<size_t>(open - rest));
    out->line = static_cast<uint32_t>(line);
    out->function = p + 2;
    // Only one pair is cut, so "operator()()" becomes "operator()".
    if (out->function.size() >= 2 && out->function.compare(out->function.size() - 2, 2, "()") == 0)
      out->function.resize(out->function.size() - 2);
    out->has_line = out->file != "__unknown__";
    if (!out->has_line) {
      out->file.clear();
      out->line = 0;
    }
    return true;
  }
  return false;
}

std::mutex& WalkLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void PrintStackTrace(const char* text, bool log, std::vector<PriortyRecordManager::LockRecord>* frames) {
  static std::once_flag once;
  std::call_once(once, CvStackSymbolsInit);
  if (log) K7Log(K7LOG_ERROR, "%s", text != nullptr ? text : "");

  // Held for the whole walk, so that the log lines of two threads' traces do not mix.
  std::lock_guard<std::mutex> guard(WalkLock());
  void* addresses[kMaxFrames];
  const int count = backtrace(addresses, kMaxFrames);
  for (int i = 0; i < count; ++i) {
    const unsigned long long address = reinterpret_cast<uintptr_t>(addresses[i]);
    // A return address points after its call; one byte back lies inside the call itself.
    void* lookup = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(addresses[i]) - 1);
    char symbol[2000];
    ParsedSymbol parsed;
    if (!CvStackSymbolLookup(lookup, symbol, sizeof(symbol)) || !ParseSymbol(symbol, &parsed)) {
      if (log) {
        const int error = dwfl_errno();
        const char* message = dwfl_errmsg(error);
        K7Log(K7LOG_ERROR, "\t%d: get address failed, error:%u,%s", i, static_cast<unsigned>(error),
              message != nullptr ? message : "no symbol");
      }
      // An unnamed frame adds nothing to frames, so a position there can be lower than the frame
      // number in the log.
      continue;
    }
    if (parsed.function.size() > 255) parsed.function.resize(255);
    if (parsed.has_line) {
      if (log)
        K7Log(K7LOG_ERROR, "\t%d: %s, %s(%lu), 0x%llX", i, parsed.function.c_str(), parsed.file.c_str(),
              parsed.line, address);
      if (frames != nullptr) frames->push_back({parsed.function, parsed.file, parsed.line});
      continue;
    }
    Dl_info info;
    if (dladdr(lookup, &info) != 0 && info.dli_fname != nullptr) {
      if (log) K7Log(K7LOG_ERROR, "\t%d: %s, %s, 0x%llX", i, parsed.function.c_str(), info.dli_fname, address);
      if (frames != nullptr) frames->push_back({parsed.function, info.dli_fname, 0});
      continue;
    }
    if (log) K7Log(K7LOG_ERROR, "\t%d: %s, 0x%llX", i, parsed.function.c_str(), address);
    if (frames != nullptr) frames->push_back({parsed.function, std::string(), 0});
  }
}
