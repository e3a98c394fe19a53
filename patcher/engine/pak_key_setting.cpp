// The configuration's pak_key handed to the pak engine at start-up.
#include <cstdint>

#include "common/log/log.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/fs/pak_key.h"

void ApplyPakArchiveKey(const char* hex) {
  uint8_t key[16];
  if (!ParsePakArchiveKey(hex, key)) {
    // Never the value itself: it may be the key with one digit wrong.
    K7Log(K7LOG_ERROR, "pak_key of the configuration is not 32 hex digits: pak archives can not be opened");
    return;
  }
  SetPakArchiveKey(key);
  WipePakKeyBytes(key, sizeof key);
}
