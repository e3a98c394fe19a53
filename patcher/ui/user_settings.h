// The user's choices kept between runs, as the window holds them in memory: automatic client start,
// the shortcut made per channel, the 64-bit choice, the first-run flags and the chosen locale. The
// accepted legal-terms version lives in the application object (service.license_version). The file
// behind them is read and written by PatchWindow::LoadUserSettings and SaveUserSettings.
#pragma once

#include <cstdint>

struct UserSettings {
  bool auto_start_client = false;
  uint8_t shortcut_made[7] = {};
  bool run_64bit_client = false;
  uint8_t flags = 0;
  int32_t locale_index = 0;
};

UserSettings* GetUserSettings();
