// Path and small helpers of the engine base.
#include "base/path_helpers.h"

#include <cstring>
#include <ctime>

#include "common/path/paths.h"

namespace {

// Splits, joins and tidies paths, and wraps a few time, atomic and memory calls. IsSlash serves
// joining and trimming, while IsDirStop adds the drive ':' for splitting. The string functions
// build on one another: JoinPath uses the two trailing-slash functions, and NormalizeMountPath
// chains conversion, trimming and PrependSlash. No function here keeps state between calls.
inline bool IsSlash(char c) { return c == '/' || c == '\\'; }
inline bool IsDirStop(char c) { return c == '/' || c == '\\' || c == ':'; }

// The directory part of a C path as _splitpath gives it (drive removed, trailing separator kept),
// with a trailing slash added.
CryString SplitDirWithSlash(const char* path) {
  if (path == nullptr) return CryString();
  const char* p = path;
  // Testing p[0] first keeps an empty string from being read past its terminator.
  if (p[0] != 0 && p[1] == ':') p += 2;
  const char* last = nullptr;
  for (const char* q = p; *q != 0; ++q)
    if (IsSlash(*q)) last = q;
  if (last == nullptr) return CryString();
  // last + 1 keeps the separator, so "C:/a/b.txt" gives "/a/". AddTrailingSlash then only has to
  // turn a closing '\\' into '/'.
  return AddTrailingSlash(CryString(p, last + 1));
}

}  // namespace

CryString JoinPath(const CryString& dir, const CryString& name) {
  // A name that opens with a separator supplies the joint itself, so "a/" and "/b/" give "a/b".
  // Any other name keeps its own ending: "a" and "b/" give "a/b/".
  if (name.IsEmpty() || !IsSlash(name.c_str()[0])) {
    CryString result = AddTrailingSlash(dir);
    result.Append(name);
    return result;
  }
  CryString joined = StripTrailingSlash(dir);
  joined.Append(name);
  return StripTrailingSlash(joined);
}

CryString AddTrailingSlash(const CryString& path) {
  int n = path.GetLength();
  // Empty stays empty, so JoinPath with an empty dir yields a relative name instead of one rooted
  // at "/".
  if (n == 0) return path;
  char last = path.c_str()[n - 1];
  if (last == '/') return path;
  if (last == '\\') {
    CryString result = path.Substring(0, n - 1);
    result.Append("/");
    return result;
  }
  CryString result = path;
  result.Append("/");
  return result;
}

CryString StripTrailingSlash(const CryString& path) {
  int n = path.GetLength();
  // Takes off one separator at most: "a//" becomes "a/", and "/" becomes empty.
  if (n > 0 && IsSlash(path.c_str()[n - 1])) return path.Substring(0, n - 1);
  return path;
}

CryString ToForwardSlashes(const CryString& path) {
  if (path.FindChar('\\') < 0) return path;
  CryString result = path;
  result.ReplaceChar('\\', '/');
  return result;
}

CryString GetDirectoryPart(const CryString& path) {
  const char* s = path.c_str();
  for (int i = path.GetLength() - 1; i >= 0; --i)
    if (IsDirStop(s[i])) return path.Substring(0, i + 1);
  // Without a separator or drive colon the whole path comes back, not an empty string.
  return path;
}

void SplitPathParts(const CryString& path, CryString& dir, CryString& name, CryString& ext) {
  dir.Reset();
  name.Reset();
  ext.Reset();
  int n = path.GetLength();
  if (n == 0) return;
  const char* s = path.c_str();
  int dot = -1;
  // Scans backwards and overwrites ext and dot at each '.', so the leftmost dot of the last
  // component decides: "a/b.tar.gz" gives "a/", "b" and "tar.gz". Stopping at the first separator
  // keeps dots in folder names out of it.
  for (int i = n - 1; i >= 0; --i) {
    char c = s[i];
    if (c == '.') {
      ext = CryString(s + i + 1, s + n);
      dot = i;
    } else if (IsDirStop(c)) {
      dir = CryString(s, s + i + 1);
      name = CryString(s + i + 1, s + (dot >= 0 ? dot : n));
      return;
    }
  }
  name = CryString(s, s + (dot >= 0 ? dot : n));
}

void SplitPathDirName(const CryString& path, CryString& dir, CryString& name) {
  CryString ext;
  SplitPathParts(path, dir, name, ext);
}

