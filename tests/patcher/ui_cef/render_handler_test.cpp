// The first web view's pixels with synthetic frames: the popup merged into the frame on every side
// of it, and the frame drawn at its own size, clipped to the view and the back buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "patcher/ui/cef_render_handler.h"
#include "support/locked_log.h"

namespace {

constexpr uint32_t kFrame = 0xFF102030;
constexpr uint32_t kPopup = 0xFFA0B0C0;

std::vector<uint32_t> Filled(int width, int height, uint32_t colour) {
  return std::vector<uint32_t>(static_cast<size_t>(width) * height, colour);
}

void PaintView(PatcherRenderHandler* handler, int width, int height, uint32_t colour) {
  std::vector<uint32_t> pixels = Filled(width, height, colour);
  handler->OnPaint(0, reinterpret_cast<const uint8_t*>(pixels.data()), width, height);
}

uint32_t FrameAt(const PatcherRenderHandler& handler, int x, int y) {
  const uint32_t* p = reinterpret_cast<const uint32_t*>(handler.view_buffer().data());
  return p[static_cast<size_t>(y) * handler.frame_width() + x];
}

TEST(PatcherRenderHandler, ThePopupIsMergedInsideTheFrameOnAllSides) {
  struct Case {
    const char* name;
    int x, y, width, height;
    bool clipped;
  } cases[] = {
      {"inside", 10, 20, 30, 40, false},
      {"past the right edge", 90, 10, 30, 20, true},
      {"past the bottom", 10, 70, 20, 30, true},
      {"negative origin", -15, -5, 30, 20, true},
      {"wholly outside", 200, 200, 10, 10, true},
  };
  const int kW = 100, kH = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::LockedLog log;
    PatcherRenderHandler handler(kW, kH);
    PaintView(&handler, kW, kH, kFrame);
    handler.OnPopupShow(true);
    handler.OnPopupSize(c.x, c.y, c.width, c.height);
    std::vector<uint32_t> popup = Filled(c.width, c.height, kPopup);
    handler.OnPaint(1, reinterpret_cast<const uint8_t*>(popup.data()), c.width, c.height);
    handler.MergePopup();
    ASSERT_EQ(handler.view_buffer().size(), static_cast<size_t>(kW) * kH * 4) << "the merge wrote past the frame";
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        bool in = x >= c.x && x < c.x + c.width && y >= c.y && y < c.y + c.height;
        ASSERT_EQ(FrameAt(handler, x, y), in ? kPopup : kFrame) << x << "," << y;
      }
    }
    EXPECT_EQ(log.Has(K7LOG_ERROR, "WebBrowser: failed to merge popup texture buffer"), c.clipped);
    // Merged every paint, logged once for the same rectangle.
    handler.MergePopup();
    EXPECT_LE(log.Count(K7LOG_ERROR, "WebBrowser: failed to merge popup texture buffer"), 1);
  }
}

TEST(PatcherRenderHandler, APopupFrameLargerThanItsBufferIsSkipped) {
  cvtest::LockedLog log;
  PatcherRenderHandler handler(100, 80);
  PaintView(&handler, 100, 80, kFrame);
  handler.OnPopupShow(true);
  handler.OnPopupSize(0, 0, 10, 10);
  std::vector<uint32_t> popup = Filled(20, 20, kPopup);
  handler.OnPaint(1, reinterpret_cast<const uint8_t*>(popup.data()), 20, 20);
  EXPECT_TRUE(log.Has(K7LOG_ERROR, "WebBrowser: insufficient popup texture buffer"));
  // A hidden popup is not merged.
  handler.OnPopupShow(false);
  handler.MergePopup();
  EXPECT_EQ(FrameAt(handler, 0, 0), kFrame);
}

TEST(PatcherRenderHandler, AFrameIsDrawnAtItsOwnSizeClippedToTheView) {
  struct Case {
    const char* name;
    int frame_w, frame_h;  // painted frame
    int back_w, back_h;    // the window's back buffer
    int drawn_w, drawn_h;  // what shows of the frame
  } cases[] = {
      {"the view's size", 100, 80, 120, 90, 100, 80},
      {"smaller than the view", 60, 50, 120, 90, 60, 50},
      {"larger than the view", 150, 100, 200, 200, 100, 80},
      {"larger than the back buffer", 100, 80, 70, 40, 70, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatcherRenderHandler handler(100, 80);
    // A larger frame first: the buffer keeps its size, the frame's own size counts.
    PaintView(&handler, 150, 100, 0xFF777777);
    PaintView(&handler, c.frame_w, c.frame_h, kFrame);
    EXPECT_EQ(handler.frame_width(), c.frame_w);
    // The window leaves its background out only under a frame that covers the whole view.
    EXPECT_EQ(handler.Covers(100, 80), c.frame_w >= 100 && c.frame_h >= 80);
    std::vector<uint32_t> back_pixels = Filled(c.back_w, c.back_h, 0);
    CvPixels back = {back_pixels.data(), c.back_w, c.back_h, c.back_w};
    ASSERT_TRUE(handler.PaintInto(&back, 0, 0));
    for (int y = 0; y < c.back_h; ++y)
      for (int x = 0; x < c.back_w; ++x)
        ASSERT_EQ(back_pixels[static_cast<size_t>(y) * c.back_w + x], x < c.drawn_w && y < c.drawn_h ? kFrame : 0u)
            << x << "," << y;
  }
  PatcherRenderHandler none(100, 80);
  std::vector<uint32_t> back_pixels = Filled(10, 10, 0);
  CvPixels back = {back_pixels.data(), 10, 10, 10};
  EXPECT_FALSE(none.PaintInto(&back, 0, 0));
}

}  // namespace
