// The folders of the system on this platform. Each folder has a freedesktop default and an
// environment override (used as is when set and not empty), so tests and demos run in temporary
// folders:
//
//   folder               override              default
//   product folder root  CV_PRODUCT_ROOT_DIR   $XDG_DATA_HOME, else ~/.local/share
//   documents            CV_DOCUMENTS_DIR      XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents
//   temporary            CV_TEMP_DIR           $TMPDIR, else /tmp
//   runtime (locks)      CV_RUNTIME_DIR        $XDG_RUNTIME_DIR/corvane, else <temporary>/corvane-<uid>
//   configuration        CV_CONFIG_DIR         $XDG_CONFIG_HOME/corvane, else ~/.config/corvane
//   desktop              CV_DESKTOP_DIR        XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop
//
// The product folder root stands where the Windows system drive's root stood: the product folder
// (with its "manifest" and "Working" junction, common/path/paths.h) is made inside it. The
// runtime folder is made on request with mode 0700 (lock files); the others as they are needed.
#pragma once

#include "common/cvcommon_api.h"

enum CvFolder {
  CV_FOLDER_PRODUCT_ROOT = 0,
  CV_FOLDER_DOCUMENTS = 1,
  CV_FOLDER_TEMP = 2,
  CV_FOLDER_RUNTIME = 3,
  CV_FOLDER_CONFIG = 4,
  CV_FOLDER_DESKTOP = 5,
};

// Writes the folder's absolute path (no trailing '/') into buf; false when it does not fit or no
// home folder is known. With create the folder is made (with parents) when missing; the runtime
// folder is then made with mode 0700.
CVCOMMON_API bool CvGetFolder(CvFolder folder, char* buf, int size, bool create);
// The name of the environment variable that overrides folder.
CVCOMMON_API const char* CvFolderOverrideVariable(CvFolder folder);
