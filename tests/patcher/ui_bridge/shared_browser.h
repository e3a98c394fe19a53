// One headless browser for a whole browser-test program, started before its first test and ended
// after its last; and the colour comparison the frame tests use (JPEG frames are never exact).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/browser/devtools_pipe.h"
#include "support/test_files.h"

namespace cvtest {

inline DevToolsPipe* g_shared_browser = nullptr;

class SharedBrowserEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    DevToolsOptions options;
    options.user_data_dir = profile_.path() + "/Web";
    g_shared_browser = new DevToolsPipe;
    ASSERT_TRUE(g_shared_browser->Start(options)) << "headless chromium did not start";
  }
  void TearDown() override {
    g_shared_browser->Stop();
    delete g_shared_browser;
    g_shared_browser = nullptr;
  }

 private:
  TempDir profile_;
};

// Each colour channel of a and b within tolerance.
inline bool NearColour(uint32_t a, uint32_t b, int tolerance) {
  for (int shift = 0; shift < 24; shift += 8) {
    int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d < -tolerance || d > tolerance) return false;
  }
  return true;
}

}  // namespace cvtest
