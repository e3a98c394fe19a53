// The file downloads of the service client: patch-info files, the patcher's own update files and
// the supplements listed in supplement.txt.
#include <cstdio>
#include <string>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/text/number_text.h"
#include "patcher/engine/page_link.h"
#include "patcher/engine/curl_stream.h"
#include "patcher/engine/patch_client.h"
#include "patcher/engine/service_reply.h"

namespace {

// Fetches remote files into a local folder and turns down results that cannot be what was asked
// for. Every fetch goes through DownloadOne, which checks the name, streams the body to disk and
// then reads the file back. The patcher and supplement downloads build one-entry lists for that
// same path. The supplement list has to be fetched before the supplements are, because
// ReadSupplementList reads it from the local folder.
constexpr const char* kDownloadFolder = "patch_data";
constexpr const char* kSupplementList = "supplement.txt";
// Larger blocks than stdio's default keep the write side out of the way of the network.
constexpr size_t kFileBufferSize = 1 << 20;

}  // namespace

// The supplement list, the signed manifest of the update and its signature, then the files the
// self-update places in the patcher's folder (the patcher last).
const char* const PatchClient::kPatcherFiles[] = {
    kSupplementList, "update.manifest", "update.manifest.sig", "libcvdiag.so", "libcvcommon.so", "libtessel.so", "patcher",
};
// Index 3 is libcvdiag.so. The patch run hands the names from here on to SelfUpdate, so an entry
// added ahead of it has to raise this number.
const int PatchClient::kFirstPlacedFile = 3;
const int PatchClient::kPatcherFileCount = static_cast<int>(sizeof(kPatcherFiles) / sizeof(kPatcherFiles[0]));

bool PatchClient::DownloadFiles(const PatchInfoList& list) {
  for (const PatchInfo& entry : list) {
    if (!DownloadOne(entry)) return false;
  }
  return true;
}

bool PatchClient::DownloadOne(const PatchInfo& entry) {
  if (!IsSafeFileName(entry.fileName.c_str())) {
    K7Log(K7LOG_ERROR, "refused download: bad file name [%s]", PrintableText(entry.fileName.c_str()).c_str());
    return false;
  }
  std::string url = entry.baseUrl.IsEmpty() ? GetBaseUrl() : std::string(entry.baseUrl.c_str());
  // Base and path are joined with no separator, so one of them must bring the slash: "base/a" and
  // "b.bin" give "base/ab.bin".
  url += entry.urlPath.c_str();
  std::string path = entry.localFolder.IsEmpty() ? std::string(kDownloadFolder) : std::string(entry.localFolder.c_str());
  path += "/";
  path += entry.fileName.c_str();

  // Opening with "wb" empties an existing copy at once, so the previous file is lost even when the
  // transfer then fails.
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    K7Log(K7LOG_ERROR, "Failed to open %s", path.c_str());
    return false;
  }
  setvbuf(file, nullptr, _IOFBF, kFileBufferSize);
  bool ok = true;
  {
    curl_file_stream sink(file);
    Result r = Perform(url.c_str(), &sink);
    if (r.outcome == Outcome::kCurlError) {
      K7Log(K7LOG_ERROR, "Failed: DownloadFiles(%s) CURLE(%d)", url.c_str(), r.curlCode);
    }
    ok = r.outcome == Outcome::kOk;
    // close() stands first so that it runs after a failed transfer too. Its result counts because
    // buffered data may reach the disk only here, where a full disk can still fail it.
    if (!sink.close() && ok) {
      K7Log(K7LOG_ERROR, "failed to write output file [%s]", path.c_str());
      ok = false;
    }
  }
  if (ok) {
    FILE* check = fopen(path.c_str(), "rb");
    if (check == nullptr) {
      K7Log(K7LOG_ERROR, "failed to open output file [%s]", path.c_str());
      ok = false;
    } else {
      int64_t size = CvGetFileSize(path.c_str());
      // Only small files are examined: 300 bytes starting with '<' are taken for a markup page and
      // refused, while 1025 bytes pass whatever they start with.
      if (size <= 1024) {
        int first = fgetc(check);
        if (size <= 0) {
          K7Log(K7LOG_ERROR, "invalid size (%lld) of output file [%s]", static_cast<long long>(size), path.c_str());
          ok = false;
        } else if (first == '<') {
          K7Log(K7LOG_ERROR, "invalid content in output file [%s]", path.c_str());
          ok = false;
        }
      }
      fclose(check);
    }
  }
  // A cut or refused download must not pass for a shorter file on the next read.
  if (!ok) CvRemoveFile(path.c_str());
  return ok;
}

bool PatchClient::DownloadPatcherFiles() {
  for (int i = 0; i < kPatcherFileCount; ++i) {
    PatchInfo entry;
    entry.baseUrl = GetUpdateUrl().c_str();
    entry.urlPath = kPatcherFiles[i];
    entry.fileName = kPatcherFiles[i];
    // When the list fails after its file was opened, DownloadOne has removed it, so
    // ReadSupplementList does not pick up a stale list from an earlier run.
    if (!DownloadFiles({entry}) && i != 0) return false;  // the supplement list is optional
  }
  return true;
}

void PatchClient::DownloadSupplements(int64_t ownRevision, std::vector<std::string>* names) {
  for (const std::string& path : ReadSupplementList(ownRevision)) {
    size_t cut = path.find_last_of("/\\");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (!IsSafeFileName(name)) {
      K7Log(K7LOG_ERROR, "refused supplement: bad file name [%s]", PrintableText(path).c_str());
      continue;
    }
    PatchInfo entry;
    // baseUrl stays empty, so supplements come from GetBaseUrl() and not from the update URL. The
    // full path is requested, but only its last part names the local file.
    entry.urlPath = path.c_str();
    entry.fileName = name.c_str();
    if (DownloadFiles({entry})) {
      names->push_back(name);
    } else {
      K7Log(K7LOG_ALWAYS, "failed to download supplement.(%s)", name.c_str());
    }
  }
}

std::vector<std::string> ReadSupplementList(int64_t ownRevision) {
  std::vector<std::string> paths;
  std::string listPath = std::string(kDownloadFolder) + "/" + kSupplementList;
  FILE* file = fopen(listPath.c_str(), "rb");
  if (file == nullptr) return paths;
  std::string text;
  char block[4096];
  for (size_t n; (n = fread(block, 1, sizeof(block), file)) > 0;) text.append(block, n);
  fclose(file);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t bar = line.find('|');
    // A line without a bar, a blank one included, ends the list; entries after it are not read.
    if (bar == std::string::npos) break;
    int64_t version = CvAtoI64(line.c_str(), nullptr, 10);
    // With ownRevision 100, "101|bin/a.so" adds "bin/a.so" and "100|b.so" is skipped.
    if (version > ownRevision) paths.push_back(line.substr(bar + 1));
  }
  return paths;
}
