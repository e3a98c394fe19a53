#include "patcher/ui/web_view_choice.h"

#include <cstdio>
#include <string>

#include "common/file/file_utils.h"

uint8_t UseCefWebView = 1;

std::string ProgramFolder() {
  char path[4096];
  if (!CvGetProcessPath(path, sizeof(path))) return std::string(".");
  std::string folder = path;
  size_t slash = folder.rfind('/');
  return slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
}

bool ChooseWebView(const char* folder) {
  std::string path = folder != nullptr ? folder : "";
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += kBrowserLayerName;
  // Opened for reading and closed at once: a file that is there but cannot be read (no right, a
  // folder of that name, a dangling link) counts as absent.
  FILE* f = fopen(path.c_str(), "rbe");
  bool readable = false;
  if (f != nullptr) {
    char byte;
    readable = fread(&byte, 1, 1, f) == 1 || !ferror(f);
    fclose(f);
  }
  UseCefWebView = readable ? 1 : 0;
  return readable;
}
