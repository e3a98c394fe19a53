// The product name, the save-game folder and the working folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/file/file_utils.h"
#include "common/file/junction.h"
#include "common/log/log.h"
#include "common/path/paths.h"
#include "common/text/code_page.h"
#include "platform/system/folders.h"

namespace {

char g_product[64];
char g_save_game_dir[260];
char g_product_folder[4096];

void CopyCut(char* out, size_t size, const char* text) {
  size_t n = text != nullptr ? strlen(text) : 0;
  if (n > size - 1) n = size - 1;
  if (n > 0) memcpy(out, text, n);
  out[n] = 0;
}

// An existing product folder is adopted only when it is a real folder of the current user that no
// one else can write to: another user could otherwise prepare a folder whose "Working" leads the
// program elsewhere.
bool SafeToAdopt(const std::string& folder) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != geteuid()) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  std::string manifest = folder + "/manifest";
  if (lstat(manifest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return true;
}

bool MakeProductFolder(const std::string& folder) {
  // The folder itself is made with one mkdir, so that of two processes only one makes it.
  if (mkdir(folder.c_str(), 0755) != 0) return false;
  std::string manifest = folder + "/manifest";
  FILE* f = fopen(manifest.c_str(), "wbe");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

// Finds (or makes) the product folder whose "Working" leads to install_root.
bool FindProductFolder(const std::string& install_root, std::string* found) {
  if (g_product[0] == 0) return false;
  char root[4096];
  if (!CvGetFolder(CV_FOLDER_PRODUCT_ROOT, root, sizeof(root), true)) return false;
  char first[4096];
  CvConcatPath(first, sizeof(first), root, g_product);
  for (int i = 0; i < 1000; ++i) {
    std::string candidate = first;
    if (i > 0) candidate += std::to_string(i - 1);
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0) {
      if (errno != ENOENT) continue;
      if (MakeProductFolder(candidate)) {
        *found = candidate;
        return true;
      }
      if (errno != EEXIST) return false;  // the folder cannot be made at all
      // Made by someone else just now: looked at like any existing folder.
    }
    if (!SafeToAdopt(candidate)) continue;
    std::string working = candidate + "/Working";
    if (CvIsJunctionTo(working.c_str(), install_root.c_str())) {
      *found = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace

void CvSetProduct(const char* name) { CopyCut(g_product, sizeof(g_product), name); }
const char* CvGetProduct() { return g_product; }

void CvSetSaveGameDir(const char* dir) { CopyCut(g_save_game_dir, sizeof(g_save_game_dir), dir); }

bool CvGetSaveGameDir(char* buf, int size) {
  if (g_save_game_dir[0] == 0) return false;
  if (buf != nullptr && size > 0) CopyCut(buf, static_cast<size_t>(size), g_save_game_dir);
  return true;
}

bool CvGetSafeSaveGameDir(char16_t* buf, int count) {
  if (buf == nullptr || count <= 0) return false;
  buf[0] = 0;
  if (g_product[0] == 0) return false;
  char documents[4096];
  if (!CvGetFolder(CV_FOLDER_DOCUMENTS, documents, sizeof(documents), false)) return false;
  char16_t wide_documents[kCvMaxPath];
  char16_t wide_product[64];
  if (CvUtf8To16(wide_documents, kCvMaxPath, documents) <= 0 || CvUtf8To16(wide_product, 64, g_product) <= 0)
    return false;
  // A join cut to the path size would make and report a folder of a shortened name.
  size_t documents_units = 0, product_units = 0;
  while (wide_documents[documents_units] != 0) ++documents_units;
  while (wide_product[product_units] != 0) ++product_units;
  if (documents_units + 1 + product_units > static_cast<size_t>(kCvMaxPath - 1)) return false;
  char16_t joined[kCvMaxPath];
  CvConcatPath(joined, kCvMaxPath, wide_documents, wide_product);
  char narrow[4096];
  if (CvUtf16To8(narrow, sizeof(narrow), joined, -1) > 0) CvMakeDir(narrow, true);  // failure ignored
  int i = 0;
  for (; i < count - 1 && joined[i] != 0; ++i) buf[i] = joined[i];
  buf[i] = 0;
  return true;
}

bool CvSetWorkingDirFor(const char* executable_path, bool use_junction) {
  if (executable_path == nullptr || executable_path[0] == 0) return false;
  // The joined text below is cut to the 260-character path size: a longer executable path would
  // give a wrong install root (its own folder, say) instead of a failure.
  if (strlen(executable_path) + 6 >= static_cast<size_t>(kCvMaxPath)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // The install root is the folder above the executable's folder.
  char joined[4096];
  CvConcatPath(joined, sizeof(joined), executable_path, "../..");
  char root[4096];
  CvSimplifyPath(root, sizeof(root), joined, "/");
  if (root[0] == 0) return false;
  if (!use_junction) return CvChDir(root);

  std::string folder;
  if (!FindProductFolder(root, &folder)) return false;
  std::string working = folder + "/Working";
  char16_t wide_root[4096];
  if (CvUtf8To16(wide_root, 4096, root) <= 0) return false;
  if (!CvCreateJunction(working.c_str(), wide_root)) return false;
  if (!CvChDir(working.c_str())) return false;
  CopyCut(g_product_folder, sizeof(g_product_folder), folder.c_str());
  return true;
}

bool CvSetWorkingDir(bool use_junction) {
  char exe[4096];
  if (!CvGetProcessPath(exe, sizeof(exe))) return false;
  return CvSetWorkingDirFor(exe, use_junction);
}

bool CvGetProductFolder(char* buf, int size) {
  if (g_product_folder[0] == 0) return false;
  if (buf != nullptr && size > 0) CopyCut(buf, static_cast<size_t>(size), g_product_folder);
  return true;
}
