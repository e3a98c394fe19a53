// The patcher's entry: start-up, the main loop until the quit message, and the shut-down.
// The choice of web view and the browser's own processes come with the window and its views.
#include "patcher/engine/patch_app.h"
#include "platform/ui/window_messages.h"

int main(int argc, char** argv) {
  PatchApp* app = GetPatchApp();
  app->SetLaunchArguments(argc, argv);
  // Without the queue there is no quit message, so Ctrl-C would not reach the shut-down.
  bool queue = CvInitWindowMessages();
  bool started = queue && app->Init();
  while (started && app->Run()) {
  }
  app->Shutdown();
  CvShutdownWindowMessages();
  return started ? 0 : 255;
}
