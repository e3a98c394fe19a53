// The patcher's entry: the choice of web view, start-up, the main loop until the quit message, and
// the shut-down. The browser starts its own helper processes; the patcher is never started as one.
#include <string>

#include "common/file/file_utils.h"
#include "common/system/desktop.h"
#include "patcher/engine/patch_app.h"
#include "patcher/ui/patch_window.h"
#include "patcher/ui/web_view_choice.h"
#include "platform/ui/desktop_sdl.h"
#include "platform/ui/window_messages.h"

int main(int argc, char** argv) {
  ChooseWebView(ProgramFolder().c_str());
  PatchApp* app = GetPatchApp();
  app->SetLaunchArguments(argc, argv);
  // Without the queue there is no quit message, so Ctrl-C would not reach the shut-down.
  bool queue = CvInitWindowMessages();
  // The library's clipboard and key state reach the desktop while the window's video side runs.
  CvSetDesktopHooks(CvScreenDesktopHooks());
  bool started = queue && app->Init();
  while (started && app->Run()) {
  }
  app->Shutdown();
  CvSetDesktopHooks(nullptr);
  CvShutdownWindowMessages();
  if (!started) return 255;
  return PatchWindowExitCode();
}
