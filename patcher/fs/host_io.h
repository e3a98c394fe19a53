// Descriptor-level access to host folders for the game file system (implemented with the system's
// calls in host_io_posix.cpp).
//
// Every path below a mounted folder is opened relative to a descriptor of that folder and may not
// leave it: ".." that climbs out, absolute symbolic links and symbolic links that lead out are
// refused with errno EXDEV. Transfers are positioned (pread/pwrite), looped over short transfers
// and EINTR, so handles share no file position and 64-bit sizes pass whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host_io {

// What a host path is (it is looked at without following a last symbolic link for kinds, but
// a link to a folder counts as a folder, as the system's stat sees it).
enum class PathKind { Missing, Folder, Regular, Other };
// stat of path; *error receives errno when the result is Missing.
PathKind StatPath(const char* path, int* error);

// Opens a folder as the root of a mount; -1 on failure.
int OpenFolder(const char* path);

// Opens relative (a '/'-separated path without ".." parts; "" is the root itself) below rootFd.
// oflags are open(2) flags; O_CLOEXEC is added. -1 with errno on failure (EXDEV: it would leave
// the root).
int OpenBeneath(int rootFd, const char* relative, int oflags, int mode);

// Resolves paths one part at a time without following any symbolic link, as is done where the
// kernel lacks openat2 (links that stay inside are then refused too). For the tests of that path.
void ForcePartWalk(bool on);

// Whether relative, as far as it exists below rootFd, stays below it: every symbolic link on the
// way must lead to an existing entry below rootFd (a link leading out, dangling or looping is
// refused, and so is every link where the kernel lacks openat2). Parts that do not exist are
// fine: nothing below them can exist either. False with errno EXDEV when refused.
bool StaysBeneath(int rootFd, const char* relative);

// Creates every missing folder of relative (a folder path) below rootFd. False with errno.
bool MakeFoldersBeneath(int rootFd, const char* relative);
// Removes one file (a symbolic link is removed itself). False with errno.
bool RemoveFileBeneath(int rootFd, const char* relative);
// How the file that RenameBeneath moves gets its permission bits.
enum class RenameMode {
  kOwn,      // it keeps its own: a plain rename
  kOld,      // it takes those of the regular file it replaces (not its set-user-ID, set-group-ID
             // or sticky bits; its own when none is there), and a program (its first bytes are
             // the ELF magic or "#!") gets the execute bits wherever it has read bits, less those
             // the umask takes
  kProgram,  // as kOld, and it gets those execute bits whatever its first bytes: a file the
             // caller runs
};
// Renames the file from over the entry to in one step; a file there is replaced (a folder there
// fails with EISDIR). Unless mode is kOwn, from is first opened without following a link (a link
// there fails with ELOOP) and its mode set through that descriptor, so a link swapped in for it
// never hands the mode to another file. False with errno.
bool RenameBeneath(int rootFd, const char* from, const char* to, RenameMode mode = RenameMode::kOld);
// Removes a folder; with recursive, first every file in it and every subfolder whose name does
// not begin with '.' (such folders stay, and with them the folder). Symbolic links are removed,
// never followed. True when the folder is gone.
bool RemoveFolderBeneath(int rootFd, const char* relative, bool recursive);

struct FolderEntry {
  std::string name;
  bool isFolder;
};
// The entries of a folder below rootFd ("." and ".." left out). A symbolic link is listed as a
// file (it is never descended into). False with errno when the folder cannot be opened.
bool ListFolderBeneath(int rootFd, const char* relative, std::vector<FolderEntry>* entries);

// Names inside mounts are lower case while a host folder may hold names in other case (as the
// Windows file system ignores case). Rewrites each part of relative that is missing as spelled to
// the name of an existing entry that differs only in ASCII case; parts without such an entry, and
// everything after them, stay as they are. True when something was rewritten. *whole (when given)
// tells whether every part exists, so that the whole path names an entry.
bool MatchCaseBeneath(int rootFd, const std::string& relative, std::string* matched, bool* whole = nullptr);

// For a file that a copy has just made: when it is a program (its first bytes are the ELF magic
// or "#!"), it gets the execute bits wherever it has read bits, less those the umask takes. False
// when the file could not be read or its mode not changed; true otherwise (also for no program).
bool AllowRunIfProgram(int fd);

// Whole-count transfers at an offset; they stop early only at the end of the file (reads) or on
// an error. The result is the number of bytes moved, or -1 when an error came before any byte.
int64_t ReadAt(int fd, void* buffer, int64_t length, int64_t offset);
int64_t WriteAt(int fd, const void* buffer, int64_t length, int64_t offset);

// Size of an open file, -1 on failure; whether it is a regular file.
int64_t DescriptorSize(int fd);
bool IsRegularFile(int fd);
// Whether two open descriptors refer to the same file (device and inode).
bool SameFile(int fdA, int fdB);
bool Sync(int fd);
// The file's data (and the size when it changed) on disc: fdatasync.
bool SyncData(int fd);
void CloseDescriptor(int fd);

// Opens relative below rootFd as OpenBeneath does, but through no symbolic link at all, not even
// one that stays below: for names read from disc that must not be followed anywhere. -1 with errno
// on failure; ELOOP or EXDEV where a link was met (ENOTDIR for a link opened as a folder).
int OpenBeneathNoLinks(int rootFd, const char* relative, int oflags);
// The folder relative below rootFd ("" the root itself) synced: the entries made, renamed or
// removed in it last through a power cut. False with errno.
bool SyncFolderBeneath(int rootFd, const char* relative);
// Every file written on the file system that holds the folder rootFd, and every name made there,
// on disc (syncfs): one call instead of a sync per file before a name that vouches for them all.
bool SyncFileSystemOf(int rootFd);

// Creates one folder (path as given, relative to the current folder). True when it was made or
// exists already; *error receives errno otherwise.
bool CreateFolder(const char* path, int* error);

}  // namespace host_io
