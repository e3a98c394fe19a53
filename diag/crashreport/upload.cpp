// The crash report's upload over libcurl's form interface.
#include "diag/crashreport/upload.h"

#include <curl/curl.h>

#include "common/log/log.h"
#include "diag/crashreport/upload_memory.h"

namespace {

// Claims the whole chunk as consumed: a smaller count would make libcurl end the transfer with a
// write error.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// With a null file_name the part keeps the name libcurl takes from path, its last component;
// otherwise file_name replaces it in the form.
bool AddFile(curl_mime* mime, const char* field, const std::string& path, const char* file_name) {
  curl_mimepart* part = curl_mime_addpart(mime);
  return part != nullptr && curl_mime_name(part, field) == CURLE_OK &&
         curl_mime_filedata(part, path.c_str()) == CURLE_OK &&
         (file_name == nullptr || curl_mime_filename(part, file_name) == CURLE_OK);
}

// The text is measured up to its first zero byte, and libcurl keeps its own copy.
bool AddText(curl_mime* mime, const char* field, const std::string& text) {
  curl_mimepart* part = curl_mime_addpart(mime);
  return part != nullptr && curl_mime_name(part, field) == CURLE_OK &&
         curl_mime_data(part, text.c_str(), CURL_ZERO_TERMINATED) == CURLE_OK;
}

// A form short of a part or an option (the heap refused a block) is never sent.
bool Prepare(CURL* curl, curl_mime* mime, const UploadForm& form) {
  // The chain stops at the first failure, so a null mime is never given a part. An empty log_path
  // counts as success and adds no part.
  bool ok = mime != nullptr && AddFile(mime, "dump_file", form.dump_path, nullptr) &&
            AddFile(mime, "crash_file", form.crash_text_path, form.crash_file_name.c_str()) &&
            AddText(mime, "process_name", form.process_name) &&
            (form.log_path.empty() || AddFile(mime, "log_file", form.log_path, nullptr));
  ok = ok && curl_easy_setopt(curl, CURLOPT_URL, form.url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime) == CURLE_OK;
  // In seconds and for the whole transfer, so the 1000 ms for connecting below are part of these 5
  // s.
  ok = ok && curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 1000L) == CURLE_OK;
  // Keeps libcurl from using signals for its timeouts, as signal handlers belong to the whole
  // process.
  ok = ok && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard) == CURLE_OK;
  // The loopback address never goes through a proxy.
  ok = ok && curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1") == CURLE_OK;
  return ok;
}

}  // namespace

bool UploadCrashReport(const UploadForm& form, PrivateHeap* heap) {
  // Declared before the handle so that its destructor, which cleans libcurl up and ends the heap,
  // runs last on every return path.
  UploadMemory memory(heap);
  if (!memory.Ready()) return false;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    K7Log(K7LOG_ERROR, "Crash report not sent: the transfer cannot be set up");
    return false;
  }
  curl_mime* mime = curl_mime_init(curl);
  // Stays a failure when Prepare fails, so the result is then false without a transfer.
  CURLcode rc = CURLE_FAILED_INIT;
  if (Prepare(curl, mime, form)) {
    rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) K7Log(K7LOG_WARNING, "Crash report upload failed: %s", curl_easy_strerror(rc));
  } else {
    K7Log(K7LOG_ERROR, "Crash report not sent: the form cannot be made");
  }
  // Every block goes back to the heap before the library's cleanup and the heap's end.
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  // Tells only that the transfer completed: an HTTP error status such as 500 also gives true, as
  // CURLOPT_FAILONERROR is not set.
  return rc == CURLE_OK;
}
