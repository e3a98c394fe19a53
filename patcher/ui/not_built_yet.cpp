// Placeholder bodies of the shell's calls into modules that are not built yet: the first web view.
// Each logs "<name>: not built yet" the first time it runs and does the least that lets the
// patcher go on: no view is made (view calls are then skipped).
#include <atomic>

#include "common/log/log.h"
#include "patcher/ui/desktop_shortcut.h"
#include "patcher/ui/patch_window.h"
#include "patcher/ui/web_view.h"

namespace {

void NotBuiltYet(std::atomic<bool>& said, const char* name) {
  if (!said.exchange(true)) K7Log(K7LOG_WARNING, "%s: not built yet", name);
}

#define CV_NOT_BUILT_YET(name)             \
  do {                                     \
    static std::atomic<bool> said_{false}; \
    NotBuiltYet(said_, name);              \
  } while (0)

}  // namespace

bool CreateCefWebView() {
  CV_NOT_BUILT_YET("CreateCefWebView");
  return false;
}



