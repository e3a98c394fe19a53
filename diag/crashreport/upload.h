// The crash report's upload: one multipart form post with libcurl.
#pragma once

#include <string>

struct UploadForm {
  std::string url;
  std::string dump_path;         // field "dump_file"
  std::string crash_text_path;   // field "crash_file", sent under crash_file_name
  std::string crash_file_name;   // "<program name without extension>.crash"
  std::string process_name;      // field "process_name"
  std::string log_path;          // field "log_file"; empty: no such field
};

// Posts the form (whole transfer at most 5 s, connecting at most 1 s); the reply is not read.
// https verifies the server's certificate. False when the transfer failed.
bool UploadCrashReport(const UploadForm& form);
