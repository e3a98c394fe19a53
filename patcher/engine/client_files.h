// The client files: the folders (and the root files that go with them) that the extraction copies
// out of the master pak into the install root once the patches are applied, the configuration
// switch that brings each, and where each goes. The extraction (patch_applier.cpp) and the space
// count of the apply (apply_space.cpp) read this one table, so what is counted is what is written.
#pragma once

#include <string>

struct PatchConfig;

struct ClientFolder {
  enum Switch { kAlways, k64Binaries, kAntiCheat };
  const char* folder;    // in the master and below the install root
  Switch when;           // the configuration switch that brings it
  bool ownMount;         // mounted as a host folder of its own (made when missing); else the
                         // install root is mounted and the folder lies below it
  const char* last;      // the file of the folder replaced after all others; null: none
  const char* rootFile;  // a file of the master's root extracted into the install root after the
                         // folder; null: none
  const char* failure;   // logged when the folder can not be extracted
};

// In the order of the extraction: bin32, whose client carries the revision that the next run
// starts from, last (its client last of all), so an extraction that fails anywhere leaves the old
// revision and the next run extracts again.
inline constexpr int kClientFolderCount = 3;
extern const ClientFolder kClientFolders[kClientFolderCount];

bool ClientFolderUsed(const ClientFolder& folder, const PatchConfig& config);
// The table's entry of a folder ("bin64"); bin32's for a name the table lacks.
const ClientFolder& ClientFolderNamed(const char* folder);
// A folder of the install root (the current folder) as a full host path, in the case the install
// already spells it, else as given.
std::string InstallFolder(const char* name);
// The host folder that the extraction of folder mounts: its own, or the install root.
std::string ClientMountFolder(const ClientFolder& folder);
