// Clock-offset estimate from request/reply samples.
#include "common/system/time_keeper.h"

#include <algorithm>

TimeKeeper::TimeKeeper() : samples_{}, index_(0), remote_base_(0), mean_(0), epoch_(0) {}

// Clearing the base makes the next AddSample start over and refill all five slots; mean_ keeps its
// value until then.
void TimeKeeper::Init() {
  remote_base_ = 0;
  index_ = 0;
}

void TimeKeeper::AddSample(unsigned local_sent, unsigned remote_time, unsigned local_received, int64_t epoch) {
  if (epoch != epoch_) {
    epoch_ = epoch;
    remote_base_ = 0;
  }
  int32_t delay = static_cast<int32_t>(local_received - local_sent);
  double half = static_cast<double>(delay) / 2.0;
  if (remote_base_ == 0) {
    remote_base_ = remote_time;
    // The offset is the local time at which the remote clock showed remote_base_, taking the reply
    // as half the delay: sent 1000, received 1040 gives 1020.
    int32_t offset = static_cast<int32_t>(static_cast<double>(local_received) - half);
    // Filling every slot lets the statistics below work on five samples from the start.
    for (Sample& s : samples_) s = Sample{delay, offset};
    index_ = 0;
  } else {
    double offset = static_cast<double>(static_cast<int32_t>(remote_base_ + local_received - remote_time)) - half;
    samples_[index_] = Sample{delay, static_cast<int32_t>(offset)};
    index_ = (index_ + 1) % 5;
  }

  Sample sorted[5];
  std::copy(samples_, samples_ + 5, sorted);
  std::sort(sorted, sorted + 5, [](const Sample& a, const Sample& b) { return a.delay < b.delay; });
  int64_t median = sorted[2].delay;
  int64_t d[5];
  for (int k = 0; k < 5; ++k) d[k] = sorted[k].delay - median;
  // The median's own term is 0 and the largest sample's term is left out.
  int64_t spread = (d[0] * d[0] + d[1] * d[1] + d[3] * d[3]) / 5;
  int64_t sum = 0;
  int count = 0;
  for (int k = 0; k < 5; ++k) {
    // Delays 10, 20, 30, 40, 100 give a spread of 120, so 20, 30 and 40 count. The median's
    // distance is 0, so at least one sample passes.
    if (d[k] * d[k] <= spread) {
      sum += sorted[k].offset;
      ++count;
    }
  }
  mean_ = count > 0 ? static_cast<int>(sum / count) : 0;
}

// With base 5000 and mean 1020, remote 5100 gives local 1120.
unsigned TimeKeeper::GetLocalTime(unsigned remote) const {
  return static_cast<unsigned>(mean_) + remote - remote_base_;
}

unsigned TimeKeeper::GetRemoteTime(unsigned local) const {
  return remote_base_ + local - static_cast<unsigned>(mean_);
}
