// Developer check routines.
#include "patcher/typeinfo/dev_checks.h"

#include <x86intrin.h>

#include <cstdio>

#include "base/cry_inline_string.h"
#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/path/paths.h"
#include "common/text/number_text.h"
#include "common/text/string_utils.h"
#include "platform/system/folders.h"

namespace {
constexpr char kFiller[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01";
// The 54 characters plus the 8 of "2hellow2" make 62, which with the terminator still fits the
// 64-character strings in DevCheckInlineString.
static_assert(sizeof kFiller - 1 == 54);
}  // namespace

void DevWriteText(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  // Flushed at once, so the line is visible even when the process is then stopped in a debugger.
  std::fflush(stdout);
}

void DevCheckInlineString() {
  CryInlineStringT<char, 128> text;
  text = "hello";
  char digits[32];
  CvI64toA_ns(static_cast<int64_t>(__rdtsc()), digits, sizeof digits, 10);
  text.Append(digits);
  // This assignment replaces "hello" and the digits, which only exercise assigning and appending;
  // the lines written below are the same on every run.
  text = kFiller;
  text.Append("2hellow2");
  CryInlineStringT<char, 64> through(CryInlineStringT<char, 64>(text.c_str()));
  CryInlineStringT<char, 64> copy;
  copy = through;
  DevWriteText(text.c_str());
  DevWriteText(copy.c_str());
}

void DevCheckLog() {
  K7Log(K7LOG_ALWAYS, "%s!!!", "test");
  K7Log(K7LOG_ALWAYS, "%s!!!", "test2");
  K7Log(K7LOG_ALWAYS, "%s!!!", "test3");
}

// The folder the two removal checks aim at.
bool DevTestFolder(char* path, int size) {
  char temp[kCvMaxPath];
  // On failure path is left unwritten, so callers must not use it after false.
  if (!CvGetFolder(CV_FOLDER_TEMP, temp, sizeof temp, false)) return false;
  CvConcatPath(path, size, temp, "test_rem");
  return true;
}

void DevCheckLibraryRemoveFolder() {
  char path[kCvMaxPath];
  if (DevTestFolder(path, sizeof path)) CvRemoveDir(path, false);
}

void DevCheckWorkingFolder() {
  CvSetWorkingDir(false);
  char current[kCvMaxPath];
  CvGetCurrentDirectory(sizeof current, current);
}

void DevCheckMacAddress() {
  // Zero-filled, so the buffer holds a terminated string even if nothing is written into it.
  char text[32] = {};
  GetMacAddressText(text, sizeof text);
  CvOutputDebugString("%s", text);
}

void DevCheckMacAddressAgain() { DevCheckMacAddress(); }

void DevCheckNothing() {}
