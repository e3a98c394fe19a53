// The hidden attribute of files on this platform, kept where the desktop's file managers look for
// it: the folder's ".hidden" list (one file name per line, the freedesktop convention that GNOME
// Files and Dolphin honour). CvSetFileHidden and CrySetFileAttributes change it; the attribute
// queries and directory searches of the file utilities read it. Inside the common library only.
//
// The list is rewritten as a whole into a temporary file of the same folder and renamed over the
// old one, under a lock on the folder, so readers see the old or the new list and never a part of
// one, and two writers never lose each other's names. Lines that are not ours are kept as they
// stand.
#pragma once

#include <string>
#include <unordered_set>

// Whether the file at path (its last part, a link itself rather than its target) is listed.
bool CvHiddenListHas(const char* path);
// Lists or unlists the file at path in its folder's list; false when the file is missing, its name
// cannot be a line (a line break in it) or the list cannot be written. The list is written only
// when it changes; a list left without any line is removed.
bool CvHiddenListSet(const char* path, bool hidden);
// The names listed in the folder open as dirfd (empty when it has no list).
std::unordered_set<std::string> CvHiddenListNames(int dirfd);
