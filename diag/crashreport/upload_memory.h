// UploadMemory: the HTTP library's memory during the crash report's upload.
//
// For as long as one upload runs, libcurl takes every block it allocates (allocate, free,
// reallocate, duplicate text, zeroed array) from a private heap made for that upload, and the heap
// is destroyed once the library has been cleaned up. Used by the upload (upload.cpp) only: nothing
// else in the reporter uses libcurl, so the library-wide setup is the upload's to make and to undo.
#pragma once

#include <cstddef>

class PrivateHeap;

class UploadMemory {
 public:
  // Creates the heap (it must be absent) and sets libcurl up over it. When the heap cannot be
  // created or libcurl refuses the setup, the reason is logged and Ready() is false: libcurl must
  // not be used then, and nothing may be sent.
  explicit UploadMemory(PrivateHeap* heap);
  // Cleans libcurl up, then destroys the heap. Blocks libcurl still holds after its cleanup (a
  // name lookup it left running) stay valid: the heap is then kept for the rest of the process and
  // no later upload can be made.
  ~UploadMemory();
  UploadMemory(const UploadMemory&) = delete;
  UploadMemory& operator=(const UploadMemory&) = delete;

  bool Ready() const { return heap_ != nullptr; }

 private:
  PrivateHeap* heap_ = nullptr;
};
