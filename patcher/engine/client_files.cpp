// The table of the client folders and their places in the install root.
#include "patcher/engine/client_files.h"

#include <cstring>

#include "common/file/file_utils.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/patch_config.h"
#include "patcher/fs/host_io.h"

const ClientFolder kClientFolders[kClientFolderCount] = {
    {"bin64", ClientFolder::k64Binaries, true, nullptr, kClientFileName, nullptr, "Failed to extract bin64 files"},
    // The anti-cheat folder and its launcher go to the install root itself. The start never runs
    // the launcher: it keeps the master's name, and runs as a program when its bytes are one.
    {"easyanticheat", ClientFolder::kAntiCheat, false, nullptr, nullptr, "launch_game.exe",
     "Failed to extract EasyAntiCheat files"},
    {kClientFolder, ClientFolder::kAlways, true, kClientFileName, kClientFileName, nullptr,
     "Failed to extract bin32 files"},
};

bool ClientFolderUsed(const ClientFolder& folder, const PatchConfig& config) {
  switch (folder.when) {
    case ClientFolder::k64Binaries: return config.use_64binaries;
    case ClientFolder::kAntiCheat: return config.use_easy_anti_cheat;
    case ClientFolder::kAlways: break;
  }
  return true;
}

const ClientFolder& ClientFolderNamed(const char* folder) {
  for (const ClientFolder& entry : kClientFolders) {
    if (std::strcmp(entry.folder, folder) == 0) return entry;
  }
  return kClientFolders[kClientFolderCount - 1];
}

std::string InstallFolder(const char* name) {
  std::string matched = name;
  int root = host_io::OpenFolder(".");
  if (root >= 0) {
    std::string found;
    if (host_io::MatchCaseBeneath(root, name, &found)) matched = found;
    host_io::CloseDescriptor(root);
  }
  char cwd[4096];
  CvCurrentDir(cwd, sizeof(cwd));
  return std::string(cwd) + "/" + matched;
}

std::string ClientMountFolder(const ClientFolder& folder) {
  if (folder.ownMount) return InstallFolder(folder.folder);
  char cwd[4096];
  CvCurrentDir(cwd, sizeof(cwd));
  return cwd;
}

const ClientFolder& StartedClientFolder(bool run64) { return ClientFolderNamed(run64 ? "bin64" : kClientFolder); }
