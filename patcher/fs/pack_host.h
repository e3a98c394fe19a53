// The few host-file calls of the pak engine (pack_host_posix.cpp): opening an archive file with
// the engine's open flags, and setting its end with the space it grows by reserved.
#pragma once

#include <cstdint>

// Create (4): a new file for reading and writing that must not exist; read-only (8): reading;
// otherwise reading and writing an existing file. Close-on-exec. -1 on failure.
int PakOpenHostFile(const char* path, int packFlags);
// Sets the file's end at length; false when that fails.
bool PakTruncate(int fd, int64_t length);
// Grows the file to length when it is shorter and reserves the grown range; when the space
// cannot be had the file is set back to its old size and the result is false. A longer file is
// left as it is.
bool PakGrowAndReserve(int fd, int64_t length);
// Ends the file at length. When it grows, the room from reserveFrom (or from its old end, when
// that lies further) up to length is reserved first, so a full disk fails here with the file as
// it was; what it grows by below reserveFrom stays unreserved (a sparse archive stays sparse).
bool PakEndAt(int fd, int64_t length, int64_t reserveFrom);
