// The install-volume probe: accepted and refused file systems, paths that do not exist yet, and
// the device's sector size.
#include "patcher/fs/volume.h"

#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <string>

#include "fs_test_support.h"
#include "patcher/fs/mount_table.h"

namespace {

TEST(VolumeTest, AcceptsLocalFileSystemsAndRefusesOthers) {
  // procfs and sysfs can never hold an install.
  EXPECT_FALSE(FsIsInstallVolume("/proc"));
  EXPECT_FALSE(FsIsInstallVolume("/sys"));
  EXPECT_FALSE(FsIsInstallVolume(""));
  EXPECT_FALSE(FsIsInstallVolume(nullptr));
  EXPECT_FALSE(DuskmereFileSystem::IsNtfsVolume("/proc/self"));

  cvtest::TempDir dir;
  struct statfs info;
  ASSERT_EQ(statfs(dir.path().c_str(), &info), 0);
  const unsigned long type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFul;
  const bool local = type == 0xEF53 || type == 0x58465342 || type == 0x9123683E || type == 0xF2F52010 ||
                     type == 0x01021994 || type == 0x794C7630 || type == 0x2FC12FC1;
  EXPECT_EQ(FsIsInstallVolume(dir.path().c_str()), local);
  // A path that does not exist yet is judged by its nearest existing folder.
  EXPECT_EQ(FsIsInstallVolume((dir / "not/yet/there").c_str()), local);
  EXPECT_EQ(DuskmereFileSystem::IsNtfsVolume(dir.path().c_str()), local);
  if (statfs("/dev/shm", &info) == 0 && (static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFul) == 0x01021994) {
    EXPECT_TRUE(FsIsInstallVolume("/dev/shm"));  // tmpfs
  }
}

TEST(VolumeTest, SectorSizeIsTheDevicesLogicalBlockSize) {
  cvtest::TempDir dir;
  uint32_t size = FsVolumeSectorSize(dir.path().c_str());
  EXPECT_TRUE(size == 512 || size == 1024 || size == 2048 || size == 4096) << size;
  EXPECT_EQ(FsVolumeSectorSize((dir / "missing/file").c_str()), size);
  EXPECT_EQ(FsVolumeSectorSize("/proc"), 512u);  // no device behind it
  EXPECT_EQ(FsVolumeSectorSize(nullptr), 0u);
}

}  // namespace
