// pak: a command-line tool over the pak engine, for operators and for test fixtures.
//
//   pak list FILE          one line per used record: name, offset, stored size, spare, MD5 hex
//   pak extract FILE DIR   every record as a file below DIR
//   pak create FILE DIR    a new archive of every file below DIR (names in lower case)
//   pak check FILE DIR     exit 0 only when FILE holds exactly DIR's files, bytes and MD5 equal
//
// A file whose name the engine would never look up (a leading '.', as in .gitignore or .git/,
// or a name over 260 characters) is left out by create and check, one line on standard error
// naming it and why: such a file is never game data, since the game could not open it. An
// archive from elsewhere that holds such a record: extract leaves it out the same way, and
// check reports it.
//
// The archive key comes from the environment variable CV_PAK_KEY (32 hex digits), never from an
// argument. A damaged archive gives a one-line reason on standard error and exit code 1; wrong
// usage exit code 2.
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/digest/md5.h"
#include "common/file/file_time.h"
#include "common/log/log.h"
#include "common/text/format.h"
#include "patcher/fs/host_io.h"
#include "patcher/fs/pack.h"
#include "patcher/fs/pak_format.h"
#include "patcher/fs/pak_key.h"

namespace {

constexpr int64_t kPiece = 1048576;

// Keeps the first Error message (else the first other one of level Always and above): the reason
// printed when a step fails.
class ReasonLog : public ICvLogHandler {
 public:
  void OnAttach() override {}
  void OnDetach() override {}
  void Log(K7LogLevel level, const char* fmt, va_list args) override {
    if (level < K7LOG_ALWAYS || level == K7LOG_WARNING) return;
    std::string& slot = level == K7LOG_ERROR ? error_ : other_;
    if (!slot.empty()) return;
    char text[1024];
    int n = CvFormatStringV(text, sizeof text, fmt, args);
    slot.assign(text, n > 0 ? static_cast<size_t>(n) : 0);
  }
  void Warning(EValidatorModule, EValidatorSeverity, const char*, va_list) override {}
  void Error(const char* text) override {
    if (error_.empty() && text != nullptr) error_ = text;
  }
  void FlushLogToFile() override {}
  std::string Reason() const { return error_.empty() ? other_ : error_; }

