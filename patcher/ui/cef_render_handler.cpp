// The first web view's pixels.
#include "patcher/ui/cef_render_handler.h"

#include <cstring>

#include "common/log/log.h"

// Keeps the page's frame and its popup in two packed 4-byte-per-pixel buffers and draws them as
// one picture. The painter asks BufferFor for a destination and reports through OnPaint, which
// records the frame's size. Popup pixels are refused until OnPopupShow and OnPopupSize have run.
// MergePopup then overwrites part of the frame in place, so it has to run before PaintInto copies
// the frame out.
bool PatcherRenderHandler::GetViewRect(int rect[4]) const {
  rect[0] = 0;
  rect[1] = 0;
  rect[2] = view_width_;
  rect[3] = view_height_;
  return true;
}

void PatcherRenderHandler::OnPopupShow(bool show) {
  popup_visible_ = show;
  // Hiding drops the pixels but keeps the rectangle, so a popup shown again needs a new
  // OnPopupSize before it can be painted.
  if (!show) {
    popup_.clear();
    popup_.shrink_to_fit();
  }
}

void PatcherRenderHandler::OnPopupSize(int x, int y, int width, int height) {
  popup_x_ = x;
  popup_y_ = y;
  popup_width_ = width > 0 ? width : 0;
  popup_height_ = height > 0 ? height : 0;
  size_t size = static_cast<size_t>(popup_width_) * popup_height_ * 4;
  // An equal byte count keeps the old pixels: going from 100x20 to 50x40 stays at 8000 bytes.
  if (size != popup_.size()) popup_.assign(size, 0);
}

uint8_t* PatcherRenderHandler::BufferFor(int type, int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  size_t size = static_cast<size_t>(width) * height * 4;
  if (type == 0) {
    // Growing may move the buffer, so a pointer handed out earlier is no longer valid.
    if (view_.size() < size) view_.assign(size, 0);
    return view_.data();
  }
  if (!popup_visible_) return nullptr;
  if (popup_.size() < size) {
    K7Log(K7LOG_ERROR, "WebBrowser: insufficient popup texture buffer");
    return nullptr;
  }
  return popup_.data();
}

void PatcherRenderHandler::OnPaint(int type, const uint8_t* pixels, int width, int height) {
  uint8_t* place = BufferFor(type, width, height);
  if (place == nullptr || pixels == nullptr) return;
  if (place != pixels) memcpy(place, pixels, static_cast<size_t>(width) * height * 4);
  if (type == 0) {
    frame_width_ = width;
    frame_height_ = height;
  }
}

void PatcherRenderHandler::MergePopup() {
  if (view_.empty() || !popup_visible_ || popup_.empty() || frame_width_ <= 0) return;
  // The part of the popup inside the frame.
  int left = popup_x_ < 0 ? 0 : popup_x_;
  int top = popup_y_ < 0 ? 0 : popup_y_;
  int right = popup_x_ + popup_width_ < frame_width_ ? popup_x_ + popup_width_ : frame_width_;
  int bottom = popup_y_ + popup_height_ < frame_height_ ? popup_y_ + popup_height_ : frame_height_;
  bool clipped = left != popup_x_ || top != popup_y_ || right != popup_x_ + popup_width_ || bottom != popup_y_ + popup_height_;
  if (clipped) {
    int rect[4] = {popup_x_, popup_y_, popup_width_, popup_height_};
    if (memcmp(rect, logged_rect_, sizeof(rect)) != 0) {
      K7Log(K7LOG_ERROR, "WebBrowser: failed to merge popup texture buffer");
      memcpy(logged_rect_, rect, sizeof(rect));
    }
  }
  if (right <= left || bottom <= top) return;
  const size_t row_bytes = static_cast<size_t>(right - left) * 4;
  for (int y = top; y < bottom; ++y) {
    // With a 100-wide popup at (-10, 5), left is 0 and row 7 starts at byte (2 * 100 + 10) * 4 =
    // 840 of the popup.
    const uint8_t* src = popup_.data() + (static_cast<size_t>(y - popup_y_) * popup_width_ + (left - popup_x_)) * 4;
    uint8_t* dst = view_.data() + (static_cast<size_t>(y) * frame_width_ + left) * 4;
    memcpy(dst, src, row_bytes);
  }
}

bool PatcherRenderHandler::PaintInto(CvPixels* back, int x, int y) const {
  if (view_.empty() || frame_width_ <= 0 || frame_height_ <= 0) return false;
  CvPixels frame;
  frame.pixels = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(view_.data()));
  frame.width = frame_width_ < view_width_ ? frame_width_ : view_width_;
  frame.height = frame_height_ < view_height_ ? frame_height_ : view_height_;
  // The pitch is the unclipped frame width; the clipped one would shear the rows.
  frame.pitch = frame_width_;
  CvCopyPixels(frame, back, x, y);
  return true;
}
