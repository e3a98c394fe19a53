// The installed game's revision: the stamp in the ".corvane" section of the game client, read
// before the patch service is asked for patches.
#include <string>

#include "patcher/engine/engine_seams.h"
#include "patcher/fs/host_io.h"
#include "platform/system/section_reader.h"

std::string InstalledClientPath(const char* root) {
  std::string path = std::string(kClientFolder) + "/" + kClientFileName;
  int folder = host_io::OpenFolder(root);
  if (folder < 0) return path;
  std::string matched;
  if (host_io::MatchCaseBeneath(folder, path, &matched)) path = matched;
  host_io::CloseDescriptor(folder);
  return path;
}

bool ReadClientRevision(int64_t* revision) {
  *revision = 0;
  return CvReadSectionStamp(InstalledClientPath(".").c_str(), ".corvane", revision) == CV_SECTION_READ;
}
