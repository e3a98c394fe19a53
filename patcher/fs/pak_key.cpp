/*
 * Keeps one process-wide key and a flag saying whether it is set, both guarded by one mutex.
 * Parsing touches neither: it fills the caller's buffer, which the setter then copies in under the
 * lock. Readers receive a copy, never a pointer, so clearing the key later leaves copies already
 * handed out as they were.
 */
#include "patcher/fs/pak_key.h"

#include <string.h>

#include <cstring>
#include <mutex>

#include "common/crash/crash_secrets.h"

namespace {

std::mutex g_keyLock;
uint8_t g_key[16];
bool g_haveKey = false;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void WipePakKeyBytes(void* bytes, unsigned count) {
  if (bytes != nullptr && count != 0) explicit_bzero(bytes, count);
}

bool ParsePakArchiveKey(const char* hex32, uint8_t key[16]) {
  if (key == nullptr) return false;
  if (hex32 == nullptr) {
    WipePakKeyBytes(key, 16);
    return false;
  }
  for (int i = 0; i < 16; ++i) {
    int high = HexValue(hex32[2 * i]);
    // The low digit is read only after a valid high one, so a string that ends early stops at its
    // terminator and is not read past.
    int low = high < 0 ? -1 : HexValue(hex32[2 * i + 1]);
    if (high < 0 || low < 0) {
      WipePakKeyBytes(key, 16);
      return false;
    }
    key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  // Reached only after 32 valid digits, so this index is still inside the string; a longer one
  // fails here.
  if (hex32[32] != '\0') {
    WipePakKeyBytes(key, 16);
    return false;
  }
  return true;
}

void SetPakArchiveKey(const uint8_t key[16]) {
  if (key == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_keyLock);
    std::memcpy(g_key, key, sizeof g_key);
    g_haveKey = true;
  }
  // A crash report carries a copy of memory: the reporter overwrites the key there, as bytes and
  // as hex text in either case.
  CvAddCrashReportSecret(key, 16);
  static const char kDigits[2][17] = {"0123456789abcdef", "0123456789ABCDEF"};
  for (const char* digits : kDigits) {
    // Holds no terminator: the length passed along bounds it. A byte of 0xa7 becomes 'a', '7'.
    char hex[32];
    for (int i = 0; i < 16; ++i) {
      hex[2 * i] = digits[key[i] >> 4];
      hex[2 * i + 1] = digits[key[i] & 15];
    }
    CvAddCrashReportSecret(hex, sizeof hex);
    WipePakKeyBytes(hex, sizeof hex);
  }
}

void ClearPakArchiveKey() {
  std::lock_guard<std::mutex> lock(g_keyLock);
  WipePakKeyBytes(g_key, sizeof g_key);
  g_haveKey = false;
}

bool HasPakArchiveKey() {
  std::lock_guard<std::mutex> lock(g_keyLock);
  return g_haveKey;
}

bool CopyPakArchiveKey(uint8_t out[16]) {
  std::lock_guard<std::mutex> lock(g_keyLock);
  if (!g_haveKey || out == nullptr) return false;
  std::memcpy(out, g_key, sizeof g_key);
  return true;
}
