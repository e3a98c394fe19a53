// Bodies of interfaces whose modules are not built yet. Each logs "<name>: not built yet" once.
#include <atomic>

#include "common/log/log.h"
#include "common/system/stack_symbols.h"

namespace {
void NotBuiltYet(std::atomic<bool>& logged, const char* name) {
  if (!logged.exchange(true)) K7Log(K7LOG_WARNING, "%s: not built yet", name);
}
}  // namespace

void CvStackSymbolsInit() {}

bool CvStackSymbolLookup(void*, char*, int) {
  static std::atomic<bool> logged{false};
  NotBuiltYet(logged, "LookupSymbolName");
  return false;
}
