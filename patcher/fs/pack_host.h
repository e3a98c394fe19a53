// The few host-file calls of the pak engine (pack_host_posix.cpp): opening an archive file with
// the engine's open flags, and ending it at the data end with the space reserved.
#pragma once

#include <cstdint>

// Create (4): a new file for reading and writing that must not exist; read-only (8): reading;
// otherwise reading and writing an existing file. Close-on-exec. -1 on failure.
int PakOpenHostFile(const char* path, int packFlags);
// Sets the file's end at length; false when that fails.
bool PakTruncate(int fd, int64_t length);
// Sets the file's end at length and reserves the disc space up to it; false when either fails
// (a file system that cannot reserve space counts as reserved).
bool PakTruncateAndReserve(int fd, int64_t length);
// Grows the file to length when it is shorter and reserves the grown range; when the space
// cannot be had the file is set back to its old size and the result is false. A longer file is
// left as it is.
bool PakGrowAndReserve(int fd, int64_t length);
