// File utilities of the common library: files opened, read and written by handle, attributes,
// sizes and times, folders, searches, copies and moves. The host-folder file system, the start-up
// of the patcher and the configuration reader work through these functions instead of the system.
//
// Narrow paths are byte texts (UTF-8, the ANSI code page here); the char16_t forms take UTF-16.
// Handles are the library's own (common/system/handle.h); failures are INVALID_HANDLE_VALUE,
// false, -1 or 0xFFFFFFFF and leave errno in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cvcommon_api.h"
#include "common/file/dirent.h"
#include "common/file/file_time.h"
#include "common/system/handle.h"

// Open flags of CvOpenFile: bits 0-1 the access, then the disposition.
#define CV_OPEN_READ 0x0
#define CV_OPEN_WRITE 0x1
#define CV_OPEN_READWRITE 0x2
#define CV_OPEN_NOACCESS 0x3
#define CV_OPEN_ACCESS_MASK 0x3
#define CV_OPEN_CREATE 0x100      // create always (truncates an existing file)
#define CV_OPEN_EXCLUSIVE 0x400   // with CV_OPEN_CREATE: create only when absent

// Origins of CvSetFilePointer.
#define CV_FILE_BEGIN 0u
#define CV_FILE_CURRENT 1u
#define CV_FILE_END 2u

// fopen-style mode text to open flags; *access (when given) receives 1 read, 2 write,
// 3 read-write or 4 append. -1 for a text without r, w or a.
CVCOMMON_API int cv_mode2flags(const char* mode, int* access);

CVCOMMON_API HANDLE CvOpenFile(const char* path, const char* mode);
CVCOMMON_API HANDLE CvOpenFile(const char* path, int flags, int mode);
CVCOMMON_API HANDLE CvOpenFile(const char16_t* path, int flags, int mode);
CVCOMMON_API bool CvCloseFile(HANDLE file);
CVCOMMON_API bool CvFlushFileBuffers(HANDLE file);
CVCOMMON_API bool CvSetEndOfFile(HANDLE file);
CVCOMMON_API unsigned CvReadFile(HANDLE file, void* buf, unsigned count);
CVCOMMON_API unsigned CvWriteFile(HANDLE file, const void* buf, unsigned count);
// The descriptor behind a file handle (-1 for anything else); for the platform layer only.
CVCOMMON_API int CvGetFileDescriptor(HANDLE file);

CVCOMMON_API int64_t CvGetFileSize(HANDLE file);
CVCOMMON_API int64_t CvGetFileSize(const char* path);
CVCOMMON_API uint64_t CvGetFileSize(const dirent_t* entry);
CVCOMMON_API bool CvSetFilePointer(HANDLE file, int64_t distance, int64_t* new_position, unsigned origin);
CVCOMMON_API bool CvSetFileValidData(HANDLE file, int64_t length);
CVCOMMON_API bool CvGetFileTime(HANDLE file, FILETIME* created, FILETIME* accessed, FILETIME* written);
CVCOMMON_API bool CvSetFileTime(HANDLE file, const FILETIME* created, const FILETIME* accessed,
                                const FILETIME* written);

// Names and attributes.
CVCOMMON_API bool CvFileExists(const char* path);
CVCOMMON_API bool CvFileExists(const char16_t* path);
CVCOMMON_API bool CvRemoveFile(const char* path);
CVCOMMON_API bool CvRemoveFile(const char16_t* path);
CVCOMMON_API bool CvRenameFile(const char* from, const char* to);
CVCOMMON_API bool CvMoveFile(const char* from, const char* to);
CVCOMMON_API bool CvMoveFile(const char16_t* from, const char16_t* to);
CVCOMMON_API bool CvCopyFile(const char* from, const char* to, bool fail_if_exists);
CVCOMMON_API bool CvCopyFile(const char16_t* from, const char16_t* to, bool fail_if_exists);
CVCOMMON_API bool CvCopyFile2(const char* from, const char* to);
// Replaces the file at path with size bytes of data, whole or not at all: written under a
// temporary name beside it that only this process uses, flushed to disk, then renamed over the old
// file, so a reader (or a restart after a kill) finds the old contents or the new, never a part.
// mode: the permission bits of the new file (less the umask). A link standing at the temporary name is not followed.
CVCOMMON_API bool CvReplaceFileContents(const char* path, const void* data, size_t size, unsigned mode);
CVCOMMON_API bool CvEqFile(const char* a, const char* b);
CVCOMMON_API bool CvSetFileHidden(const char* path, bool hidden);
CVCOMMON_API uint64_t CvFileCreationTime(const char* path);
CVCOMMON_API uint64_t CvFileModTime(const char* path);
CVCOMMON_API int CvFormatFileTime(char* buf, int size, uint64_t seconds, const char* format);
// Attributes as CV_FILE_ATTRIBUTE_* bits; CV_INVALID_FILE_ATTRIBUTES when the path is missing.
CVCOMMON_API unsigned CryGetFileAttributes(const char* path);
CVCOMMON_API bool CrySetFileAttributes(const char* path, unsigned attributes);

// Folders.
CVCOMMON_API void CvCurrentDir(char* buf, int size);
CVCOMMON_API bool CvGetCurrentDirectory(unsigned size, char* buf);
CVCOMMON_API bool CvGetCurrentDirectory(unsigned size, char16_t* buf);
CVCOMMON_API bool CvChDir(const char* path);
CVCOMMON_API bool CvChDir(const char16_t* path);
CVCOMMON_API bool CvGetProcessPath(char16_t* buf, int size);
CVCOMMON_API bool CvGetProcessPath(char* buf, int size);
CVCOMMON_API bool CvCreateDirectory(const char* path);
CVCOMMON_API bool CvMakeDir(const char* path, bool recursive);
// Recursive removal never follows a symbolic link or junction: the link itself is removed.
CVCOMMON_API void CvRemoveDir(const char* path, bool recursive);

// Searches. The pattern's last part may hold '*' and '?' ("*.*" matches every name).
CVCOMMON_API HANDLE CvFindFirstFile(const char* pattern, dirent_t* entry);
CVCOMMON_API bool CvFindNextFile(HANDLE find, dirent_t* entry);
CVCOMMON_API void CvFindClose(HANDLE find);
CVCOMMON_API HANDLE CvOpenDir(const char* dir, dirent_t* entry);
CVCOMMON_API bool CvReadDir(HANDLE find, dirent_t* entry);
CVCOMMON_API void CvCloseDir(HANDLE find);