CryString GetFirstDirectoryName(const char* path) {
  CryString dir = SplitDirWithSlash(path);
  const char* s = dir.c_str();
  int first = -1;
  for (int i = 0; s[i] != 0; ++i) {
    // The name lies between the first two separators: "/a/b/c.txt" is cut to "/a/b/" and gives
    // "a". With fewer than two the result is empty.
    if (IsSlash(s[i])) {
      if (first < 0) {
        first = i;
      } else {
        return CryString(s + first + 1, s + i);
      }
    }
  }
  return CryString();
}

CryString GetLastDirectoryName(const char* path) {
  CryString dir = SplitDirWithSlash(path);
  const char* s = dir.c_str();
  int last = -1;
  for (int i = dir.GetLength() - 1; i >= 0; --i) {
    if (IsSlash(s[i])) {
      if (last < 0) {
        last = i;
      } else {
        return CryString(s + i + 1, s + last);
      }
    }
  }
  return CryString();
}

CryString NormalizeMountPath(const CryString& path) {
  CryString result = ToForwardSlashes(path);
  result.MakeLower();
  result.TrimRight();
  // Must come before the strip, which would turn the root "/" into an empty string.
  if (result.GetLength() == 1 && result.c_str()[0] == '/') return result;
  result = StripTrailingSlash(result);
  const char* s = result.c_str();
  // Drive, rooted and dot paths stay as they are; "Data\\Maps\\" ends as "/data/maps". The length
  // tests come before the characters are read, and an empty path stays empty.
  if (result.GetLength() > 0 && !(result.GetLength() > 1 && s[1] == ':') && s[0] != '/' && s[0] != '.')
    return PrependSlash(result);
  return result;
}

void NormalizePathBuffer(char* out, const char* path) {
  CvNormalizePath(out, kCvMaxPath, path);
  size_t n = strlen(out);
  if (n > 0 && out[n - 1] == '/') out[n - 1] = 0;
}

void NormalizePathBuffer(char16_t* out, const char16_t* path) {
  CvNormalizePath(out, kCvMaxPath, path);
  size_t n = 0;
  while (out[n] != 0) ++n;
  if (n > 0 && out[n - 1] == u'/') out[n - 1] = 0;
}

const char* GetFileNamePart(const char* path) {
  if (path == nullptr) return path;
  // The result points into path and lives no longer than it does. A path ending in a separator
  // gives an empty string.
  for (int i = static_cast<int>(strlen(path)) - 1; i >= 0; --i)
    if (IsDirStop(path[i])) return path + i + 1;
  return path;
}

const char* FindLastSlashChar(const char* text) { return strrchr(text, '/'); }
const char* FindText(const char* text, const char* pattern) { return strstr(text, pattern); }

bool LocalTime64(const int64_t* t, tm* out) {
  time_t v = static_cast<time_t>(*t);
  return localtime_r(&v, out) != nullptr;
}

// mktime reads the fields as local time and also normalises them in the caller's struct.
int64_t MakeTime64(tm* t) { return static_cast<int64_t>(mktime(t)); }

int64_t Time64(int64_t* out) {
  int64_t now = static_cast<int64_t>(time(nullptr));
  if (out != nullptr) *out = now;
  return now;
}

uint64_t GetInterruptTime() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds count 10,000,000 units each and nanoseconds a hundredth: 2 s and 500 ns give
  // 20,000,005.
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// Returns the value before the addition, unlike the next two: from 5, AtomicAdd by 1 returns 5 but
// AtomicIncrement returns 6.
int32_t AtomicAdd(volatile int32_t* counter, int32_t n) { return __atomic_fetch_add(counter, n, __ATOMIC_SEQ_CST); }
int32_t AtomicIncrement(volatile int32_t* counter) { return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST); }
int32_t AtomicDecrement(volatile int32_t* counter) { return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST); }

void ZeroBytes(void* p, int n) { memset(p, 0, static_cast<size_t>(n)); }
// The ranges must not overlap here; MoveBytes allows it.
void CopyBytes(void* dst, const void* src, int n) { memcpy(dst, src, static_cast<size_t>(n)); }
void MoveBytes(void* dst, const void* src, int n) { memmove(dst, src, static_cast<size_t>(n)); }

int CompareDigest16(const void* a, const void* b) {
  int r = memcmp(a, b, 16);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

const char* GetEntryName(const dirent_t* entry) { return entry->cFileName; }
bool IsNotDirectory(const dirent_t* entry) { return (entry->dwFileAttributes & 0x10u) == 0; }
