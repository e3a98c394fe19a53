// Records of the patch web service's answers: one entry of the patch list (also used for single
// file downloads) and one entry of the driver list. The service client fills them (patch_client.h);
// the patch run hands the patch list to the download manager.
#pragma once

#include <cstdint>
#include <vector>

#include "base/cry_string.h"

struct PatchInfo {
  CryString baseUrl;      // empty: the client's base URL
  CryString urlPath;      // appended to the base URL
  CryString localFolder;  // empty: "patch_data"
  CryString fileName;     // the local file's name (checked before anything is written)
};

using PatchInfoList = std::vector<PatchInfo>;

struct DriverInfo {
  CryString name;
  int32_t kind = 0;  // 1 network, else video; set for the local drivers only
  int32_t version[4] = {0, 0, 0, 0};
};

using DriverInfoList = std::vector<DriverInfo>;
