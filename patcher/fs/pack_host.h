// The few host-file calls of the pak engine (pack_host_posix.cpp): opening an archive file with
// the engine's open flags, and ending it at the data end with the space reserved.
#pragma once

#include <cstdint>

// Create (4): a new file for reading and writing that must not exist; read-only (8): reading;
// otherwise reading and writing an existing file. Close-on-exec. -1 on failure.
int PakOpenHostFile(const char* path, int packFlags);
// Sets the file's end at length; false when that fails.
bool PakTruncate(int fd, int64_t length);
// Sets the file's end at length and reserves the disc space of what the file grew by (the part
// from its old end up to length); false when either fails (a file system that cannot reserve
// space counts as reserved).
bool PakTruncateAndReserve(int fd, int64_t length);
