// The time limit of a run of browser calls.
#include "platform/browser/call_deadline.h"

#include <cstdlib>
#include <utility>

// Fixes a run's end once, on a clock that never jumps, so copies share it; the environment can set
// the browser start's length.
CallDeadline::CallDeadline(std::string what, unsigned limit_ms)
    : what_(std::move(what)),
      begin_(Clock::now()),
      end_(begin_ + std::chrono::milliseconds(limit_ms)),
      limit_ms_(limit_ms) {}

double CallDeadline::ElapsedSeconds() const {
  return std::chrono::duration<double>(Clock::now() - begin_).count();
}

unsigned BrowserStartLimitMs() {
  const char* text = getenv("CV_BROWSER_START_SECONDS");
  if (text == nullptr || text[0] == 0) return kDefaultBrowserStartMs;
  char* end = nullptr;
  long seconds = strtol(text, &end, 10);
  // "90s" stops strtol at the s, so the default applies; "120" gives 120000 ms.
  if (*end != 0 || seconds < 1 || seconds > 3600) return kDefaultBrowserStartMs;
  return static_cast<unsigned>(seconds) * 1000u;
}
