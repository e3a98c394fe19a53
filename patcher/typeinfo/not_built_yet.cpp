// Entries whose real bodies belong to modules not built yet; each logs once that it is missing and
// gives its failure result.
#include <atomic>

#include "common/log/log.h"
#include "patcher/typeinfo/dev_checks.h"

namespace {
void LogNotBuiltOnce(std::atomic<bool>& logged, const char* name) {
  if (!logged.exchange(true)) K7Log(K7LOG_WARNING, "%s: not built yet", name);
}
}  // namespace

bool GetMacAddressText(char*, int) {
  static std::atomic<bool> logged{false};
  LogNotBuiltOnce(logged, "GetMacAddressText");
  return false;
}
