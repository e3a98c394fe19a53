// PatchClient: the patcher's client of the patch web service, and its file downloads.
//
// It asks the service what this installation may do (QueryServices -> ServiceInfo), which patch
// files exist for the installed revision (QueryPatches) and which driver versions are recommended
// (QueryDrivers), and downloads the patch-info files (DownloadFiles) and the patcher's own update
// files (DownloadPatcherFiles, DownloadSupplements). It lives in the application object and is
// used by the patch worker only, one request at a time, over one libcurl easy handle.
//
// Every transfer is bounded: a connect time-out, an abort when less than 1 byte/s arrives for a
// while, and an abort as soon as the stop request is raised. Redirects are never followed, and any
// HTTP status but 200 fails the request (logged with the status) without writing its body; only
// the downloader address probe of QueryServices reads 3xx answers. A failed download leaves no
// file behind, and file names from the service are checked before anything is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "patcher/engine/cdn_domain_table.h"
#include "patcher/engine/patch_info.h"
#include "patcher/engine/service_info.h"

class curl_stream_inf;

// Limits of every transfer; tests shorten them.
struct HttpLimits {
  long connectTimeoutMs = 10000;
  long lowSpeedTimeS = 30;  // abort when less than 1 byte/s arrives for this long
};

class PatchClient {
 public:
  static constexpr int kUrlSize = 256;
  static constexpr int kMacSize = 32;

  // libcurl's process-wide start; once, before any thread uses it. Open calls it too.
  static bool GlobalInit();

  PatchClient();
  ~PatchClient();
  PatchClient(const PatchClient&) = delete;
  PatchClient& operator=(const PatchClient&) = delete;

  bool Open();
  bool IsOpen() const { return curl_ != nullptr; }

  bool QueryServices(ServiceInfo* info);
  bool QueryPatches(int64_t revision, PatchInfoList* list);
  bool QueryDrivers(DriverInfoList* list);
  // Downloads each entry in order; false at the first failure.
  bool DownloadFiles(const PatchInfoList& list);
  bool DownloadPatcherFiles();
  // Downloads the supplements newer than ownRevision listed in patch_data/supplement.txt; the
  // names of those that arrived are appended to names.
  void DownloadSupplements(int64_t ownRevision, std::vector<std::string>* names);

  // Service address ("http://host:port/") and the content server of the patcher's own files
  // ("http://host/"); both are set from the page's configuration and cut to 255 bytes.
  void SetBaseUrl(const char* url);
  void SetUpdateUrl(const char* url);
  // Copies taken under the page's text lock (the page may replace them at any time).
  std::string GetBaseUrl() const;
  std::string GetUpdateUrl() const;
  const char* GetMacText() const { return macText_; }
  int64_t GetClientRevision() const { return clientRevision_; }

  void SetLimits(const HttpLimits& limits) { limits_ = limits; }
  // The stop request every transfer watches: a transfer ends as soon as the check says true.
  void SetStopCheck(std::function<bool()> check) { stopCheck_ = std::move(check); }
  bool StopRequested() const { return stopCheck_ && stopCheck_(); }

  // The CDN index of a web seed's host (cdn_domain_table.h); any thread.
  int32_t RegisterCdnDomain(const std::string& url) { return cdnDomains_.Register(url); }
  const CdnDomainTable& CdnDomains() const { return cdnDomains_; }
  CdnDomainTable& CdnDomains() { return cdnDomains_; }

  // Names of the self-update file table, in download order.
  static const char* const kPatcherFiles[];
  static const int kPatcherFileCount;
  // The first name of the table that the self-update places (the ones before it only describe
  // the update).
  static const int kFirstPlacedFile;

 private:
  enum class Outcome { kOk, kCurlError, kStatus };
  struct Result {
    Outcome outcome = Outcome::kOk;
    int curlCode = 0;
    long status = 0;
  };

  Result Perform(const char* url, curl_stream_inf* sink);
  void ApplyLimits(void* handle);
  void ProbeDownloaderAddress(ServiceInfo* info);
  bool DownloadOne(const PatchInfo& entry);

  void* curl_ = nullptr;  // CURL*
  char baseUrl_[kUrlSize] = {};
  char updateUrl_[kUrlSize] = {};
  char macText_[kMacSize] = {};
  int64_t clientRevision_ = 0;
  HttpLimits limits_;
  std::function<bool()> stopCheck_;
  CdnDomainTable cdnDomains_;
};

// Paths of patch_data/supplement.txt whose version is greater than ownRevision, in file order;
// reading ends at the first line without '|'.
std::vector<std::string> ReadSupplementList(int64_t ownRevision);
