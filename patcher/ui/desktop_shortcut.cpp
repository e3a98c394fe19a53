// Desktop shortcuts as freedesktop link files, written whole to a temporary name and renamed.
#include "patcher/ui/desktop_shortcut.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/text/string_utils.h"
#include "patcher/engine/patch_app.h"
#include "patcher/resources/resource_files.h"
#include "platform/system/folders.h"
#include "platform/ui/icon_file.h"
#include "platform/ui/png_file.h"

namespace {

// Writes a channel's link file to the desktop and leaves one alone that it recognises as its own.
// Create checks the address and the name first, then lets CheckExisting look for the mark, and
// calls Save when no recognised file is there. Save writes the same kMark that CheckExisting
// compares with; changing the text makes earlier shortcuts count as foreign, so they are deleted
// and written anew.
constexpr const char* kMark = "Lumenfield shortcut";
constexpr const char* kBaseName = "더스크미어";

// A line break in the address would start a new key in the link file. Bytes from 0x80 up pass, so
// UTF-8 text is not refused here.
bool HasControlOrBlank(const std::string& s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Unlike the test for addresses this lets blanks through, as a folder path may contain them.
bool HasControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool IsShortcutTarget(const std::string& url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  return !HasControlOrBlank(url);
}

// The product icon (the patcher's own icon group, its largest picture) as a PNG in the user's icon
// folder, outside the install the patch engine owns; empty when it cannot be written.
std::string WriteProductIcon() {
  size_t size = 0;
  const unsigned char* bytes = PatcherResource(kResourceIcon, &size);
  CvImage picture;
  char root[4096];
  if (bytes == nullptr || !CvDecodeIcon(bytes, size, &picture) ||
      !CvGetFolder(CV_FOLDER_PRODUCT_ROOT, root, sizeof root, true)) {
    K7Log(K7LOG_WARNING, "shortcut: no product icon to write");
    return std::string();
  }
  std::string folder = std::string(root) + "/icons";
  std::string path = folder + "/Lumenfield.png";
  // The path is returned only after the picture is written, so Save never names an icon whose
  // writing failed.
  if (CvMakeDir(folder.c_str(), true) && CvWritePngFile(path.c_str(), picture)) return path;
  K7Log(K7LOG_WARNING, "shortcut: product icon not written to %s (%d)", path.c_str(), errno);
  return std::string();
}

}  // namespace

// A null target becomes an empty one, which Create then refuses.
DesktopShortcut::DesktopShortcut(PatchWindow* owner, const char* target, int channel)
    : owner_(owner), target_(target != nullptr ? target : ""), channel_(channel) {}

std::string DesktopShortcut::FileName(int channel) {
  if (channel == 0) return std::string(kBaseName) + ".desktop";
  if (channel == 1) return std::string("하늘빛_") + kBaseName + ".desktop";
  const char* code = PatchApp::ChannelCode(channel);
  // An empty code gives an empty name, which Create takes as a channel without a shortcut.
  if (code[0] == 0) return std::string();
  return std::string(kBaseName) + "_" + code + ".desktop";
}

bool DesktopShortcut::Create() {
  if (!IsShortcutTarget(target_)) {
    K7Log(K7LOG_ALWAYS, "shortcut target of channel %d is not a web address; no shortcut", channel_);
    return false;
  }
  std::string name = FileName(channel_);
  char desktop[4096];
  if (name.empty() || !CvGetFolder(CV_FOLDER_DESKTOP, desktop, sizeof desktop, true)) {
    K7Log(K7LOG_ALWAYS, "Failed to initialize COM library. Error code = %x", 0x80004005u);
    return false;
  }
  std::string path = std::string(desktop) + "/" + name;
  // A false answer covers both a foreign file, by now deleted, and one that could not be read;
  // Save is tried for either.
  if (CvFileExists(path.c_str()) && CheckExisting(path.c_str())) return true;
  return Save(path.c_str());
}

bool DesktopShortcut::CheckExisting(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    K7Log(K7LOG_ALWAYS, "Failed to load COM library. Error code = %x", 0x80070005u);
    return false;
  }
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    // Files with Windows line ends would otherwise match neither the group name nor the mark.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Any other group heading switches the flag off, so a Comment= further down in another group
    // does not count as the mark.
    if (!line.empty() && line[0] == '[') inEntry = line == "[Desktop Entry]";
    // The 8 skips the length of Comment= itself; the mark is compared without regard to case.
    if (inEntry && line.rfind("Comment=", 0) == 0 && CvCompareStringI(line.c_str() + 8, kMark) == 0) return true;
  }
  in.close();
  CvRemoveFile(path);
  return false;
}

bool DesktopShortcut::Save(const char* path) {
  char cwd[4096] = {};
  CvCurrentDir(cwd, sizeof cwd);
  // The client's own icon when the install ships one beside the client; the executable itself
  // carries none that a desktop here could read.
  std::string icon = std::string(cwd) + "/bin32/Lumenfield.png";
  // The product icon is written only when the client's own is absent; an empty result just drops
  // the Icon= line.
  if (!CvFileExists(icon.c_str())) icon = WriteProductIcon();
  std::string label = FileName(channel_);
  // Cuts the 8 characters of the ending, so the label is the bare file name. This relies on Create
  // having turned away an empty name, since the subtraction would wrap.
  label.resize(label.size() - strlen(".desktop"));

  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Link\n"
       << "Name=" << label << "\n"
       << "Comment=" << kMark << "\n"
       << "URL=" << target_ << "\n";
  // A working folder with a line break would add keys of its own.
  if (!icon.empty() && !HasControl(icon)) text << "Icon=" << icon << "\n";
  const std::string body = text.str();

  bool ok = CvReplaceFileContents(path, body.data(), body.size(), 0644);
  if (!ok) {
    K7Log(K7LOG_ALWAYS, "Failed to save COM library. Error code = %x", 0x80004005u);
  }
  (void)owner_;
  return ok;
}

bool CreateDesktopShortcut(PatchWindow* window, const char* url, int channel) {
  DesktopShortcut shortcut(window, url, channel);
  return shortcut.Create();
}
