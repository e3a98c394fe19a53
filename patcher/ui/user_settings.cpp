// The window's side of the user settings: the application object's values and the file's reader
// and writer on the save-game folder.
#include "patcher/ui/user_settings.h"

#include "patcher/engine/patch_app.h"
#include "patcher/ui/patch_window.h"

UserSettings* GetUserSettings() { return &GetPatchApp()->user_settings; }

void PatchWindow::LoadUserSettings() { ::LoadUserSettings(); }
void PatchWindow::SaveUserSettings() { ::SaveUserSettings(); }
void PatchWindow::MarkFirstRun() { ::MarkFirstRun(); }
