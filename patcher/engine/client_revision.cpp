// The installed game's revision: the stamp in the ".corvane" section of the game client, read
// before the patch service is asked for patches.
#include <string>

#include "patcher/engine/engine_seams.h"
#include "patcher/fs/host_io.h"
#include "platform/system/section_reader.h"

namespace {

// The client relative to the working folder, found in whatever case the install folder spells it.
std::string ClientPath() {
  std::string path = std::string(kClientFolder) + "/" + kClientFileName;
  int root = host_io::OpenFolder(".");
  if (root < 0) return path;
  std::string matched;
  if (host_io::MatchCaseBeneath(root, path, &matched)) path = matched;
  host_io::CloseDescriptor(root);
  return path;
}

}  // namespace

bool ReadClientRevision(int64_t* revision) {
  *revision = 0;
  return CvReadSectionStamp(ClientPath().c_str(), ".corvane", revision) == CV_SECTION_READ;
}
