// The user's choices as the window and the page bridge reach them: the application object's values
// (PatchApp::user_settings; the file and its layout: patcher/engine/user_settings.h). The accepted
// legal-terms version lives beside them in service.license_version.
#pragma once

#include "patcher/engine/user_settings.h"

UserSettings* GetUserSettings();
