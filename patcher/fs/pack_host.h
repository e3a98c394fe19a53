// The few host-file calls of the pak engine (pack_host_posix.cpp): opening an archive file with
// the engine's open flags, setting its end with the space it grows by reserved, and the whole-file
// writes, reads and removals of an archive's write journal (pak_journal.h); a write is synced with
// its folder, so that the journal is on disc before the archive is touched.
#pragma once

#include <cstdint>
#include <string>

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

// Writes length bytes as the whole content of path (created, or emptied first), then syncs the
// file and its folder. False on any failure; a file cut short may be left behind (its readers
// check that it is whole).
bool PakWriteFileDurably(const char* path, const void* data, int64_t length);
// The whole content of path: 1 when read, 0 when there is no such file, -1 on another failure.
int PakReadWholeFile(const char* path, std::string* bytes);
// Removes path: true when it is gone, also when it was never there.
bool PakRemoveFile(const char* path);
// The device and inode of an open file: a file renamed over the archive's name is another one.
bool PakFileIdentity(int fd, uint64_t* device, uint64_t* inode);
