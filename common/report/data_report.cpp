/*
 * Checks the request, writes the document to a temporary file and posts that file with libcurl.
 * DataReport runs its checks first, so a missing host, an unusable name or a null document ends
 * the call before anything touches the disk. It then gives Upload the file's path and the text
 * fields. Upload hands a Reply through libcurl to Collect, which fills the caller's buffer and
 * counts the bytes, and DataReport turns that count into its result.
 */
#include "common/report/data_report.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "platform/system/folders.h"

namespace {

// 4194304 bytes; a file of exactly this size is still sent.
constexpr long kMaxFileBytes = 0x400000;
constexpr const char* kUploadPath = "/asset_db/datamining/auto_upload_data.php";

// The name becomes one component of the path folder/name.xml, so a slash in it would point outside
// the folder made for the call.
bool PlainName(const char* name) {
  if (name == nullptr || name[0] == 0) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}

// host or host:port, with the characters a host name, an IPv4 or a bracketed IPv6 address and a port
// use: nothing that could add a path, credentials or a second URL to the request.
bool PlainHost(const char* host) {
  if (host == nullptr || host[0] == 0) return false;
  for (const char* c = host; *c != 0; ++c) {
    // "localhost:8080" passes; "user@host" stops at '@' and "host/x" at '/'.
    bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
              *c == '-' || *c == ':' || *c == '[' || *c == ']';
    if (!ok) return false;
  }
  return true;
}

// Null becomes an empty string. The limit counts bytes: a 70-byte text cut at 63 keeps its first
// 63.
std::string Cut(const char* text, size_t most) {
  std::string s = text != nullptr ? text : "";
  if (s.size() > most) s.resize(most);
  return s;
}

// State of one transfer, shared by DataReport and Collect. written never passes room, while
// received also counts the bytes that were cut.
struct Reply {
  char* out;
  size_t room;     // bytes that may still be copied (the terminator kept aside)
  size_t written;
  size_t received;
};

// libcurl may call this several times for one reply. It must return the full n even when less is
// copied, since any other count makes libcurl abort the transfer. With room 9, written 6 and a
// chunk of 5, it copies 3 and adds 5 to received.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Reply*>(user);
  size_t n = size * count;
  size_t take = n < r->room - r->written ? n : r->room - r->written;
  if (take > 0) {
    std::memcpy(r->out + r->written, data, take);
    r->written += take;
  }
  r->received += n;
  return n;
}

// Posts the form; fills reply and returns the bytes received, or -1 when the exchange failed or the
// status was not 2xx.
long Upload(const std::string& url, const std::string& file, const std::string& process, const std::string& guid,
            const std::string& revision, Reply* reply) {
  // Threads that make their first upload together wait here until the one global initialisation is
  // done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return -1;
  curl_mime* form = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "data_file");
  // Only the path is stored here; libcurl reads the file during curl_easy_perform, so it must
  // exist until then.
  curl_mime_filedata(part, file.c_str());
  part = curl_mime_addpart(form);
  curl_mime_name(part, "process_name");
  curl_mime_data(part, process.c_str(), CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "process_guid");
  curl_mime_data(part, guid.c_str(), CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "revision");
  curl_mime_data(part, revision.c_str(), CURL_ZERO_TERMINATED);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_mime_free(form);
  // Checked before the status, because a transfer that breaks off midway can already carry a 200.
  if (rc != CURLE_OK) {
    K7Log(K7LOG_WARNING, "DataReport: upload failed (%s)", curl_easy_strerror(rc));
    return -1;
  }
  // libcurl reports CURLE_OK for a 404 or 500 too, so the status needs its own test.
  if (status < 200 || status > 299) {
    K7Log(K7LOG_WARNING, "DataReport: upload answered with status %d", static_cast<int>(status));
    return -1;
  }
  return static_cast<long>(reply->received);
}

}  // namespace

int DataReport(const char* process_guid, const char* name, uint64_t revision, XmlNodeRef document, char* reply,
               int reply_size) {
  // Done before the first return, so the caller finds a terminated string on each path.
  if (reply != nullptr && reply_size > 0) reply[0] = 0;
  const char* host = getenv("CV_DATA_REPORT_HOST");
  if (host == nullptr || host[0] == 0) return 0;
  if (!PlainHost(host)) {
    K7Log(K7LOG_ERROR, "DataReport: CV_DATA_REPORT_HOST is not a host[:port]");
    return 0;
  }
  if (!PlainName(name)) {
    K7Log(K7LOG_ERROR, "DataReport: \"%s\" is not a plain file name", name != nullptr ? name : "(null)");
    return 0;
  }
  if (!document) return 0;

  char exe[4096];
  std::string process;
  if (CvGetProcessPath(exe, sizeof(exe))) {
    const char* slash = std::strrchr(exe, '/');
    process = Cut(slash != nullptr ? slash + 1 : exe, 63);
  }

  char temp[4096];
  if (!CvGetFolder(CV_FOLDER_TEMP, temp, sizeof(temp), true)) return 0;
  std::string folder = std::string(temp) + "/cvdatareport-XXXXXX";
  // mkdtemp replaces the six X in place with a unique suffix, so two calls with the same name do
  // not share a file.
  if (mkdtemp(folder.data()) == nullptr) {
    K7Log(K7LOG_ERROR, "DataReport: cannot make a folder in %s", temp);
    return 0;
  }
  std::string file = folder + "/" + name + ".xml";

  long received = -1;
  FILE* f = fopen(file.c_str(), "w+");
  if (f != nullptr) {
    std::string text = document->GetXML(0);
    bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    // A full disk may show only when the buffer is flushed, so the flush runs even after a short
    // write and its result counts too.
    written = fflush(f) == 0 && written;
    long size = written && fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    fclose(f);
    if (size >= 0 && size <= kMaxFileBytes) {
      // One byte is kept for the terminator: reply_size 256 gives room 255. Without a usable
      // buffer room is 0 and Collect only counts.
      Reply r{reply, reply != nullptr && reply_size > 0 ? static_cast<size_t>(reply_size) - 1 : 0, 0, 0};
      std::string url = std::string("http://") + host + kUploadPath;
      received = Upload(url, file, process, Cut(process_guid, 63), std::to_string(revision), &r);
      // After an error status, the body that came with it stays in reply although the result is 0.
      if (reply != nullptr && reply_size > 0) reply[r.written] = 0;
    }
  }
  // The file goes first, as rmdir removes only an empty folder.
  unlink(file.c_str());
  rmdir(folder.c_str());
  // 10 bytes received give 9; 1 byte or a failure (-1) gives 0.
  return received >= 2 ? static_cast<int>(received - 1) : 0;
}