 private:
  std::string error_;
  std::string other_;
};

ReasonLog g_log;

int Fail(const std::string& what) {
  std::string line = what;
  std::string reason = g_log.Reason();
  if (!reason.empty()) line += ": " + reason;
  std::fprintf(stderr, "pak: %s\n", line.c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: pak list FILE | pak extract FILE DIR | pak create FILE DIR | pak check FILE DIR\n"
               "the archive key is read from CV_PAK_KEY (32 hex digits)\n");
  return 2;
}

std::string Hex(const uint8_t md5[16]) {
  char out[33];
  FormatDigest(md5, out);
  return out;
}

bool OpenArchive(Pack* pack, const char* path, int flags) {
  return pack->Open(path, flags) && pack->ReadRecordTable(nullptr);
}

// Every file below the folder, by its lower-case relative name.
bool CollectFiles(int rootFd, const std::string& relative, std::map<std::string, std::string>* files,
                  std::string* error) {
  std::vector<host_io::FolderEntry> entries;
  if (!host_io::ListFolderBeneath(rootFd, relative.c_str(), &entries)) {
    *error = "cannot list folder (" + relative + ")";
    return false;
  }
  for (const host_io::FolderEntry& e : entries) {
    std::string path = relative.empty() ? e.name : relative + "/" + e.name;
    if (e.isFolder) {
      if (!CollectFiles(rootFd, path, files, error)) return false;
      continue;
    }
    std::string lower = path;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (!files->emplace(lower, path).second) {
      *error = "two files have the name (" + lower + ") in lower case";
      return false;
    }
  }
  return true;
}

// Drops the files that no record could be made for, each named on standard error with the reason.
void LeaveOutUncreatable(std::map<std::string, std::string>* files) {
  for (auto it = files->begin(); it != files->end();) {
    const char* why = nullptr;
    if (PakIsCreatableRecordName(it->first.c_str(), &why)) {
      ++it;
      continue;
    }
    std::fprintf(stderr, "pak: left out %s: %s\n", it->second.c_str(), why);
    it = files->erase(it);
  }
}

bool ReadHostFile(int rootFd, const std::string& relative, std::string* bytes, FILETIME* written) {
  int fd = host_io::OpenBeneath(rootFd, relative.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  int64_t size = host_io::DescriptorSize(fd);
  bytes->assign(static_cast<size_t>(size < 0 ? 0 : size), '\0');
  bool ok = size >= 0 && host_io::ReadAt(fd, bytes->data(), size, 0) == size;
  if (written != nullptr) CvGetDescriptorTimes(fd, nullptr, nullptr, written);
  host_io::CloseDescriptor(fd);
  return ok;
}

bool ReadRecord(Pack& pack, PakFileEntry* record, std::string* bytes) {
  bytes->assign(record->fileSize, '\0');
  int64_t pos = 0;
  while (pos < static_cast<int64_t>(record->fileSize)) {
    int64_t got = pack.ReadEntryData(record, bytes->data() + pos, kPiece, &pos);
    if (got <= 0) return false;
  }
  return true;
}

int List(const char* file) {
  Pack pack;
  if (!OpenArchive(&pack, file, Pack::kOpenReadOnly)) return Fail(std::string("cannot read ") + file);
  std::vector<PakFileEntry> records = pack.UsedRecords();
  std::sort(records.begin(), records.end(),
            [](const PakFileEntry& a, const PakFileEntry& b) { return std::strcmp(a.name, b.name) < 0; });
  for (const PakFileEntry& r : records) {
    std::printf("%s %llu %llu %llu %s\n", r.name, static_cast<unsigned long long>(r.offset),
                static_cast<unsigned long long>(r.storedSize), static_cast<unsigned long long>(r.spare),
                Hex(r.md5).c_str());
  }
  return 0;
}

int Extract(const char* file, const char* dir) {
  Pack pack;
  if (!OpenArchive(&pack, file, Pack::kOpenReadOnly)) return Fail(std::string("cannot read ") + file);
  int rootFd = host_io::OpenFolder(dir);
  if (rootFd < 0) return Fail(std::string("cannot open folder ") + dir);
  int status = 0;
  for (const PakFileEntry& copy : pack.UsedRecords()) {
    if (!PakIsServedRecordName(copy.name)) {
      const char* why = nullptr;
      PakIsCreatableRecordName(copy.name, &why);
      std::fprintf(stderr, "pak: left out %s: %s\n", copy.name, why);
      continue;
    }
    PakFileEntry* record = pack.FindRecord(copy.name);
    std::string bytes;
    if (record == nullptr || !ReadRecord(pack, record, &bytes)) {
      status = Fail(std::string("cannot read record ") + copy.name);
      break;
    }
    std::string name = copy.name;
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) host_io::MakeFoldersBeneath(rootFd, name.substr(0, slash).c_str());
    int fd = host_io::OpenBeneath(rootFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || host_io::WriteAt(fd, bytes.data(), static_cast<int64_t>(bytes.size()), 0) !=
                      static_cast<int64_t>(bytes.size())) {
      if (fd >= 0) host_io::CloseDescriptor(fd);
      status = Fail("cannot write " + name);
      break;
    }
    if (copy.lastWriteTime != 0) {
      FILETIME written = CvU64ToFileTime(copy.lastWriteTime);
      CvSetDescriptorTimes(fd, &written, &written);
    }
    host_io::CloseDescriptor(fd);
  }
  host_io::CloseDescriptor(rootFd);
  return status;
}

int Create(const char* file, const char* dir) {
  int rootFd = host_io::OpenFolder(dir);
  if (rootFd < 0) return Fail(std::string("cannot open folder ") + dir);
  std::map<std::string, std::string> files;
  std::string error;
  if (!CollectFiles(rootFd, "", &files, &error)) {
    host_io::CloseDescriptor(rootFd);
    return Fail(error);
  }
  LeaveOutUncreatable(&files);
  Pack pack;
  if (!pack.Open(file, Pack::kOpenCreate)) {
    host_io::CloseDescriptor(rootFd);
    return Fail(std::string("cannot create ") + file + " (it must not exist yet)");
  }
  for (const auto& [name, hostName] : files) {
    std::string bytes;
    FILETIME written{};
    if (!ReadHostFile(rootFd, hostName, &bytes, &written)) {
      host_io::CloseDescriptor(rootFd);
      return Fail("cannot read " + hostName);
    }
    int64_t size = static_cast<int64_t>(bytes.size());
    PakFileEntry* record = pack.AddRecord(name.c_str(), &size);
    if (record == nullptr) {
      host_io::CloseDescriptor(rootFd);
      return Fail("cannot add " + name);
    }
    int64_t pos = 0;
    while (pos < size) {
      int64_t piece = std::min(kPiece, size - pos);
      if (pack.WriteEntryData(record, bytes.data() + pos, piece, &pos) != piece) {
        host_io::CloseDescriptor(rootFd);
        return Fail("cannot write " + name);
      }
    }
    uint8_t digest[16];
    md5(bytes.data(), static_cast<int>(bytes.size()), digest);
    PakRecordSetMd5(record, digest);
    record->creationTime = record->lastWriteTime = CvFileTimeToU64(written);
  }
  host_io::CloseDescriptor(rootFd);
  if (!pack.WriteRecordTable()) return Fail(std::string("cannot write the table of ") + file);
  return 0;
}

int Check(const char* file, const char* dir) {
  Pack pack;
  if (!OpenArchive(&pack, file, Pack::kOpenReadOnly)) return Fail(std::string("cannot read ") + file);
  int rootFd = host_io::OpenFolder(dir);
  if (rootFd < 0) return Fail(std::string("cannot open folder ") + dir);
  std::map<std::string, std::string> files;
  std::string error;
  if (!CollectFiles(rootFd, "", &files, &error)) {
    host_io::CloseDescriptor(rootFd);
    return Fail(error);
  }
  LeaveOutUncreatable(&files);
  int problems = 0;
  for (const PakFileEntry& copy : pack.UsedRecords()) {
    if (!PakIsServedRecordName(copy.name)) {
      std::printf("never looked up: %s\n", copy.name);
      ++problems;
    } else if (files.count(copy.name) == 0) {
      std::printf("only in archive: %s\n", copy.name);
      ++problems;
    }
  }
  for (const auto& [name, hostName] : files) {
    PakFileEntry* record = pack.FindRecord(name.c_str());
    if (record == nullptr) {
      std::printf("only in folder: %s\n", name.c_str());
      ++problems;
      continue;
    }
    std::string onDisk, inPak;
    if (!ReadHostFile(rootFd, hostName, &onDisk, nullptr) || !ReadRecord(pack, record, &inPak)) {
      std::printf("unreadable: %s\n", name.c_str());
      ++problems;
      continue;
    }
    uint8_t digest[16];
    md5(onDisk.data(), static_cast<int>(onDisk.size()), digest);
    if (onDisk != inPak) {
      std::printf("bytes differ: %s\n", name.c_str());
      ++problems;
    } else if (std::memcmp(digest, record->md5, 16) != 0) {
      std::printf("md5 differs: %s\n", name.c_str());
      ++problems;
    }
  }
  host_io::CloseDescriptor(rootFd);
  return problems == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string command = argv[1];
  bool needsDir = command == "extract" || command == "create" || command == "check";
  if (!(command == "list" && argc == 3) && !(needsDir && argc == 4)) return Usage();

  const char* hex = std::getenv("CV_PAK_KEY");
  uint8_t key[16];
  if (hex == nullptr || !ParsePakArchiveKey(hex, key)) {
    std::fprintf(stderr, "pak: CV_PAK_KEY must hold the archive key as 32 hex digits\n");
    return 2;
  }
  SetPakArchiveKey(key);
  WipePakKeyBytes(key, sizeof key);
  CvSetLogHandler(&g_log);

  int status;
  if (command == "list") {
    status = List(argv[2]);
  } else if (command == "extract") {
    status = Extract(argv[2], argv[3]);
  } else if (command == "create") {
    status = Create(argv[2], argv[3]);
  } else {
    status = Check(argv[2], argv[3]);
  }
  CvSetLogHandler(nullptr);
  ClearPakArchiveKey();
  return status;
}
