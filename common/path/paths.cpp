// Path texts: joining, normalising, simplifying and taking paths apart, for byte and UTF-16 texts.
#include "common/path/paths.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds path results for byte and UTF-16 texts from one set of templates. The joining functions
// hand their arguments to a helper that returns a complete string, and Put then copies it into the
// caller's buffer. Because the result exists before the copy starts, an output buffer may also be
// one of the inputs. Concat relies on Normalized, which relies on CollapseSeparators, and the
// resolving functions chain Dirname into Concat. The code keeps no state and works on the text
// alone, without asking the file system.
template <typename C>
size_t Len(const C* s) {
  size_t n = 0;
  if (s != nullptr)
    while (s[n] != 0) ++n;
  return n;
}

// Both slashes separate names on every platform, so a backslash can never be part of a name for
// the helpers that use this.
template <typename C>
bool IsSep(C c) {
  return c == C('/') || c == C('\\');
}

// Copies text into out of size characters, cut and terminated.
template <typename C>
void Put(C* out, int size, const std::basic_string<C>& text) {
  if (out == nullptr || size <= 0) return;
  size_t n = text.size();
  // One place is held back for the terminator: with size 4, "abcdef" is stored as "abc".
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  for (size_t i = 0; i < n; ++i) out[i] = text[i];
  out[n] = 0;
}

template <typename C>
std::basic_string<C> Str(const C* s) {
  return s != nullptr ? std::basic_string<C>(s, Len(s)) : std::basic_string<C>();
}

// A run of mixed separators becomes one sep, at the start and end of the text too: with '/',
// "\\a\/b//" gives "/a/b/".
template <typename C>
std::basic_string<C> CollapseSeparators(const C* in, C sep) {
  std::basic_string<C> r;
  if (in == nullptr) return r;
  size_t n = Len(in);
  r.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (IsSep(in[i])) {
      if (r.empty() || r.back() != sep || (i > 0 && !IsSep(in[i - 1]))) r.push_back(sep);
    } else {
      r.push_back(in[i]);
    }
  }
  return r;
}

template <typename C>
std::basic_string<C> Normalized(const C* in) {
  std::basic_string<C> r = CollapseSeparators(in, C('/'));
  // Separators are already '/' here, so "C:\Dir" matches and gives "c:/Dir", while "C:Dir" has no
  // separator after the colon and keeps its capital.
  if (r.size() >= 3 && r[1] == C(':') && r[2] == C('/') && r[0] >= C('A') && r[0] <= C('Z')) r[0] = C(r[0] + 32);
  return r;
}

// An empty or null side drops out together with the joining '/'. A name with a leading separator
// is still appended, not taken as absolute: "a" and "/b" give "a/b". Any ".." stays in the text;
// removing it is Simplify's work.
template <typename C>
std::basic_string<C> Concat(const C* dir, const C* name) {
  std::basic_string<C> joined;
  if (dir == nullptr || dir[0] == 0) {
    joined = Str(name);
  } else if (name == nullptr || name[0] == 0) {
    joined = Str(dir);
  } else {
    joined = Str(dir);
    joined.push_back(C('/'));
    joined += Str(name);
  }
  // The cut comes before normalising, so separators that are about to collapse still count towards
  // the 259 characters, however large the caller's buffer is.
  if (joined.size() > static_cast<size_t>(kCvMaxPath - 1)) joined.resize(kCvMaxPath - 1);
  std::basic_string<C> r = Normalized(joined.c_str());
  // Reached only when both sides are empty; "." keeps the result usable as a path.
  if (r.empty()) r.push_back(C('.'));
  return r;
}

