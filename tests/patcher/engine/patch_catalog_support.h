// The engine tests' view of a patch_data folder as the downloader hands it to the applier: its
// pieces, "<from>to<to>_pak" plain and "..._pak_cNN" the chunks of a CompressZ stream.
#pragma once

#include <cstdio>
#include <string>

#include "patcher/engine/downloader_api.h"
#include "patcher/fs_bulk/bulk_test_support.h"

namespace cvtest {

inline PatchCatalog CatalogOf(const std::string& folder) {
  PatchCatalog catalog;
  for (const auto& [name, bytes] : bulktest::ReadHostTree(folder)) {
    unsigned from = 0, to = 0, chunk = 0;
    if (sscanf(name.c_str(), "%uto%u_pak_c%u", &from, &to, &chunk) >= 2) catalog[{from, to, chunk}] = name;
  }
  return catalog;
}

}  // namespace cvtest
