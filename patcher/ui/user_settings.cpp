#include "patcher/ui/user_settings.h"

UserSettings* GetUserSettings() {
  static UserSettings settings;
  return &settings;
}