// The result keeps its closing separator: "a/b/c" gives "a/b/", "a/b/" gives "a/" and "/a" gives
// "/". A text without a folder part, the empty text included, gives ".".
template <typename C>
std::basic_string<C> Dirname(const C* path) {
  size_t n = Len(path);
  // The last separator followed by more text; a separator at the very end does not count.
  size_t end = n;
  while (end > 0 && IsSep(path[end - 1])) --end;
  size_t pos = std::basic_string<C>::npos;
  for (size_t i = 0; i < end; ++i)
    if (IsSep(path[i])) pos = i;
  if (pos == std::basic_string<C>::npos) {
    // Only separators: the root itself.
    if (n > 0 && end == 0) return std::basic_string<C>(1, path[0]);
    return std::basic_string<C>(1, C('.'));
  }
  return std::basic_string<C>(path, pos + 1);
}

template <typename C>
bool IsDotDot(const std::basic_string<C>& p) {
  return p.size() == 2 && p[0] == C('.') && p[1] == C('.');
}

// Resolves "." and ".." with a stack of kept parts: "a/b/../c" pushes a and b, pops b, then pushes
// c, giving "a/c". "/.." stays "/", "../x" is unchanged, and "a/.." leaves nothing, so the result
// is empty and callers must expect that.
template <typename C>
std::basic_string<C> Simplify(const C* path, const C* separators) {
  std::basic_string<C> p = Str(path);
  if (p.size() > static_cast<size_t>(kCvMaxPath - 1)) p.resize(kCvMaxPath - 1);
  std::basic_string<C> seps = Str(separators);
  if (seps.empty() || p.empty()) return p;
  // Split at every separator character; empty parts count (a leading '/' gives an empty root).
  std::vector<std::basic_string<C>> parts;
  std::basic_string<C> cur;
  for (C c : p) {
    if (seps.find(c) != std::basic_string<C>::npos) {
      parts.push_back(cur);
      cur.clear();
      // At most 127 parts are split off; the text after that separator is not read.
      if (parts.size() == 127) break;
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(cur);

  // A root ("" of a leading separator, or a drive "c:") cannot be left by "..".
  auto is_root = [](const std::basic_string<C>& s, size_t index) {
    return index == 0 && (s.empty() || (s.size() == 2 && s[1] == C(':')));
  };
  // The two vectors are pushed and popped together, so kept_root[i] always describes kept[i].
  std::vector<std::basic_string<C>> kept;
  std::vector<bool> kept_root;
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (part.size() == 1 && part[0] == C('.')) continue;
    if (IsDotDot(part)) {
      // Only an ordinary name is cancelled. A kept ".." must stay, or "../.." would shrink to
      // nothing instead of climbing two levels.
      if (!kept.empty() && !kept_root.back() && !IsDotDot(kept.back())) {
        kept.pop_back();
        kept_root.pop_back();
      } else if (!kept.empty() && kept_root.back()) {
        // Above the root is the root.
      } else {
        kept.push_back(part);  // a relative path that climbs keeps its ".."
        kept_root.push_back(false);
      }
      continue;
    }
    kept.push_back(part);
    kept_root.push_back(is_root(part, i));
  }
  std::basic_string<C> r;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) r += seps;
    r += kept[i];
  }
  // A lone root keeps its separator ("/" and "c:/").
  if (kept.size() == 1 && kept_root[0]) r += seps;
  return r;
}

