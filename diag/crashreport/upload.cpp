// The crash report's upload over libcurl's form interface.
#include "diag/crashreport/upload.h"

#include <curl/curl.h>

namespace {

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void AddFile(curl_mime* mime, const char* field, const std::string& path, const char* file_name) {
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, field);
  curl_mime_filedata(part, path.c_str());
  if (file_name != nullptr) curl_mime_filename(part, file_name);
}

}  // namespace

bool UploadCrashReport(const UploadForm& form) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_mime* mime = curl_mime_init(curl);
  AddFile(mime, "dump_file", form.dump_path, nullptr);
  AddFile(mime, "crash_file", form.crash_text_path, form.crash_file_name.c_str());
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "process_name");
  curl_mime_data(part, form.process_name.c_str(), CURL_ZERO_TERMINATED);
  if (!form.log_path.empty()) AddFile(mime, "log_file", form.log_path, nullptr);

  curl_easy_setopt(curl, CURLOPT_URL, form.url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  // The loopback address never goes through a proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  CURLcode rc = curl_easy_perform(curl);
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return rc == CURLE_OK;
}
