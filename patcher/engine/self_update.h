// The self-update: the checks that a downloaded update is the publisher's before any file of the
// patcher is touched, and the swap of the patcher's files with the downloaded ones (undone when a
// file cannot be swapped). PatchApp::SelfUpdate (self_update.cpp) runs both on the worker and then
// starts the new patcher; the privilege test and the elevated restart sit beside it
// (elevation_posix.cpp), and so does PatchApp::RenewSelf, a restart from a fresh copy of the
// program file.
//
// Every move of a program file keeps a whole file under the program's name at every moment
// (program_file_posix.cpp): the old copy is made beside it first, then the new file takes the
// name in one atomic rename. A patcher killed halfway leaves a program that starts.
//
// An update is accepted only when update.manifest (lines "<sha256 hex> <name>") carries a valid
// Ed25519 signature (update.manifest.sig: the 64 bytes in base64) under the configured public key, every file of
// the update list that was downloaded is listed there with its SHA-256, and the new patcher's
// revision stamp is above the running one (no downgrade, no endless relaunch).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

inline constexpr const char* kUpdateManifest = "update.manifest";
inline constexpr const char* kUpdateSignature = "update.manifest.sig";

struct SelfUpdatePlan {
  std::string programFolder;  // the patcher's folder: the files replaced
  std::string updateFolder;   // where the downloads are (patch_data of the install root)
  std::string publicKey;      // base64 of the 32-byte Ed25519 key; empty refuses every update
  int64_t runningRevision = 0;
  unsigned retryMs = 1000;    // pause between the retries of a move that failed
  // Told after each move of a name (1: the installed file kept aside, 2: the new file in place).
  std::function<void(const std::string& name, int move)> afterMove;
};

// The checks above; false (after an Error naming the file) refuses the update.
bool VerifyUpdate(const SelfUpdatePlan& plan, const std::vector<std::string>& names);
// Moves each downloaded file of names into the program folder, the installed one kept aside as
// "<name>___" (mode 0755 set first). A move that still fails after ten retries undoes every swap
// made so far and returns false.
bool SwapUpdateFiles(const SelfUpdatePlan& plan, const std::vector<std::string>& names);

// The steps of a renewal of a program file, in order; a caller's step hook is told each one done.
enum RenewStep {
  RENEW_COPIED = 1,      // the fresh copy "<name>.___" is written and synced
  RENEW_KEPT_ASIDE = 2,  // the installed file also has the name "<name>._xe" (the earlier one replaced)
  RENEW_PLACED = 3,      // the fresh copy has taken the program's name
};
// The renewal PatchApp::RenewSelf makes before it restarts: program replaced by a fresh copy of
// itself, its old file kept as "<name>._xe" (the extension replaced where the name has one). Each
// step is retried up to ten times, retryMs apart. A step that still fails removes the fresh copy,
// leaves the program file as it was and returns false.
bool RenewProgramFile(const std::string& program, unsigned retryMs, const std::function<void(RenewStep)>& afterStep = {});
// "<folder>/<name>.<extension>" of path: its extension replaced, or added when it has none.
std::string WithExtension(const std::string& path, const char* extension);

// Platform helpers (elevation_posix.cpp, program_file_posix.cpp).
// Gives the file at path a second name aside (replacing a file of that name) while path keeps it:
// a hard link, else a synced copy. False (errno set) when neither can be made; path stays as it is.
bool KeepCopyAside(const char* path, const char* aside);
// Copies from to `to` (replacing a file of that name), with from's mode, synced before it returns.
bool CopyFileSynced(const char* from, const char* to);
bool SetExecutableMode(const char* path);
bool FolderWritable(const char* path);
// The full path of an executable found on PATH; empty when none is there.
std::string FindOnPath(const char* name);
