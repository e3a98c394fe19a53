// The desktop shortcut of a launch channel: a link that opens the channel's launcher page, made
// once per channel at start-up (the window decides when and records success in the user settings).
//
// On this platform a shortcut is a freedesktop link file in the user's desktop folder
// (CV_FOLDER_DESKTOP): Type=Link, URL= the channel page, Comment=Lumenfield shortcut (the mark that
// the file is the patcher's own) and Icon= the client's icon: bin32/Lumenfield.png under the working
// folder when the install ships it, else the patcher's product icon written as a PNG to
// <product folder root>/icons/Lumenfield.png (no Icon= when that fails; the link is made). Names by
// channel index: 0 "더스크미어.desktop", 1 "하늘빛_더스크미어.desktop", 2..6 "더스크미어_<code>.desktop".
// A file of that name that carries the mark is kept untouched; one without it is replaced. Only an
// http(s) address without blanks or control characters becomes a shortcut's target.
#pragma once

#include <string>

class PatchWindow;

class DesktopShortcut {
 public:
  DesktopShortcut(PatchWindow* owner, const char* target, int channel);
  // Makes or keeps the shortcut; true when a recognised shortcut exists afterwards.
  bool Create();
  // The file name of a channel's shortcut (empty outside 0..6).
  static std::string FileName(int channel);

 private:
  // Whether the existing file is the patcher's own; a readable file that is not is deleted.
  bool CheckExisting(const char* path);
  bool Save(const char* path);

  PatchWindow* owner_;
  std::string target_;
  int channel_;
};

// Makes the shortcut of channel (0..6) to url; false when it could not be made.
bool CreateDesktopShortcut(PatchWindow* window, const char* url, int channel);
