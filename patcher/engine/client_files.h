// The client files: the folders (and the root files that go with them) that the extraction copies
// out of the master pak into the install root once the patches are applied, the configuration
// switch that brings each, where each goes, and the program in it that the start runs, under the
// name the start runs it by. The extraction (patch_applier.cpp), the space count of the apply
// (apply_space.cpp) and the client start (client_start.cpp) read this one table, so what is
// counted is what is written, and what is started is where the extraction put it.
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
  const char* program;   // the file of the folder that the start runs, as the start spells it
                         // (the master holds lower-case names); extracted under that name and
                         // runnable; null: none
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
// The folder whose program the start runs: bin64's with the 64-bit start, else bin32's.
const ClientFolder& StartedClientFolder(bool run64);
