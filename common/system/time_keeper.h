// Estimates the offset between the local millisecond clock and a remote one from request/reply
// samples (five kept; the mean of those whose reply delay lies near the median's).
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"

class CVCOMMON_API TimeKeeper {
 public:
  struct Sample {
    int32_t delay;
    int32_t offset;
  };

  TimeKeeper();
  void Init();
  void AddSample(unsigned local_sent, unsigned remote_time, unsigned local_received, int64_t epoch);
  unsigned GetLocalTime(unsigned remote) const;
  unsigned GetRemoteTime(unsigned local) const;
  unsigned FirstRemoteTime() const { return remote_base_; }
  int GetMeanDiff() const { return mean_; }

 private:
  Sample samples_[5];
  int index_;
  unsigned remote_base_;
  int mean_;
  int64_t epoch_;
};
