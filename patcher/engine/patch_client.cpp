/*
 * Builds the patch service's query addresses, runs them over one reused libcurl handle and hands
 * the replies to the parsers. Open must succeed first, as Perform otherwise reports a failed
 * start. Each query copies the base address under the page's text lock, collects the reply in
 * memory and parses it only after a 200. The service query then probes the downloader address on a
 * handle of its own, and a failed probe leaves the query successful.
 */
#include "patcher/engine/patch_client.h"

#include "patcher/engine/page_link.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "common/log/log.h"
#include "common/text/format.h"
#include "common/text/string_utils.h"
#include "patcher/engine/curl_stream.h"
#include "patcher/engine/patcher_revision.h"
#include "patcher/engine/service_reply.h"
#include "patcher/engine/system_checks.h"

namespace {

// A non-zero return makes libcurl end the transfer with an error code, so a stop reaches the
// caller of Perform as kCurlError, not as an HTTP status.
int AbortOnStop(void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const PatchClient*>(client)->StopRequested() ? 1 : 0;
}

// Header function of the ordinary requests: once the header block is complete, an answer other
// than 200 aborts the transfer before any of its body reaches the sink.
struct StatusGate {
  // The same handle that runs the transfer, so the status can be read while its headers still
  // arrive.
  CURL* handle;
  long refused = 0;
};

// libcurl passes one header line per call, and the block ends with an empty line: CR LF (n is 2)
// or a bare LF (n is 1). Returning n accepts the line; returning 0, which differs from n, makes
// libcurl abort with a write error.
size_t CheckStatus(char* data, size_t size, size_t count, void* userdata) {
  size_t n = size * count;
  if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
    auto* gate = static_cast<StatusGate*>(userdata);
    long status = 0;
    curl_easy_getinfo(gate->handle, CURLINFO_RESPONSE_CODE, &status);
    // An interim answer (1xx) is followed by the real one.
    if (status >= 100 && status < 200) return n;
    if (status != 200) {
      gate->refused = status;
      return 0;
    }
  }
  return n;
}

}  // namespace

bool PatchClient::GlobalInit() {
  // The first result is kept for the whole process: a failed start is not tried again, and
  // concurrent callers wait for the first to finish.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

PatchClient::PatchClient() = default;

PatchClient::~PatchClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

bool PatchClient::Open() {
  if (curl_ != nullptr) return true;
  if (!GlobalInit()) return false;
  curl_ = curl_easy_init();
  return curl_ != nullptr;
}

void PatchClient::SetBaseUrl(const char* url) {
  std::lock_guard<std::mutex> hold(PageTextLock());
  CvCopyString(baseUrl_, kUrlSize, url != nullptr ? url : "");
}

std::string PatchClient::GetBaseUrl() const {
  // The lock is held only for the copy, never during a transfer, so the page can set a new address
  // while a request runs. The mutex is not recursive: a caller must not hold it already.
  std::lock_guard<std::mutex> hold(PageTextLock());
  return baseUrl_;
}

std::string PatchClient::GetUpdateUrl() const {
  std::lock_guard<std::mutex> hold(PageTextLock());
  return updateUrl_;
}

void PatchClient::SetUpdateUrl(const char* url) {
  std::lock_guard<std::mutex> hold(PageTextLock());
  CvCopyString(updateUrl_, kUrlSize, url != nullptr ? url : "");
}

void PatchClient::ApplyLimits(void* handle) {
  CURL* h = static_cast<CURL*>(handle);
  // Keeps libcurl from using signals for its time-outs, which is needed in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits_.connectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits_.lowSpeedTimeS);
  // libcurl calls the progress function only with NOPROGRESS at 0; without this line a stop
  // request would go unnoticed until the transfer ended.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbortOnStop);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
}

PatchClient::Result PatchClient::Perform(const char* url, curl_stream_inf* sink) {
  CURL* h = static_cast<CURL*>(curl_);
  Result result;
  if (h == nullptr) {
    result.outcome = Outcome::kCurlError;
    result.curlCode = CURLE_FAILED_INIT;
    return result;
  }
  // The gate lives on this stack frame and the sink belongs to the caller, while the handle keeps
  // both pointers after the return. Each request therefore sets them anew before it performs.
  StatusGate gate{h};
  ApplyLimits(h);
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlWriteCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CheckStatus);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &gate);
  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The refused status is tested first because the gate's abort also gives a curl error: a 404
  // arrives here as a write error with refused at 404 and must count as kStatus. The second test
  // catches a transfer that finished without the gate seeing its status.
  if (gate.refused != 0 || (code == CURLE_OK && status != 200)) {
    result.outcome = Outcome::kStatus;
    result.status = gate.refused != 0 ? gate.refused : status;
    K7Log(K7LOG_ERROR, "HTTP status %d from %s", static_cast<int>(result.status), url);
  } else if (code != CURLE_OK) {
    result.outcome = Outcome::kCurlError;
    result.curlCode = code;
  }
  return result;
}

