// The directory-search record of the Cv file functions (CvFindFirstFile, CvOpenDir ...), laid out
// as the Win32 find-data record so that the game file system and the copy engine can keep it.
#pragma once

#include <cstdint>

#include "common/file/file_time.h"

// Attribute bits of dirent_t::dwFileAttributes and CryGetFileAttributes.
#define CV_FILE_ATTRIBUTE_READONLY 0x01u
#define CV_FILE_ATTRIBUTE_HIDDEN 0x02u
#define CV_FILE_ATTRIBUTE_DIRECTORY 0x10u
#define CV_FILE_ATTRIBUTE_NORMAL 0x80u
#define CV_FILE_ATTRIBUTE_REPARSE_POINT 0x400u  // a junction (symbolic link)
#define CV_INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

struct dirent_t {
  uint32_t dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t dwReserved0;
  uint32_t dwReserved1;
  char cFileName[260];
  char cAlternateFileName[14];
};
