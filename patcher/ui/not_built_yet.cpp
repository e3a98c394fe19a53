// Placeholder bodies of the shell's calls into modules that are not built yet: the two web views,
// the user settings file, the client start and the desktop shortcut. Each logs
// "<name>: not built yet" the first time it runs and does the least that lets the patcher go on:
// no view is made (view calls are then skipped), settings stay in memory, no client starts.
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

bool CreateWebView() {
  CV_NOT_BUILT_YET("CreateWebView");
  return false;
}

void PatchWindow::LoadUserSettings() { CV_NOT_BUILT_YET("PatchWindow::LoadUserSettings"); }
void PatchWindow::SaveUserSettings() { CV_NOT_BUILT_YET("PatchWindow::SaveUserSettings"); }
void PatchWindow::MarkFirstRun() { CV_NOT_BUILT_YET("PatchWindow::MarkFirstRun"); }

bool PatchWindow::StartClient() {
  CV_NOT_BUILT_YET("PatchWindow::StartClient");
  return false;
}

void PatchWindow::LaunchClient() { CV_NOT_BUILT_YET("PatchWindow::LaunchClient"); }

bool CreateDesktopShortcut(PatchWindow*, const char*, int) {
  CV_NOT_BUILT_YET("DesktopShortcut::Create");
  return false;
}
