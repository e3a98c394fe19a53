// The registry stand-in: a value file per hive, replaced atomically under a lock file.
#include "platform/system/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/file/file_object.h"
#include "common/file/file_utils.h"
#include "common/system/lock_file.h"
#include "common/text/string_utils.h"
#include "platform/system/folders.h"

namespace {

// Keeps string values in a text file per hive and handles the whole file at a time. A read loads
// all entries and searches them in order; a change goes through Update, which locks, loads, lets a
// callback edit the entries and writes them back. Escape and Unescape must stay exact opposites,
// because tabs and line feeds separate the fields and lines. Nothing is kept in memory between
// calls, so changes by other processes are seen.
struct Entry {
  std::string key, name, value;
};

const char* HiveName(CvRegistryHive hive) { return hive == CV_HKEY_CURRENT_USER ? "hkcu" : "hklm"; }

// With create false a missing configuration folder is not made, so a plain lookup leaves the disk
// as it was.
bool StorePath(CvRegistryHive hive, bool create, std::string* out) {
  char folder[kCvNarrowPathSize];
  if (!CvGetFolder(CV_FOLDER_CONFIG, folder, sizeof(folder), create)) return false;
  *out = std::string(folder) + "/registry-" + HiveName(hive);
  return true;
}

// A null name equals the empty one, which is how the key's default value is found.
bool SameName(const std::string& a, const char* b) { return CvCompareStringI(a.c_str(), b != nullptr ? b : "") == 0; }

// A tab inside a value becomes a backslash and a 't', so the tabs left in a line are the field
// separators.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the end of a field has nothing to escape and is kept.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char n = s[++i];
    // An unlisted character after a backslash stands for itself, which is also how a doubled
    // backslash becomes one.
    out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
  }
  return out;
}

// A missing file is an empty store; a line that is not three fields is skipped.
std::vector<Entry> ReadStore(const std::string& path) {
  std::vector<Entry> entries;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return entries;
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) != 0) {
    if (n < 0) {
      // A read interrupted by a signal is tried again instead of ending the text early.
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t t1 = line.find('\t');
    // Only the first two tabs split the line; whatever follows the second belongs to the value.
    size_t t2 = t1 == std::string::npos ? std::string::npos : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    entries.push_back({Unescape(line.substr(0, t1)), Unescape(line.substr(t1 + 1, t2 - t1 - 1)),
                       Unescape(line.substr(t2 + 1))});
  }
  return entries;
}

bool WriteStore(const std::string& path, const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries) text += Escape(e.key) + "\t" + Escape(e.name) + "\t" + Escape(e.value) + "\n";
  return CvReplaceFileContents(path.c_str(), text.data(), text.size(), 0600);
}

// Runs change over the store under the hive's lock and writes the result.
template <typename Change>
bool Update(CvRegistryHive hive, Change change) {
  std::string path;
  if (!StorePath(hive, true, &path)) return false;
  std::string lock_name = std::string("registry-") + HiveName(hive) + ".lock";
  int lock = CvOpenLockFile(lock_name.c_str(), true);
  if (lock < 0) return false;
  // The store must be read after the lock is taken. Read earlier, it could miss another writer's
  // change, and writing it back would undo that change.
  std::vector<Entry> entries = ReadStore(path);
  bool changed = change(entries);
  // The callback returns whether it changed anything; false skips the write and counts as success.
  bool ok = !changed || WriteStore(path, entries);
  close(lock);
  return ok;
}

// Null and line breaks are refused in a key; backslashes are normal path separators and pass.
bool ValidKey(const char* key) { return key != nullptr && strpbrk(key, "\n\r") == nullptr; }

}  // namespace

// Takes no lock and returns the first match. A null buf or a size of 0 makes it a test for whether
// the value exists.
bool CvRegGetString(CvRegistryHive hive, const char* key, const char* name, char* buf, int size) {
  if (buf != nullptr && size > 0) buf[0] = 0;
  if (!ValidKey(key)) return false;
  std::string path;
  if (!StorePath(hive, false, &path)) return false;
  for (const Entry& e : ReadStore(path)) {
    if (SameName(e.key, key) && SameName(e.name, name)) {
      if (buf != nullptr && size > 0) CvCopySafeUtf(buf, size, e.value.c_str());
      return true;
    }
  }
  return false;
}

bool CvRegSetString(CvRegistryHive hive, const char* key, const char* name, const char* value) {
  if (!ValidKey(key) || value == nullptr) {
    errno = EINVAL;
    return false;
  }
  return Update(hive, [&](std::vector<Entry>& entries) {
    for (Entry& e : entries) {
      if (SameName(e.key, key) && SameName(e.name, name)) {
        // Only the value is replaced, so the key and name keep the spelling they were first stored
        // with.
        e.value = value;
        return true;
      }
    }
    entries.push_back({key, name != nullptr ? name : "", value});
    return true;
  });
}

bool CvRegDeleteValue(CvRegistryHive hive, const char* key, const char* name) {
  if (!ValidKey(key)) {
    errno = EINVAL;
    return false;
  }
  return Update(hive, [&](std::vector<Entry>& entries) {
    size_t before = entries.size();
    // Removes every matching entry, so duplicate lines in the file go together. Comparing the
    // sizes tells Update whether a write is needed.
    std::erase_if(entries, [&](const Entry& e) { return SameName(e.key, key) && SameName(e.name, name); });
    return entries.size() != before;
  });
}

bool CvRegGetStorePath(CvRegistryHive hive, char* buf, int size) {
  std::string path;
  if (buf == nullptr || size <= 0 || !StorePath(hive, false, &path)) return false;
  // A path that does not fit is refused rather than cut, since a shortened path would name another
  // file.
  if (path.size() + 1 > static_cast<size_t>(size)) return false;
  memcpy(buf, path.c_str(), path.size() + 1);
  return true;
}
