// The CDN domain table and the web-seed hook.
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download_test_support.h"
#include "patcher/engine/cdn_domain_table.h"
#include "patcher/engine/web_seed_hook.h"
#include "support/log_recorder.h"

namespace {

// The host is the part between "://" and the next slash, in lower case and with its port. Without
// that closing slash there is no host.
TEST(CdnDomainTable, HostsOfUrls) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
  } cases[] = {
      {"http://CDN.Example.test:8080/a/b", true, "cdn.example.test:8080"},
      {"https://127.0.0.1:81/", true, "127.0.0.1:81"},
      {"http://host-without-slash", false, ""},
      {"no scheme/at/all", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The preset text shows that a refused URL empties the result instead of leaving the old
    // value.
    std::string host = "left over";
    EXPECT_EQ(GetUrlHost(c.url, &host), c.ok);
    EXPECT_EQ(host, c.host);
  }
}

TEST(CdnDomainTable, NumbersHostsInOrderAndMergesAFifth) {
  CdnDomainTable table;
  cvtest::LogRecorder log;
  struct Step {
    const char* url;
    int32_t index;
    const char* logged;
  } steps[] = {
      {"http://A.test/x/1", 1, nullptr},
      {"http://a.TEST/other/path", 1, nullptr},  // case and path do not matter
      {"http://b.test/", 2, nullptr},
      {"garbage", 3, "ERROR: can not get domain. (garbage)"},  // registers as "unknown"
      {"http://no-slash", 3, "ERROR: can not get domain. (http://no-slash)"},
      {"http://c.test/", 4, nullptr},
      {"http://d.test/", 1, "ERROR: too many cdns.(http://d.test/) merge to (a.test)"},
      {"http://e.test/", 1, "ERROR: too many cdns.(http://e.test/) merge to (a.test)"},
      {"http://b.test/again", 2, nullptr},
  };
  // The steps share one table, so their order matters. Both unreadable URLs share the number 3,
  // which leaves one place for c.test. The table is then full, and each further host gets number 1
  // with an error.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.url);
    log.Clear();
    EXPECT_EQ(table.Register(s.url), s.index);
    if (s.logged != nullptr) {
      EXPECT_TRUE(log.ContainsAt(K7LOG_ALWAYS, s.logged)) << log.All();
    } else {
      EXPECT_EQ(log.Count(), 0u) << log.All();
    }
  }
  // The merged hosts d.test and e.test were not added.
  EXPECT_EQ(table.Count(), 4);
  CdnDomainTable copy;
  copy = table;
  // In an empty table c.test would get 1, so a 4 shows that the assignment carried the hosts over.
  EXPECT_EQ(copy.Register("http://c.test/"), 4);
}

TEST(CdnDomainTable, ThreadsRegisteringAtOnceAgreeOnTheNumbers) {
  // Only first registrations can race, so each round starts with a new table.
  for (int round = 0; round < 20; ++round) {
    CdnDomainTable table;
    constexpr int kThreads = 8;
    std::vector<std::vector<int32_t>> seen(kThreads);
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The latch holds every thread until all eight exist, so that they register at the same
        // time.
        go.arrive_and_wait();
        for (int i = 0; i < 4; ++i) {
          // Each thread begins at a different offset and asks for every host once; thread 2 goes
          // through hosts 2, 3, 0, 1.
          std::string url = "http://host" + std::to_string((i + t) % 4) + ".test/file";
          // Each thread appends to its own vector and the outer one is not resized, so no lock is
          // needed. The vectors are read after the joins.
          seen[static_cast<size_t>(t)].push_back(table.Register(url));
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(table.Count(), 4);
    // Every host kept one number, and the four numbers are 1..4.
    std::set<int32_t> numbers;
    for (int h = 0; h < 4; ++h) {
      int32_t index = table.Register("http://host" + std::to_string(h) + ".test/");
      numbers.insert(index);
      for (int t = 0; t < kThreads; ++t) {
        // Solves (i + t) % 4 == h for i, the position at which thread t asked for host h. For t =
        // 6 and h = 1 it gives 3, and (3 + 6) % 4 is 1. Adding 4 keeps the remainder from going
        // negative.
        int i = (h - t % 4 + 4) % 4;
        ASSERT_EQ(seen[static_cast<size_t>(t)][static_cast<size_t>(i)], index) << "round " << round;
      }
    }
    EXPECT_EQ(numbers, (std::set<int32_t>{1, 2, 3, 4}));
  }
}

// Two different answers show that the URL reaches the hook and that its result comes back.
int32_t SevenHook(const std::string& url) { return url == "http://x/" ? 7 : 3; }

TEST(WebSeedHook, CallsTheInstalledHookOrGivesZero) {
  SetCdnDomainHook(nullptr);
  EXPECT_EQ(CallCdnDomainHook("http://x/"), 0);
  SetCdnDomainHook(&SevenHook);
  EXPECT_EQ(CallCdnDomainHook("http://x/"), 7);
  EXPECT_EQ(CallCdnDomainHook("http://y/"), 3);
  SetCdnDomainHook(&CdnDomainHook);
  // The installed hook numbers hosts in the application's service client.
  int32_t first = CallCdnDomainHook("http://hook-test-host.test/a");
  // The client's table may already hold other hosts, so the exact number is left open. The direct
  // registration below, in other case and with another path, must find the same entry.
  EXPECT_GE(first, 1);
  EXPECT_EQ(GetPatchApp()->client.RegisterCdnDomain("http://HOOK-TEST-HOST.test/b"), first);
  // The hook outlives the test, so it is removed again.
  SetCdnDomainHook(nullptr);
}

}  // namespace
