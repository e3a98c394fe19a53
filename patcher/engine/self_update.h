// The self-update: the checks that a downloaded update is the publisher's before any file of the
// patcher is touched, and the swap of the patcher's files with the downloaded ones (undone when a
// file cannot be swapped). PatchApp::SelfUpdate (self_update.cpp) runs both on the worker and then
// starts the new patcher; the privilege test and the elevated restart sit beside it
// (elevation_posix.cpp).
//
// An update is accepted only when update.manifest (lines "<sha256 hex> <name>") carries a valid
// Ed25519 signature (update.manifest.sig: the 64 bytes in base64) under the configured public key, every file of
// the update list that was downloaded is listed there with its SHA-256, and the new patcher's
// revision stamp is above the running one (no downgrade, no endless relaunch).
#pragma once

#include <cstdint>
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
};

// The checks above; false (after an Error naming the file) refuses the update.
bool VerifyUpdate(const SelfUpdatePlan& plan, const std::vector<std::string>& names);
// Moves each downloaded file of names into the program folder, the installed one aside to
// "<name>___" (mode 0755 set first). A move that still fails after ten retries undoes every swap
// made so far and returns false.
bool SwapUpdateFiles(const SelfUpdatePlan& plan, const std::vector<std::string>& names);

// Platform helpers (elevation_posix.cpp).
bool SetExecutableMode(const char* path);
bool FolderWritable(const char* path);
// The full path of an executable found on PATH; empty when none is there.
std::string FindOnPath(const char* name);
