// The first web view's pixels: the page's frame and its popup (an open select box, say) as the
// browser layer paints them, and their drawing into the window's back buffer. User-interface
// thread only.
//
// The view buffer grows to the largest frame seen and never shrinks; the frame's own size is kept
// beside it, and a frame is drawn at that size, clipped to the view's rectangle and the back
// buffer. The popup is merged into the frame at its rectangle, clipped to the frame on all four
// sides. Pixels are 32-bit BGRA, top row first (read as 0xAARRGGBB, the window's XRGB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ui/window.h"

class PatcherRenderHandler {
 public:
  PatcherRenderHandler(int view_width, int view_height) : view_width_(view_width), view_height_(view_height) {}

  // {0, 0, view width, view height}.
  bool GetViewRect(int rect[4]) const;
  void OnPopupShow(bool show);
  void OnPopupSize(int x, int y, int width, int height);
  // The place for a frame of width x height (type 0: the view, 1: the popup); null when the popup
  // buffer does not fit it.
  uint8_t* BufferFor(int type, int width, int height);
  // A whole frame painted: copied unless pixels already are the buffer's place.
  void OnPaint(int type, const uint8_t* pixels, int width, int height);
  // Merges the visible popup into the view's frame.
  void MergePopup();
  // Whether the frame drawn at the view's origin covers width x height.
  bool Covers(int width, int height) const {
    return !view_.empty() && (frame_width_ < view_width_ ? frame_width_ : view_width_) >= width &&
           (frame_height_ < view_height_ ? frame_height_ : view_height_) >= height;
  }
  // Draws the frame into back at x, y, at most view width x view height of it; false without one.
  bool PaintInto(CvPixels* back, int x, int y) const;

  int frame_width() const { return frame_width_; }
  int frame_height() const { return frame_height_; }
  bool popup_visible() const { return popup_visible_; }
  const std::vector<uint8_t>& view_buffer() const { return view_; }

 private:
  int view_width_;
  int view_height_;
  std::vector<uint8_t> view_;
  int frame_width_ = 0;
  int frame_height_ = 0;
  std::vector<uint8_t> popup_;
  int popup_x_ = 0;
  int popup_y_ = 0;
  int popup_width_ = 0;
  int popup_height_ = 0;
  bool popup_visible_ = false;
  // The popup rectangle whose clipping was logged last (logged once per rectangle).
  int logged_rect_[4] = {0, 0, -1, -1};
};
