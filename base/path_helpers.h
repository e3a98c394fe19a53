// Path and small helpers of the engine base, compiled into every module that carries the base.
//
// The path functions take '/' and '\\' as separators (the splitting ones also stop at a drive
// ':') and write '/'. They are pure: each returns a new CryStringT (often a shared copy of the
// argument, which costs no allocation) and never changes its arguments. The game file system's
// mount table normalises every mount point and lookup path with NormalizeMountPath.
#pragma once

#include <cstdint>
#include <ctime>

#include "base/cry_string.h"
#include "common/file/dirent.h"

CryStringT<char> JoinPath(const CryStringT<char>& dir, const CryStringT<char>& name);
CryStringT<char> AddTrailingSlash(const CryStringT<char>& path);
CryStringT<char> StripTrailingSlash(const CryStringT<char>& path);
CryStringT<char> ToForwardSlashes(const CryStringT<char>& path);
CryStringT<char> GetDirectoryPart(const CryStringT<char>& path);
void SplitPathParts(const CryStringT<char>& path, CryStringT<char>& dir, CryStringT<char>& name,
                    CryStringT<char>& ext);
void SplitPathDirName(const CryStringT<char>& path, CryStringT<char>& dir, CryStringT<char>& name);
CryStringT<char> GetFirstDirectoryName(const char* path);
CryStringT<char> GetLastDirectoryName(const char* path);
CryStringT<char> NormalizeMountPath(const CryStringT<char>& path);
// PrependSlash ("/" + path) is declared with the engine string (base/cry_string.h).

// C buffers: out must hold 260 characters.
void NormalizePathBuffer(char* out, const char* path);
void NormalizePathBuffer(char16_t* out, const char16_t* path);
const char* GetFileNamePart(const char* path);

// Thin wrappers.
const char* FindLastSlashChar(const char* text);
const char* FindText(const char* text, const char* pattern);
bool LocalTime64(const int64_t* t, tm* out);
int64_t MakeTime64(tm* t);
int64_t Time64(int64_t* out);
// Time since start-up in 100-ns units, without a system call (the monotonic clock through vDSO).
uint64_t GetInterruptTime();
int32_t AtomicAdd(volatile int32_t* counter, int32_t n);
int32_t AtomicIncrement(volatile int32_t* counter);
int32_t AtomicDecrement(volatile int32_t* counter);
void ZeroBytes(void* p, int n);
void CopyBytes(void* dst, const void* src, int n);
void MoveBytes(void* dst, const void* src, int n);
// memcmp order of two 16-byte digests: -1, 0 or 1.
int CompareDigest16(const void* a, const void* b);
const char* GetEntryName(const dirent_t* entry);
bool IsNotDirectory(const dirent_t* entry);
