// Shared parts of the second view's browser tests: one web core (one browser) for the whole
// program, started in a profile of its own, and scripted message boxes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/system/message_box.h"
#include "platform/webcore/web_core.h"
#include "support/test_files.h"

namespace cvtest {

class WebCoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    CvSetMessageBoxAnswers("ok");
    ASSERT_TRUE(Start()) << "headless chromium did not start";
  }
  void TearDown() override { CvWebCoreShutdown(); }

  // A new browser for the tests after one that ended it.
  static bool Restart() {
    CvWebCoreShutdown();
    return Start();
  }

 private:
  static bool Start() {
    CvWebCoreConfig config;
    config.user_data_path = Profile().path() + "/Web";
    return CvWebCoreInitialize(config);
  }
  static TempDir& Profile() {
    static TempDir profile;
    return profile;
  }
};

// One environment for the program, whichever test files it has.
inline ::testing::Environment* const g_web_core_environment =
    ::testing::AddGlobalTestEnvironment(new WebCoreEnvironment);

// Pumps the core (the user-interface thread's tick) until done() holds; false after timeout_ms.
inline bool PumpUntil(const std::function<bool()>& done, unsigned timeout_ms = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    CvWebCoreUpdate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace cvtest
