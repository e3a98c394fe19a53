// Log copy and secret wiping of the crash reporter.
#include "diag/crashreport/report_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file/file_utils.h"
#include "common/text/utf8.h"

namespace {

// Copies the crashed program's log and overwrites registered secrets in the report's files.
// CopyProgramLog finds the log by name and copies it whole or, for one program's large log, as
// head and tail. WipeSecrets takes the list from ReadSecrets and changes a file in place, so it
// has to run after that file is written and before it is uploaded.
constexpr size_t kWholeBelow = 0x6000;  // a smaller game log is copied whole
constexpr size_t kHead = 0x4000;
// Head and tail add up to kWholeBelow (16384 + 8192 = 24576), so for a log of at least that size
// they never overlap and the tail offset is not negative. Keep the three in step.
constexpr size_t kTail = 8192;

// The entry of folder whose name equals name without regard to case; empty when none.
std::string FindNoCase(const std::string& folder, const std::string& name) {
  std::string found;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return found;
  // Without an exact match, the last entry that readdir returns wins.
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      found = folder + "/" + e->d_name;
      if (name == e->d_name) break;  // an exact match wins
    }
  }
  closedir(d);
  return found;
}

// write may accept only part of the data, so the loop goes on with the rest.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reaching the end of the file before n bytes counts as failure.
bool ReadAt(int fd, char* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t r = pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    at += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Both parts are read before the output is created, so a failed read leaves no file behind. O_EXCL
// makes an existing output file a failure.
bool HeadAndTail(const std::string& from, const std::string& to, size_t size) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string head(kHead, 0), tail(kTail, 0);
  bool ok = ReadAt(in, head.data(), kHead, 0) && ReadAt(in, tail.data(), kTail, static_cast<off_t>(size - kTail));
  close(in);
  if (!ok) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return false;
  static const char kHeadMark[] = "\n========== LOG HEAD ==========\n";
  static const char kTailMark[] = "\n========== LOG TAIL ==========\n";
  ok = WriteAll(out, kHeadMark, sizeof(kHeadMark) - 1) && WriteAll(out, head.data(), head.size()) &&
       WriteAll(out, kTailMark, sizeof(kTailMark) - 1) && WriteAll(out, tail.data(), tail.size());
  close(out);
  return ok;
}

void Overwrite(char* data, size_t size, const char* what, size_t n) {
  // An empty pattern would match everywhere without advancing p, and the loop would not end.
  if (n == 0 || n > size) return;
  char* p = data;
  char* end = data + size;
  while (p + n <= end) {
    void* hit = memmem(p, static_cast<size_t>(end - p), what, n);
    if (hit == nullptr) break;
    // The replacement has the same length, so every offset in the dump stays valid.
    memset(hit, '*', n);
    p = static_cast<char*>(hit) + n;
  }
}

}  // namespace

bool CopyProgramLog(const std::string& folder, const std::string& program_name, const std::string& to) {
  if (strcasecmp(program_name.c_str(), "Lumenfield.exe") == 0) {
    std::string log = FindNoCase(folder, "Duskmere.log");
    struct stat st;
    if (log.empty() || stat(log.c_str(), &st) != 0) return false;
    size_t size = static_cast<size_t>(st.st_size);
    if (size < kWholeBelow) return CvCopyFile(log.c_str(), to.c_str(), true);
    return HeadAndTail(log, to, size);
  }
  std::string name = program_name;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  std::string log = FindNoCase(folder, name + ".log");
  struct stat st;
  // An empty log counts as none here, unlike in the branch above.
  if (log.empty() || stat(log.c_str(), &st) != 0 || st.st_size == 0) return false;
  return CvCopyFile(log.c_str(), to.c_str(), true);
}

void WipeSecrets(const std::string& path, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  // mmap refuses a length of zero.
  if (fstat(fd, &st) != 0 || st.st_size == 0) {
    close(fd);
    return;
  }
  size_t size = static_cast<size_t>(st.st_size);
  // MAP_SHARED carries the changes into the file; the mapping outlives the descriptor closed
  // below.
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return;
  char* data = static_cast<char*>(map);
  for (const std::string& s : secrets) {
    Overwrite(data, size, s.data(), s.size());
    // The same text as UTF-16, as wide strings hold it.
    std::vector<char16_t> wide(s.size() + 1);
    // UTF-16 needs no more units than UTF-8 has bytes, so size + 1 leaves room for the terminator.
    // Text that is not valid UTF-8 gives a negative result and is wiped only as raw bytes.
    int units = utf8_2_ucs2(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), wide.data(),
                            static_cast<int>(wide.size()));
    if (units > 0) Overwrite(data, size, reinterpret_cast<const char*>(wide.data()), static_cast<size_t>(units) * 2);
  }
  msync(map, size, MS_SYNC);
  munmap(map, size);
}

// Reads until the writing end is closed, then splits the data into records of a 4-byte length in
// native byte order and that many bytes.
std::vector<std::string> ReadSecrets(int fd) {
  std::vector<std::string> out;
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  size_t at = 0;
  while (at + 4 <= all.size()) {
    uint32_t n;
    memcpy(&n, all.data() + at, 4);
    at += 4;
    // A truncated last record is dropped; the complete ones before it are still returned.
    if (n > all.size() - at) break;
    out.emplace_back(all.data() + at, n);
    at += n;
  }
  return out;
}