bool PatchClient::QueryServices(ServiceInfo* info) {
  // A missing MAC is only logged; the query still goes out with what macText_ holds.
  if (!GetMacAddressText(macText_, kMacSize)) {
    K7Log(K7LOG_WARNING, "Failed to acquire mac!");
  }
  // Ample room: 255 bytes of base address, 55 of fixed text, 31 of MAC and 20 of revision make
  // 361.
  char url[1024];
  CvFormatString(url, sizeof(url), "%sPatchWebServer/Services/List.aspx?mac=%s&patcher_version=%lld", GetBaseUrl().c_str(), macText_,
                 static_cast<long long>(GetPatcherRevision()));
  curl_data_stream reply;
  Result r = Perform(url, &reply);
  // Only curl errors are logged here, since Perform has already logged a refused status.
  if (r.outcome == Outcome::kCurlError) K7Log(K7LOG_ERROR, "CURL error %d", r.curlCode);
  if (r.outcome != Outcome::kOk) return false;
  if (!ParseServiceList(std::string_view(reply.text(), reply.size()), info)) {
    K7Log(K7LOG_ERROR, "query ERROR %s", PrintableText(reply.text()).c_str());
    return false;
  }
  ProbeDownloaderAddress(info);
  return true;
}

// When the service names one downloader address, its host is asked once (without following) where
// it sends clients, and a redirect target replaces the host part, so that the downloader starts at
// the server that will answer.
void PatchClient::ProbeDownloaderAddress(ServiceInfo* info) {
  const char* ext = info->ext.c_str();
  // An empty address or a list separated by '|' is left as the service gave it.
  if (ext[0] == 0 || std::strchr(ext, '|') != nullptr) return;
  const char* scheme = std::strstr(ext, "://");
  if (scheme == nullptr) return;
  const char* host = scheme + 3;
  const char* slash = std::strchr(host, '/');
  if (slash == nullptr) return;
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return;
  std::string url = "http://" + std::string(host, slash - host);
  std::string path(slash + 1);
  curl_null_stream sink;
  curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  // Takes the common limits but not the status gate, so a 3xx answer completes normally and its
  // target can be read.
  ApplyLimits(probe);
  curl_easy_setopt(probe, CURLOPT_URL, url.c_str());
  // Cached host lookups expire after one second.
  curl_easy_setopt(probe, CURLOPT_DNS_CACHE_TIMEOUT, 1L);
  curl_easy_setopt(probe, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(probe, CURLOPT_WRITEFUNCTION, &CurlWriteCallback);
  curl_easy_setopt(probe, CURLOPT_WRITEDATA, &sink);
  CURLcode code = curl_easy_perform(probe);
  if (code != CURLE_OK) {
    K7Log(K7LOG_ALWAYS, "CURL error %d - %s", static_cast<int>(code), curl_easy_strerror(code));
  } else {
    long status = 0;
    if (curl_easy_getinfo(probe, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || (status >= 300 && status <= 399)) {
      char* target = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr && target[0] != 0) {
        std::string moved = std::string(target) + path;
        info->ext = moved.c_str();
      }
    } else {
      K7Log(K7LOG_ALWAYS, "Not a redirect");
    }
  }
  // libcurl does not copy the header list, so it may be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(probe);
}

bool PatchClient::QueryPatches(int64_t revision, PatchInfoList* list) {
  char url[1024];
  CvFormatString(url, sizeof(url), "%sPatchWebServer/Patches/List.aspx?patch_value=%lld", GetBaseUrl().c_str(),
                 static_cast<long long>(revision));
  curl_data_stream reply;
  Result r = Perform(url, &reply);
  if (r.outcome == Outcome::kCurlError) K7Log(K7LOG_ERROR, "fetching patch info failed; code [%d]", r.curlCode);
  if (r.outcome != Outcome::kOk) return false;
  if (!ParsePatchList(std::string_view(reply.text(), reply.size()), GetBaseUrl().c_str(), list)) return false;
  // Set only after a parsed reply, so a failed query keeps the revision of the last successful
  // one.
  clientRevision_ = revision;
  return true;
}

bool PatchClient::QueryDrivers(DriverInfoList* list) {
  char url[1024];
  CvFormatString(url, sizeof(url), "%sPatchWebServer/Drivers/List.aspx", GetBaseUrl().c_str());
  curl_data_stream reply;
  if (Perform(url, &reply).outcome != Outcome::kOk) return false;
  // The parser's outcome does not affect the result: true means that the service answered with
  // 200.
  ParseDriverList(std::string_view(reply.text(), reply.size()), list);
  return true;
}
