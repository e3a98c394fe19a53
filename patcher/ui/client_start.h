// Starting the game: the start button's decision (patch-only notice, legal popup, hand-over to the
// publisher's launcher, or the client start), the client's command line, and the start itself.
//
// The client is started with an argument vector (token, then each switch and value as one
// element), never through a shell, and sees only descriptors 0..2 of the patcher. The patcher ends
// after a start: 0 when the client started, 255 when it could not be started. A start is made only
// once patching is complete (PS_COMPLETED); before that it is refused and logged.
//
// The publisher's launcher is reached through a Unix socket in the runtime folder named by its
// window-title identifier (launcher_link.h).
#pragma once

#include <string>
#include <vector>

// The command line as text: the 16-character token, then by launch kind a blank and the switches.
// size below 25: an empty text, buffer untouched.
char* BuildClientArgs(char* buffer, int size);
// The same parts as an argument vector, without the program: each switch and value one element.
std::vector<std::string> BuildClientArgv();
// The client's path beside the executable at exe_path, by the client files table (the program's
// name, bin32 and bin64); with run64, "bin32" in the executable's own folder name (any case)
// becomes "bin64". A folder and client that exist in other case are taken as the host spells them.
std::string ClientExecutablePath(const char* exe_path, bool run64);
// Starts the client and ends the patcher (PatchWindow::terminate_process); returns only when the
// patch is not complete.
void LaunchGameClient();
// The start button; false only for the patch-only notice.
bool StartGameClient();

// Tests: the executable path the client's folder is taken from (null: the running program's).
void SetClientStartExePathForTest(const char* path);

// The identifier texts agreed with the publisher's launcher.
inline constexpr const char* kLauncherWindowTitle = "6f1d2c3a-8b4e-4d7f-9a21-3c5e7b9d0f12";
inline constexpr const char* kLauncherFirstContact = "a4c9e1f0-5d3b-4a8e-b2c6-7f0e9d1a3b54";
inline constexpr const char* kLauncherTokenRequest = "d8e2f6a1-3c7b-4e9d-8f05-1b4a6c2e9d70";
inline constexpr unsigned kLauncherHandOverAge = 1500;
