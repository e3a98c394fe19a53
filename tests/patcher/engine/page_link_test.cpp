// The configuration gate and the page notification.
#include "patcher/engine/page_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/system/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drives PageLink from both sides: the outcome of the page load is signalled from this thread or
// from a second one while WaitConfig blocks, and stage names pass through to the view that Connect
// was last given. Waits that pass null have no stop handle, so a signal has to end them. Each case
// builds a PageLink of its own because an opened gate does not close again.
TEST(PageLink, GateOpensInEitherOrderAndStays) {
  struct Case {
    const char* name;
    bool config;
    bool failed;
    bool before;  // signalled before the wait starts
    PageLink::ConfigResult want;
  } cases[] = {
      {"settings first", true, false, true, PageLink::kConfigArrived},
      {"settings while waiting", true, false, false, PageLink::kConfigArrived},
      {"failed load first", false, true, true, PageLink::kPageFailed},
      {"failed load while waiting", false, true, false, PageLink::kPageFailed},
      {"both", true, true, true, PageLink::kConfigArrived},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageLink link;
    // In the row "both" the failure is signalled first and kConfigArrived is still wanted:
    // settings that have arrived outrank an earlier failure.
    auto signal = [&] {
      if (c.failed) link.SignalLoadFailed();
      if (c.config) link.SignalConfig();
    };
    std::thread late;
    if (c.before) {
      signal();
    } else {
      late = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        signal();
      });
    }
    EXPECT_EQ(link.WaitConfig(nullptr), c.want);
    // A std::thread destroyed while joinable terminates the program; the rows signalled up front
    // never start one.
    if (late.joinable()) late.join();
    EXPECT_EQ(link.WaitConfig(nullptr), c.want);  // the gate stays open
  }
}

TEST(PageLink, StopEndsTheWaitAtOnce) {
  PageLink link;
  HANDLE stop = CvCreateEvent(true);
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CvSetEvent(stop);
  });
  auto t0 = Clock::now();
  EXPECT_EQ(link.WaitConfig(stop), PageLink::kStopped);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 2.0);
  raiser.join();
  // With the gate and the stop request both open, the gate is taken (it is checked first).
  link.SignalConfig();
  PageLink::ConfigResult r = link.WaitConfig(stop);
  EXPECT_EQ(r, PageLink::kConfigArrived);
  CvCloseSyncObject(stop);
}

class RecordingView : public IPageView {
 public:
  int P2WStageChanged(const char* stageName) override {
    names.push_back(stageName);
    // Differs from the 0 of an unconnected link, so a forwarded result can be told from the
    // default.
    return 7;
  }
  std::vector<std::string> names;
};

TEST(PageLink, StageNamesGoToTheConnectedView) {
  PageLink link;
  EXPECT_EQ(link.P2WStageChanged("PS_INIT"), 0);  // nothing connected: nothing happens
  RecordingView view;
  link.Connect(&view);
  EXPECT_EQ(link.P2WStageChanged("PS_QUERY_SERVICE"), 7);
  // Connecting null detaches the view: the next call returns 0 again and names keeps its single
  // entry.
  link.Connect(nullptr);
  EXPECT_EQ(link.P2WStageChanged("PS_QUERY_PATCH"), 0);
  EXPECT_EQ(view.names, (std::vector<std::string>{"PS_QUERY_SERVICE"}));
}

}  // namespace