// Path parts without empty ones.
template <typename C>
std::vector<std::basic_string<C>> Parts(const C* path) {
  std::vector<std::basic_string<C>> parts;
  std::basic_string<C> cur;
  for (size_t i = 0, n = Len(path); i < n; ++i) {
    if (IsSep(path[i])) {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(path[i]);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Each folder of from that to does not share becomes one "../", followed by the rest of to. From
// "a/b/f.txt" to "a/c/g.txt" the shared part is "a", so the result is "../c/g.txt". Names are
// compared exactly, with upper and lower case distinct.
template <typename C>
std::basic_string<C> MakeRel(const C* from, const C* to) {
  // from names a file: its folder parts are compared with to's parts as whole names.
  std::vector<std::basic_string<C>> f = Parts(from);
  std::vector<std::basic_string<C>> t = Parts(to);
  // The last part is dropped as the file name even if it is really a folder, so a caller starting
  // from a folder must add some name below it.
  if (!f.empty()) f.pop_back();
  size_t common = 0;
  while (common < f.size() && common < t.size() && f[common] == t[common]) ++common;
  std::basic_string<C> r;
  for (size_t i = common; i < f.size(); ++i) {
    r.push_back(C('.'));
    r.push_back(C('.'));
    r.push_back(C('/'));
  }
  for (size_t i = common; i < t.size(); ++i) {
    if (i > common) r.push_back(C('/'));
    r += t[i];
  }
  // Nothing is left when to is the very folder that holds from.
  if (r.empty()) r.push_back(C('.'));
  return r;
}

// Only the first character of drive is used, so "c" and "c:" mean the same. "c", "dir", "f" and
// "txt" give "c:dir\f.txt"; no separator is added after the drive.
template <typename C>
std::basic_string<C> MakePath(const C* drive, const C* dir, const C* name, const C* ext) {
  std::basic_string<C> r;
  if (drive != nullptr && drive[0] != 0) {
    r.push_back(drive[0]);
    r.push_back(C(':'));
  }
  if (dir != nullptr && dir[0] != 0) {
    r += Str(dir);
    if (!IsSep(r.back())) r.push_back(C('\\'));
  }
  if (name != nullptr) r += Str(name);
  if (ext != nullptr && ext[0] != 0) {
    if (ext[0] != C('.')) r.push_back(C('.'));
    r += Str(ext);
  }
  return r;
}

// Cuts "c:/dir/f.tar.gz" into "c:", "/dir/", "f.tar" and ".gz", so joining the four pieces
// restores the path unless one was cut. No sizes are passed in: drive must hold 3 characters and
// each other buffer 256, terminators included. A null output is skipped.
template <typename C>
void Split(const C* path, C* drive, C* dir, C* name, C* ext) {
  const size_t kPart = 256;
  auto put = [&](C* out, size_t cap, const std::basic_string<C>& s) {
    if (out == nullptr) return;
    Put(out, static_cast<int>(cap), s);
  };
  std::basic_string<C> p = Str(path);
  std::basic_string<C> d;
  if (p.size() >= 2 && p[1] == C(':')) {
    d = p.substr(0, 2);
    p = p.substr(2);
  }
  put(drive, 3, d);
  size_t slash = std::basic_string<C>::npos;
  for (size_t i = 0; i < p.size(); ++i)
    if (IsSep(p[i])) slash = i;
  std::basic_string<C> folder = slash == std::basic_string<C>::npos ? std::basic_string<C>() : p.substr(0, slash + 1);
  std::basic_string<C> rest = slash == std::basic_string<C>::npos ? p : p.substr(slash + 1);
  // The dot is searched after the last separator, so a dot in a folder name does not count. ".cfg"
  // has an empty name and the extension ".cfg".
  size_t dot = rest.rfind(C('.'));
  std::basic_string<C> base = dot == std::basic_string<C>::npos ? rest : rest.substr(0, dot);
  std::basic_string<C> extension = dot == std::basic_string<C>::npos ? std::basic_string<C>() : rest.substr(dot);
  put(dir, kPart, folder);
  put(name, kPart, base);
  put(ext, kPart, extension);
}

}  // namespace

// ---- joining and normalising ----

void CvToUnixPath(char* out, int size, const char* in) { Put(out, size, CollapseSeparators(in, '/')); }
// Unlike CvNormalizePath, the slash conversions leave the drive letter as it is: "C:\A" becomes
// "C:/A".
void CvToUnixPath(char16_t* out, int size, const char16_t* in) { Put(out, size, CollapseSeparators(in, u'/')); }
void CvToDosPath(char* out, int size, const char* in) { Put(out, size, CollapseSeparators(in, '\\')); }
void CvToDosPath(char16_t* out, int size, const char16_t* in) { Put(out, size, CollapseSeparators(in, u'\\')); }
void CvNormalizePath(char* out, int size, const char* in) { Put(out, size, Normalized(in)); }
void CvNormalizePath(char16_t* out, int size, const char16_t* in) { Put(out, size, Normalized(in)); }
void CvConcatPath(char* out, int size, const char* dir, const char* name) { Put(out, size, Concat(dir, name)); }
void CvConcatPath(char16_t* out, int size, const char16_t* dir, const char16_t* name) {
  Put(out, size, Concat(dir, name));
}

// base names a file, and name is taken relative to its folder: "ui/main.lua" with "x.lua" gives
// "ui/x.lua". The separator Dirname keeps and the one Concat adds collapse into one.
void CvResolveRelPath(char* out, int size, const char* base, const char* name) {
  std::string dir = Dirname(base != nullptr ? base : "");
  Put(out, size, Concat(dir.c_str(), name));
}

void CvResolveRelPath(char16_t* out, int size, const char16_t* base, const char16_t* name) {
  std::u16string dir = Dirname(base != nullptr ? base : u"");
  Put(out, size, Concat(dir.c_str(), name));
}

void CvMakeRelPath(char* out, int size, const char* from, const char* to) { Put(out, size, MakeRel(from, to)); }
void CvMakeRelPath(char16_t* out, int size, const char16_t* from, const char16_t* to) {
  Put(out, size, MakeRel(from, to));
}

void CvMakePath(char* out, int size, const char* drive, const char* dir, const char* name, const char* ext) {
  Put(out, size, MakePath(drive, dir, name, ext));
}
void CvMakePath(char16_t* out, int size, const char16_t* drive, const char16_t* dir, const char16_t* name,
                const char16_t* ext) {
  Put(out, size, MakePath(drive, dir, name, ext));
}

void CvSimplifyPath(char* out, int size, const char* path, const char* separators) {
  Put(out, size, Simplify(path, separators));
}
void CvSimplifyPath(char16_t* out, int size, const char16_t* path, const char16_t* separators) {
  Put(out, size, Simplify(path, separators));
}

// ---- taking paths apart ----

void CvSplitPath(const char* path, char* drive, char* dir, char* name, char* ext) { Split(path, drive, dir, name, ext); }
void CvSplitPath(const char16_t* path, char16_t* drive, char16_t* dir, char16_t* name, char16_t* ext) {
  Split(path, drive, dir, name, ext);
}

void CvDirname(char* out, int size, const char* path) { Put(out, size, Dirname(path != nullptr ? path : "")); }
void CvDirname(char16_t* out, int size, const char16_t* path) { Put(out, size, Dirname(path != nullptr ? path : u"")); }

// Returns a pointer into path, valid only as long as that text. A closing separator counts here,
// unlike in Dirname, so "a/b/" gives "".
const char* CvBasename(const char* path) {
  if (path == nullptr) return "";
  const char* r = path;
  for (const char* p = path; *p != 0; ++p)
    if (IsSep(*p)) r = p + 1;
  return r;
}

void CvBasename(char* out, int size, const char* path) { Put(out, size, std::string(CvBasename(path))); }

// The returned text starts after the dot, whereas CvSplitPath keeps the dot. Without a dot it
// points at path's own terminator, so the result is empty but never null.
const char* CvExtension(const char* path) {
  if (path == nullptr) return "";
  const char* dot = strrchr(path, '.');
  return dot != nullptr ? dot + 1 : path + strlen(path);
}

// Shortens the caller's text in place, so it needs a writable buffer. Only the last extension
// goes: "a.tar.gz" becomes "a.tar". A dot that ends the text is left standing.
void CvChopExtension(char* path) {
  if (path == nullptr) return;
  char* dot = strrchr(path, '.');
  if (dot != nullptr && dot[1] != 0) *dot = 0;
}
