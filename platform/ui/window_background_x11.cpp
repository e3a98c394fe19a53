// The window's background picture as the X server's background pixmap of the window.
//
// SDL makes its X windows without a background (None), so between the map and the program's first
// paint the screen shows whatever was there before; a picture written to a window that is not yet
// mapped is lost, as X keeps no contents for it. With the background pixmap the server fills the
// window in the same request that maps it.
#include "platform/ui/window_background_x11.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Xlib's error handler is process-wide and its default one ends the process; while the picture is
// handed over, a refusal (the server out of memory for the pixmap) is only noted.
bool g_refused = false;
int NoteRefusal(Display*, XErrorEvent*) {
  g_refused = true;
  return 0;
}

int Shift(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

int Width(unsigned long mask) {
  int bits = 0;
  for (mask >>= Shift(mask); mask & 1; mask >>= 1) ++bits;
  return bits;
}

// One 8-bit channel scaled into the visual's field for it.
unsigned long Channel(uint32_t value8, unsigned long mask) {
  int width = Width(mask);
  unsigned long v = width >= 8 ? static_cast<unsigned long>(value8) << (width - 8) : value8 >> (8 - width);
  return (v << Shift(mask)) & mask;
}

void FillImage(XImage* image, const Visual* visual, const CvPixels& picture) {
  bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && visual->red_mask == 0xFF0000 &&
                visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF;
  for (int y = 0; y < picture.height; ++y) {
    const uint32_t* row = picture.pixels + static_cast<size_t>(y) * picture.pitch;
    if (direct) {
      memcpy(image->data + static_cast<size_t>(y) * image->bytes_per_line, row, static_cast<size_t>(picture.width) * 4);
      continue;
    }
    for (int x = 0; x < picture.width; ++x) {
      uint32_t p = row[x];
      XPutPixel(image, x, y,
                Channel((p >> 16) & 0xFF, visual->red_mask) | Channel((p >> 8) & 0xFF, visual->green_mask) |
                    Channel(p & 0xFF, visual->blue_mask));
    }
  }
}

}  // namespace

bool CvX11SetWindowBackground(SDL_Window* window, const CvPixels& picture) {
  if (window == nullptr || picture.pixels == nullptr || picture.width <= 0 || picture.height <= 0) return false;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  Display* display = info.info.x11.display;
  Window xwindow = info.info.x11.window;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, xwindow, &attributes) == 0 || attributes.visual == nullptr) return false;
  Visual* visual = attributes.visual;
  // SDL takes a direct-colour visual where the server has one and fills its colour map as a
  // straight ramp, so pixel values mean the same as under a true-colour visual; any other kind of
  // visual gets no picture.
  if (visual->c_class != TrueColor && visual->c_class != DirectColor) return false;
  XImage* image = XCreateImage(display, visual, static_cast<unsigned>(attributes.depth), ZPixmap, 0, nullptr,
                               static_cast<unsigned>(picture.width), static_cast<unsigned>(picture.height), 32, 0);
  if (image == nullptr) return false;
  image->data = static_cast<char*>(malloc(static_cast<size_t>(image->bytes_per_line) * picture.height));
  if (image->data == nullptr) {
    XDestroyImage(image);
    return false;
  }
  FillImage(image, visual, picture);

  XSync(display, False);
  g_refused = false;
  int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler(&NoteRefusal);
  Pixmap pixmap = XCreatePixmap(display, xwindow, static_cast<unsigned>(picture.width),
                                static_cast<unsigned>(picture.height), static_cast<unsigned>(attributes.depth));
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(picture.width),
            static_cast<unsigned>(picture.height));
  XFreeGC(display, gc);
  XSync(display, False);
  bool refused = g_refused;
  if (!refused) XSetWindowBackgroundPixmap(display, xwindow, pixmap);
  // The window holds its own reference to the pixmap.
  XFreePixmap(display, pixmap);
  XSync(display, False);
  refused = refused || g_refused;
  XSetErrorHandler(previous);
  XDestroyImage(image);  // frees the pixel block too
  return !refused;
}
