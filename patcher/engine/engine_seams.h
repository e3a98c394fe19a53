// Calls from the application object into modules built beside it: the patch window, the download
// manager, the patch applier, the client start, the pak key, and the steps of the patch run that
// other modules own (client revision, disc install, master pak check). Each has one call site in
// the engine and its body in the module that owns it.
#pragma once

#include <string>

#include <cstddef>
#include <cstdint>

// The patch window: its per-tick update and its end.
void UpdatePatchWindow();
void DestroyPatchWindow();
// The patch applier: made and started when the download is done.
bool CreatePatchApplier();
void StartPatchApplier();
// Progress counters the window shows: the game file system's (unpacking, applying) and the master
// pak check's records; false (null) while there is none.
bool GetFileSystemProgress(uint64_t* done, uint64_t* total);
bool GetMasterPakProgress(uint64_t* done, uint64_t* total);
// The patch applier (waits for its own thread). The download manager: download_manager.h.
void DestroyPatchApplier();
// Starts the game client with the parsed launch token (ends the patcher).
void LaunchClient();
// The configuration's pak archive key (32 hex digits) for the pak engine.
void ApplyPakArchiveKey(const char* hex);

// The game client's revision stamp; false (and 0) when it cannot be read.
bool ReadClientRevision(int64_t* revision);
// The client that carries the revision, relative to root (the install root), in whatever case the
// install spells it.
std::string InstalledClientPath(const char* root);
// The client that carries the revision: kClientFileName in the install root's kClientFolder.
inline constexpr char kClientFolder[] = "bin32";
inline constexpr char kClientFileName[] = "Lumenfield.exe";
// The disc install: the mount folder of an install disc noted by the installer (false when none),
// its clearing, and the removal of the strip files of a merged revision.
bool ReadInstallDiscDrive(char* folder, int size);
void ClearInstallDiscDrive();
void DeleteStripFiles(int32_t revision);
// Reads the whole record table of the master pak (game_pak); false when it is broken.
bool VerifyMasterPak();
