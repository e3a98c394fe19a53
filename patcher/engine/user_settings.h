// The user's choices kept between runs in "license.cfg" (15 bytes, little-endian, in the save-game
// folder): the accepted legal-terms version, automatic client start, the desktop shortcut made per
// channel, the 64-bit choice, the first-run flag and the chosen locale. The file records the
// acceptance of the legal terms the page showed; it is no licence data.
//
//   offset 0  int32  accepted legal version (in memory: PatchApp::service.license_version)
//          4  uint8  autoStartClient
//          5  uint8  shortcut made, one byte per channel index 0..6
//         12  uint8  run64BitClient (0 whenever 64-bit clients are not allowed)
//         13  uint8  flags: bit 0 the first run is over; other bits kept as read
//         14  uint8  locale index (the low byte of the value in memory)
//
// The values live in the application object (PatchApp::user_settings); the window reads the file
// at start-up and at every page load start, the patch run right after the service query; the page
// commands, the first run and a made shortcut write it. An older "license.log" in the same folder
// holds the same bytes and is moved onto the new name by the first load or save.
#pragma once

#include <cstdint>

struct UserSettings {
  bool auto_start_client = false;
  uint8_t shortcut_made[7] = {};
  bool run_64bit_client = false;
  uint8_t flags = 0;
  int32_t locale_index = 0;
};

inline constexpr int kUserSettingsFileSize = 15;
inline constexpr uint8_t kUserSettingsFirstRunDone = 0x01;

// The file in folder: a missing or unreadable file leaves every value as it is and gives false; a
// short file gives 0 for the missing fields; bytes past 15 are not read.
bool LoadUserSettingsFile(const char* folder, int32_t* legal_version, UserSettings* settings, bool allow_64bit);
// Writes the 15 bytes to a new file and renames it over the old one, so a failed save (logged)
// leaves the old file whole.
bool SaveUserSettingsFile(const char* folder, int32_t legal_version, const UserSettings& settings, bool allow_64bit);

// The same on the application object's values and the save-game folder.
void LoadUserSettings();
void SaveUserSettings();
// On the first run: sets the first-run bit, clears autoStartClient and saves.
void MarkFirstRun();
