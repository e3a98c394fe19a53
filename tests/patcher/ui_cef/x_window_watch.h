// Watching a program's window on an X server as a person sees it: whether the window of a title is
// on the screen, what the screen shows where it is, and the icon it offers the desktop. The server
// is held while the window's state and the screen are read, so the two belong to one moment.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cvtest {

class XWindowWatch {
 public:
  struct Frame {
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0x00RRGGBB, rows of width, what the screen shows there
    uint32_t At(int px, int py) const { return pixels[static_cast<size_t>(py) * width + px]; }
  };

  explicit XWindowWatch(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    // Xlib's own handler ends the process on any error; a window that goes while it is looked at
    // is no error of the test.
    XSetErrorHandler(&IgnoreError);
  }
  ~XWindowWatch() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XWindowWatch(const XWindowWatch&) = delete;
  XWindowWatch& operator=(const XWindowWatch&) = delete;

  bool ok() const { return display_ != nullptr; }

  // False while no window of the title exists; else its state, and its pixels when viewable.
  bool Look(const std::string& title, Frame* out) {
    *out = Frame();
    XGrabServer(display_);
    Window window = Find(DefaultRootWindow(display_), title, 0);
    bool found = window != 0 && Read(window, out);
    XUngrabServer(display_);
    XFlush(display_);
    return found;
  }

  // The window's icon (the first picture of _NET_WM_ICON) as 0xAARRGGBB rows; false when none.
  bool Icon(const std::string& title, int* width, int* height, std::vector<uint32_t>* pixels) {
    Window window = Find(DefaultRootWindow(display_), title, 0);
    if (window == 0) return false;
    Atom property = XInternAtom(display_, "_NET_WM_ICON", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, property, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success ||
        data == nullptr)
      return false;
    // 32-bit properties come back as longs.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    bool ok = format == 32 && count >= 2 && values[0] > 0 && values[1] > 0 && count >= 2 + values[0] * values[1];
    if (ok) {
      *width = static_cast<int>(values[0]);
      *height = static_cast<int>(values[1]);
      pixels->assign(values + 2, values + 2 + values[0] * values[1]);
      for (uint32_t& p : *pixels) p &= 0xFFFFFFFFu;
    }
    XFree(data);
    return ok;
  }

 private:
  Window Find(Window parent, const std::string& title, int depth) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (depth > 3 || XQueryTree(display_, parent, &root, &up, &children, &count) == 0) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
        if (title == name) found = children[i];
        XFree(name);
      }
      if (found == 0) found = Find(children[i], title, depth + 1);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  bool Read(Window window, Frame* out) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return false;
    out->viewable = attributes.map_state == IsViewable;
    if (!out->viewable) return true;
    Window root = DefaultRootWindow(display_), child = 0;
    XTranslateCoordinates(display_, window, root, 0, 0, &out->x, &out->y, &child);
    XWindowAttributes screen;
    XGetWindowAttributes(display_, root, &screen);
    // The part of the window on the screen.
    int x0 = out->x < 0 ? 0 : out->x, y0 = out->y < 0 ? 0 : out->y;
    int x1 = out->x + attributes.width, y1 = out->y + attributes.height;
    if (x1 > screen.width) x1 = screen.width;
    if (y1 > screen.height) y1 = screen.height;
    if (x1 <= x0 || y1 <= y0) return true;
    XImage* image = XGetImage(display_, root, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0),
                              AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    out->x = x0;
    out->y = y0;
    out->width = x1 - x0;
    out->height = y1 - y0;
    out->pixels.resize(static_cast<size_t>(out->width) * out->height);
    for (int y = 0; y < out->height; ++y)
      for (int x = 0; x < out->width; ++x) {
        // The test servers run at depth 24: red, green and blue are the three low bytes.
        unsigned long p = XGetPixel(image, x, y);
        out->pixels[static_cast<size_t>(y) * out->width + x] =
            static_cast<uint32_t>(p & (image->red_mask | image->green_mask | image->blue_mask));
      }
    XDestroyImage(image);
    return true;
  }

  static int IgnoreError(Display*, XErrorEvent*) { return 0; }

  Display* display_ = nullptr;
};

}  // namespace cvtest
