// The user settings file: byte layout, the move of the older name, and the save by rename.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/path_helpers.h"
#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/path/paths.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/user_settings.h"

namespace {

std::string InFolder(const char* folder, const char* name) {
  return JoinPath(folder != nullptr ? folder : "", name).c_str();
}

// An older install kept the same bytes under another name.
void MoveOlderFile(const char* folder) {
  std::string older = InFolder(folder, "license.log");
  if (!CvFileExists(older.c_str())) return;
  std::string path = InFolder(folder, "license.cfg");
  if (!CvMoveFile(older.c_str(), path.c_str())) {
    K7Log(K7LOG_WARNING, "failed to move [%s] to [%s]", older.c_str(), path.c_str());
    return;
  }
  CvRemoveFile(older.c_str());
}

// False before the save-game folder is set: the file is then neither read nor written (a
// relative name would land in whatever the current folder is).
bool SaveGameFolder(std::string* out) {
  char folder[260] = {};
  if (!CvGetSaveGameDir(folder, sizeof folder) || folder[0] == 0) return false;
  *out = folder;
  return true;
}

}  // namespace

bool LoadUserSettingsFile(const char* folder, int32_t* legal_version, UserSettings* s, bool allow_64bit) {
  MoveOlderFile(folder);
  std::string path = InFolder(folder, "license.cfg");
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t b[kUserSettingsFileSize] = {};
  size_t got = fread(b, 1, sizeof b, f);
  bool readError = ferror(f) != 0;
  fclose(f);
  if (readError) {
    K7Log(K7LOG_WARNING, "failed to read [%s]", path.c_str());
    return false;
  }
  (void)got;  // bytes missing at the end read as 0
  *legal_version = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                        static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
  s->auto_start_client = b[4] != 0;
  memcpy(s->shortcut_made, b + 5, 7);
  s->run_64bit_client = b[12] != 0 && allow_64bit;
  s->flags = b[13];
  s->locale_index = b[14];
  return true;
}

bool SaveUserSettingsFile(const char* folder, int32_t legal_version, const UserSettings& s, bool allow_64bit) {
  MoveOlderFile(folder);
  std::string path = InFolder(folder, "license.cfg");
  uint8_t b[kUserSettingsFileSize];
  const uint32_t v = static_cast<uint32_t>(legal_version);
  b[0] = v & 0xFF;
  b[1] = (v >> 8) & 0xFF;
  b[2] = (v >> 16) & 0xFF;
  b[3] = (v >> 24) & 0xFF;
  b[4] = s.auto_start_client ? 1 : 0;
  memcpy(b + 5, s.shortcut_made, 7);
  b[12] = s.run_64bit_client && allow_64bit ? 1 : 0;
  b[13] = s.flags;
  b[14] = static_cast<uint8_t>(s.locale_index & 0xFF);

  // The old file stays whole until the new one is complete.
  bool ok = CvReplaceFileContents(path.c_str(), b, sizeof b, 0644);
  if (!ok) {
    K7Log(K7LOG_WARNING, "failed to save user settings [%s]", path.c_str());
  }
  return ok;
}

void LoadUserSettings() {
  PatchApp* app = GetPatchApp();
  std::string folder;
  if (!SaveGameFolder(&folder)) return;
  LoadUserSettingsFile(folder.c_str(), &app->service.license_version, &app->user_settings, app->allow_64bit);
}

void SaveUserSettings() {
  PatchApp* app = GetPatchApp();
  std::string folder;
  if (!SaveGameFolder(&folder)) {
    K7Log(K7LOG_WARNING, "failed to save user settings: no save-game folder");
    return;
  }
  SaveUserSettingsFile(folder.c_str(), app->service.license_version, app->user_settings, app->allow_64bit);
}

void MarkFirstRun() {
  PatchApp* app = GetPatchApp();
  if ((app->user_settings.flags & kUserSettingsFirstRunDone) != 0) return;
  app->user_settings.flags |= kUserSettingsFirstRunDone;
  app->user_settings.auto_start_client = false;
  SaveUserSettings();
}
