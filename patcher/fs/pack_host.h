// The few host-file calls of the pak engine (pack_host_posix.cpp): opening an archive file with
// the engine's open flags, setting its end with the space it grows by reserved, and the whole-file
// writes, reads and removals of an archive's write journal (pak_journal.h); a write goes to a file
// beside and is renamed over the name once synced, and the folder is synced too, so that the journal
// is on disc before the archive is touched and an earlier one is never torn.
#pragma once

#include <cstdint>
#include <string>

// Create (4): a new file for reading and writing that must not exist; read-only (8): reading;
// otherwise reading and writing an existing file. Close-on-exec. -1 on failure, with errno (EISDIR
// or EINVAL for a path that is there but no regular file; ENOENT only when nothing is there).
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

// Makes length bytes the whole content of path in one step: they are written to tempPath (created,
// or emptied first; it must lie in path's folder), synced, renamed over path, and the folder is
// synced. False with errno on any failure: path is then as it was, or already the new file when
// only the folder's sync failed; a tempPath that was written is removed (after a kill it may stay:
// the next write empties it).
bool PakWriteFileDurably(const char* path, const char* tempPath, const void* data, int64_t length);
// The whole content of path: 1 when read, 0 when there is no such file, -1 on another failure
// (a read error included) with errno.
int PakReadWholeFile(const char* path, std::string* bytes);
// Removes path: true when it is gone, also when it was never there.
bool PakRemoveFile(const char* path);
// The inode number of an open file. Its device number is left out on purpose: that one changes
// across a reboot on many file systems (pak_journal.h).
bool PakFileInode(int fd, uint64_t* inode);
