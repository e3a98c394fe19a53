// File times of open descriptors, read with statx (for the birth time) and set with futimens.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "common/file/file_time.h"

namespace {

FILETIME FromStatx(const statx_timestamp& t) { return CvUnixToFileTime(t.tv_sec, static_cast<long>(t.tv_nsec)); }

// A time for futimens; a missing one is left as it is.
timespec ToTimespec(const FILETIME* time) {
  timespec ts{};
  ts.tv_nsec = UTIME_OMIT;
  if (time != nullptr) {
    int64_t sec;
    long nsec;
    CvFileTimeToUnix(*time, &sec, &nsec);
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = nsec;
  }
  return ts;
}

}  // namespace

bool CvGetDescriptorTimes(int fd, FILETIME* created, FILETIME* accessed, FILETIME* written) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_ATIME | STATX_MTIME, &sx) != 0) return false;
  if (created != nullptr) *created = FromStatx((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
  if (accessed != nullptr) *accessed = FromStatx(sx.stx_atime);
  if (written != nullptr) *written = FromStatx(sx.stx_mtime);
  return true;
}

bool CvSetDescriptorTimes(int fd, const FILETIME* accessed, const FILETIME* written) {
  const timespec times[2] = {ToTimespec(accessed), ToTimespec(written)};
  return futimens(fd, times) == 0;
}
