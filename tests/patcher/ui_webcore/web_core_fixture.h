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
    CvWebCoreConfig config;
    config.user_data_path = profile_.path() + "/Web";
    ASSERT_TRUE(CvWebCoreInitialize(config)) << "headless chromium did not start";
  }
  void TearDown() override { CvWebCoreShutdown(); }

 private:
  TempDir profile_;
};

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
