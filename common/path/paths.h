// Path texts of the common library: joining, normalising, simplifying, splitting and cutting
// paths; the process-wide product name and save-game folder; and the working folder.
//
// The library's normal form uses '/' as the separator, collapses runs of separators and writes a
// drive letter standing before ":/" in lower case. Buffers are given with their size in characters
// and every output is cut to that size (always terminated when size > 0). Internal buffers hold
// 260 characters with the terminator. char16_t forms take UTF-16 texts with the same rules.
//
// The working folder: CvSetWorkingDir(true) makes "<product folder>/Working" a junction to the
// install root (the folder above the executable's folder) and changes the current directory to
// it, so relative paths of the process resolve inside the install root through a fixed path.
// The product folder lies under the product folder root of platform/system/folders.h, named after
// the product with a number appended for a further install.
#pragma once

#include "common/cvcommon_api.h"

inline constexpr int kCvMaxPath = 260;

// Product name and save-game folder (plain globals, set during start-up).
CVCOMMON_API void CvSetProduct(const char* name);
CVCOMMON_API const char* CvGetProduct();
CVCOMMON_API void CvSetSaveGameDir(const char* dir);
CVCOMMON_API bool CvGetSaveGameDir(char* buf, int size);
// <documents folder>/<product>, created when missing; false when no product is set.
CVCOMMON_API bool CvGetSafeSaveGameDir(char16_t* buf, int count);

CVCOMMON_API bool CvSetWorkingDir(bool use_junction);
// CvSetWorkingDir for a given executable path (the install root is two levels above it).
CVCOMMON_API bool CvSetWorkingDirFor(const char* executable_path, bool use_junction);
// The product folder CvSetWorkingDir took (empty before a successful call with a junction).
CVCOMMON_API bool CvGetProductFolder(char* buf, int size);

// Joining and normalising.
CVCOMMON_API void CvToUnixPath(char* out, int size, const char* in);
CVCOMMON_API void CvToUnixPath(char16_t* out, int size, const char16_t* in);
CVCOMMON_API void CvToDosPath(char* out, int size, const char* in);
CVCOMMON_API void CvToDosPath(char16_t* out, int size, const char16_t* in);
CVCOMMON_API void CvNormalizePath(char* out, int size, const char* in);
CVCOMMON_API void CvNormalizePath(char16_t* out, int size, const char16_t* in);
CVCOMMON_API void CvConcatPath(char* out, int size, const char* dir, const char* name);
CVCOMMON_API void CvConcatPath(char16_t* out, int size, const char16_t* dir, const char16_t* name);
CVCOMMON_API void CvResolveRelPath(char* out, int size, const char* base, const char* name);
CVCOMMON_API void CvResolveRelPath(char16_t* out, int size, const char16_t* base, const char16_t* name);
CVCOMMON_API void CvMakeRelPath(char* out, int size, const char* from, const char* to);
CVCOMMON_API void CvMakeRelPath(char16_t* out, int size, const char16_t* from, const char16_t* to);
// drive + ':' , dir + '\' (unless it ends in a separator), name, '.' + ext; cut to size.
CVCOMMON_API void CvMakePath(char* out, int size, const char* drive, const char* dir, const char* name,
                             const char* ext);
CVCOMMON_API void CvMakePath(char16_t* out, int size, const char16_t* drive, const char16_t* dir,
                             const char16_t* name, const char16_t* ext);
CVCOMMON_API void CvSimplifyPath(char* out, int size, const char* path, const char* separators);
CVCOMMON_API void CvSimplifyPath(char16_t* out, int size, const char16_t* path, const char16_t* separators);

// Taking paths apart.
CVCOMMON_API void CvSplitPath(const char* path, char* drive, char* dir, char* name, char* ext);
CVCOMMON_API void CvSplitPath(const char16_t* path, char16_t* drive, char16_t* dir, char16_t* name,
                              char16_t* ext);
CVCOMMON_API void CvDirname(char* out, int size, const char* path);
CVCOMMON_API void CvDirname(char16_t* out, int size, const char16_t* path);
CVCOMMON_API const char* CvBasename(const char* path);
CVCOMMON_API void CvBasename(char* out, int size, const char* path);
CVCOMMON_API const char* CvExtension(const char* path);
CVCOMMON_API void CvChopExtension(char* path);
