// The library's five symbol functions over one symbol-core session of the running process.
#include "diag/symbol_lookup.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "diag/symbols/symbol_core.h"

namespace {

struct SymbolEngine {
  // Recursive: a lookup starts the engine itself when nobody has.
  std::recursive_mutex lock;
  cvdiag::SymbolSession session;
  bool started = false;      // a start was tried; its outcome is kept until CleanupSymbol
  bool initialized = false;  // the program's debug information was found
};

SymbolEngine& Engine() {
  // Never destroyed: lookups may run from other libraries' destructors at process end.
  static SymbolEngine* engine = new SymbolEngine();
  return *engine;
}

// Copies text cut to size bytes with its terminator; returns the length written.
int CopyCut(char* buf, int size, const char* text, size_t len) {
  if (buf == nullptr || size <= 0) return 0;
  size_t n = len < static_cast<size_t>(size - 1) ? len : static_cast<size_t>(size - 1);
  memcpy(buf, text, n);
  buf[n] = 0;
  return static_cast<int>(n);
}

bool StartLocked(SymbolEngine& e) {
  if (e.started) return e.initialized;
  e.started = true;
  char program[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
  program[n > 0 ? n : 0] = 0;
  char search_path[cvdiag::kSearchPathSize];
  cvdiag::BuildSymbolSearchPath(search_path, sizeof(search_path), program, getenv("_NT_SYMBOL_PATH"));
  e.initialized = e.session.OpenSelf(search_path) && e.session.ProgramHasDebugInfo();
  return e.initialized;
}

}  // namespace

bool InitSymbol() {
  SymbolEngine& e = Engine();
  std::lock_guard<std::recursive_mutex> guard(e.lock);
  return StartLocked(e);
}

bool IsSymbolInitialized() {
  SymbolEngine& e = Engine();
  std::lock_guard<std::recursive_mutex> guard(e.lock);
  return e.initialized;
}

void CleanupSymbol() {
  SymbolEngine& e = Engine();
  std::lock_guard<std::recursive_mutex> guard(e.lock);
  e.session.Close();
  e.started = false;
  e.initialized = false;
}

int LookupSymbolName(void* address, char* buf, int size) {
  SymbolEngine& e = Engine();
  std::lock_guard<std::recursive_mutex> guard(e.lock);
  if (!e.initialized) StartLocked(e);
  cvdiag::SymbolLine line;
  if (!e.session.Lookup(reinterpret_cast<uintptr_t>(address), &line)) return 0;
  std::string text = cvdiag::FormatSymbolLine(line);
  CopyCut(buf, size, text.data(), text.size());
  return 1;
}

int LookupModuleName(void* address, char* buf, int size) {
  static const char kUnknown[] = "<Unknown>";
  SymbolEngine& e = Engine();
  std::lock_guard<std::recursive_mutex> guard(e.lock);
  StartLocked(e);
  std::string name;
  if (!e.session.ModuleFileName(reinterpret_cast<uintptr_t>(address), &name))
    return CopyCut(buf, size, kUnknown, sizeof(kUnknown) - 1);
  return CopyCut(buf, size, name.data(), name.size());
}
