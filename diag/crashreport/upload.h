// The crash report's upload: one multipart form post with libcurl, whose memory for the whole
// upload comes from a private heap of its own (upload_memory.h).
#pragma once

#include <string>

class PrivateHeap;

struct UploadForm {
  std::string url;
  std::string dump_path;         // field "dump_file"
  std::string crash_text_path;   // field "crash_file", sent under crash_file_name
  std::string crash_file_name;   // "<program name without extension>.crash"
  std::string process_name;      // field "process_name"
  std::string log_path;          // field "log_file"; empty: no such field
};

// Posts the form (whole transfer at most 5 s, connecting at most 1 s); the reply is not read.
// https verifies the server's certificate. heap must be absent: it is created for the upload and
// destroyed after it. Nothing is sent when the heap cannot be created or the form cannot be made
// whole (the reason is logged). False when nothing was sent or the transfer failed.
bool UploadCrashReport(const UploadForm& form, PrivateHeap* heap);
