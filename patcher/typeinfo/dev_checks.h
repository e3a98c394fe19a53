// Developer check routines: small hand-run exercises of library functions (inline strings, the log,
// folder removal, the working folder, the MAC address text). Nothing in the program calls them and
// they hold no state; a developer calls one from a debugger or a scratch program. Folders they touch
// live under the temporary folder (platform/system/folders.h), never elsewhere.
#pragma once

// GetMacAddressText: the patch engine's own, which the MAC checks hand on.
#include "patcher/engine/system_checks.h"

// Builds a 128-character inline string from "hello", the time-stamp counter's digits, a filler and
// "2hellow2"; copies it through a 64-character one; writes both lines to standard output.
void DevCheckInlineString();
// Writes a text and a line end to standard output.
void DevWriteText(const char* text);
// Logs "test!!!", "test2!!!" and "test3!!!" at level Always.
void DevCheckLog();
// Removes <temporary folder>/test_rem with the C runtime (only when empty) and reads errno.
void DevCheckRemoveFolder();
// Removes <temporary folder>/test_rem with CvRemoveDir, recursion off (only when empty).
void DevCheckLibraryRemoveFolder();
// CvSetWorkingDir(false), then reads the current folder.
void DevCheckWorkingFolder();
// Hands the MAC address text to the debugger channel; the second routine only calls the first.
void DevCheckMacAddress();
void DevCheckMacAddressAgain();
void DevCheckNothing();

// <temporary folder>/test_rem, the folder of the two removal checks; false when no temporary folder.
bool DevTestFolder(char* path, int size);

