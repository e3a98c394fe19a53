// The install volume seen by the game file system: whether a folder lies on a file system that
// can hold the install, and the device's sector size. On Windows these were the NTFS check and the
// bytes per sector of the drive; here they come from statfs and the block device's logical block
// size in sysfs.
#pragma once

#include <cstdint>

// True when path lies on a local file system able to hold the install: ext2/3/4, xfs, btrfs,
// f2fs, tmpfs, overlay or zfs. FAT-family, network and FUSE file systems (and everything else, and
// a path that cannot be queried) give false.
bool FsIsInstallVolume(const char* path);

// The logical block size of the device holding path (sysfs); 512 when the file system has no
// block device (tmpfs, overlay ...); 0 when path cannot be queried.
uint32_t FsVolumeSectorSize(const char* path);
