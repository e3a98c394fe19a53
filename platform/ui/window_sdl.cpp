// The patch window's platform half on SDL2: a borderless window whose surface is written once per
// paint from a back buffer of our own.
#include "platform/ui/window.h"

#include <SDL.h>

#include <cstring>
#include <mutex>

#include "platform/ui/window_background_x11.h"

// Keeps an SDL window together with a back buffer in plain memory. A paint takes the buffer from
// CvBeginPaint, draws into it, and CvPresent copies it to the window's surface and updates the
// screen. The back buffer's size stands for the window's size, so resizing and painting both bring
// it into line before it is used. The background picture is kept as given, because each resize
// lays it out anew. Only the start and stop of SDL video are locked; the window functions take no
// lock.
struct CvWindow {
  SDL_Window* sdl = nullptr;
  CvImage back;
  CvImage background;  // as given; laid on a canvas of the window's size when set or resized
  bool painted = false;
};

namespace {

std::mutex g_video_lock;
// Counts the successful CvInitWindowVideo calls; SDL video stops when the last of them is matched
// by a shutdown.
int g_video_users = 0;

}  // namespace

bool CvInitWindowVideo() {
  std::lock_guard<std::mutex> hold(g_video_lock);
  if (g_video_users > 0) {
    ++g_video_users;
    return true;
  }
  // The patcher has no use for a screen saver being held off by SDL; keep-awake is its own call.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  // The window is written from our own software back buffer: the video driver's framebuffer (shared
  // memory on X11) takes it directly, without a renderer's texture upload on every paint.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // On failure the count stays 0, so a later call tries again from the start.
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
  g_video_users = 1;
  return true;
}

void CvShutdownWindowVideo() {
  std::lock_guard<std::mutex> hold(g_video_lock);
  // A shutdown without a matching start is ignored, which keeps the count from going below 0.
  if (g_video_users == 0) return;
  if (--g_video_users == 0) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

CvWindow* CvCreatePopupWindow(const char* title, int width, int height, int x, int y) {
  if (width <= 0 || height <= 0) return nullptr;
  // Placed at creation: an X server without a window manager drops a move made right after it.
  SDL_Window* sdl = SDL_CreateWindow(title, x, y, width, height, SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN);
  if (sdl == nullptr) return nullptr;
  auto* w = new CvWindow;
  w->sdl = sdl;
  w->back.width = width;
  w->back.height = height;
  // Zero is black in XRGB, so the buffer is defined before the first paint.
  w->back.pixels.assign(static_cast<size_t>(width) * height, 0);
  return w;
}

void CvDestroyWindow(CvWindow* window) {
  if (window == nullptr) return;
  SDL_DestroyWindow(window->sdl);
  delete window;
}

void CvShowWindow(CvWindow* window) {
  if (window != nullptr) SDL_ShowWindow(window->sdl);
}

bool CvIsWindowShown(CvWindow* window) {
  return window != nullptr && (SDL_GetWindowFlags(window->sdl) & SDL_WINDOW_SHOWN) != 0;
}

// A null window gives all zeros, and a caller may pass null for a value it does not need.
void CvGetWindowRect(CvWindow* window, int* x, int* y, int* width, int* height) {
  int px = 0, py = 0, pw = 0, ph = 0;
  if (window != nullptr) {
    SDL_GetWindowPosition(window->sdl, &px, &py);
    SDL_GetWindowSize(window->sdl, &pw, &ph);
  }
  if (x != nullptr) *x = px;
  if (y != nullptr) *y = py;
  if (width != nullptr) *width = pw;
  if (height != nullptr) *height = ph;
}

void CvMoveWindow(CvWindow* window, int x, int y) {
  if (window != nullptr) SDL_SetWindowPosition(window->sdl, x, y);
}

namespace {

// The background as the window's first paint would show it: the picture at the top-left corner of
// a canvas of the window's size, black beyond it.
void ApplyBackground(CvWindow* window) {
  // No picture has been set, or an empty one: the window system's background is left as it is.
  if (window->background.width <= 0 || window->background.height <= 0) return;
  CvImage canvas;
  canvas.width = window->back.width;
  canvas.height = window->back.height;
  // The canvas has to match the window's size exactly, as X repeats a smaller background pixmap as
  // tiles. A 100x50 picture in a 300x200 window thus shows once, with black to its right and
  // below.
  canvas.pixels.assign(static_cast<size_t>(canvas.width) * canvas.height, 0);
  CvPixels target = canvas.View();
  CvCopyPixels(window->background.View(), &target, 0, 0);
  // The result is not needed: under another video driver this does nothing, and the picture stays
  // stored for the next resize.
  CvX11SetWindowBackground(window->sdl, target);
}

}  // namespace

bool CvResizeWindow(CvWindow* window, int width, int height) {
  if (window == nullptr || width <= 0 || height <= 0) return false;
  SDL_SetWindowSize(window->sdl, width, height);
  int w = 0, h = 0;
  // The size is read back because SDL_SetWindowSize reports no failure. On a mismatch the back
  // buffer is not touched here; the next CvBeginPaint fits it to the real size.
  SDL_GetWindowSize(window->sdl, &w, &h);
  if (w != width || h != height) return false;
  window->back.width = w;
  window->back.height = h;
  window->back.pixels.assign(static_cast<size_t>(w) * h, 0);
  // Must follow the new back buffer size, from which ApplyBackground takes its canvas size.
  ApplyBackground(window);
  return true;
}

void CvSetWindowBackground(CvWindow* window, const CvImage& picture) {
  if (window == nullptr) return;
  window->background = picture;
  ApplyBackground(window);
}

bool CvSetWindowIcon(CvWindow* window, const CvImage& argb_icon) {
  if (window == nullptr || argb_icon.width <= 0 || argb_icon.height <= 0) return false;
  // SDL copies the picture; the surface only lends it our pixels for the call.
  SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t*>(argb_icon.pixels.data()), argb_icon.width,
                                                         argb_icon.height, 32, argb_icon.width * 4, SDL_PIXELFORMAT_ARGB8888);
  if (icon == nullptr) return false;
  SDL_SetWindowIcon(window->sdl, icon);
  SDL_FreeSurface(icon);
  return true;
}

void CvRaiseWindow(CvWindow* window) {
  if (window != nullptr) SDL_RaiseWindow(window->sdl);
}

void CvMinimizeWindow(CvWindow* window) {
  if (window != nullptr) SDL_MinimizeWindow(window->sdl);
}

bool CvGetDesktopSize(int* width, int* height) {
  SDL_DisplayMode mode;
  if (SDL_GetDesktopDisplayMode(0, &mode) != 0) return false;
  *width = mode.w;
  *height = mode.h;
  return true;
}

// The pixels of the last paint are still in the buffer unless the size changed, in which case it
// starts black. The view points into the window's own buffer, so it must not be used after a
// resize or CvDestroyWindow.
bool CvBeginPaint(CvWindow* window, CvPixels* back_buffer) {
  if (window == nullptr) return false;
  int w = 0, h = 0;
  SDL_GetWindowSize(window->sdl, &w, &h);
  if (w != window->back.width || h != window->back.height) {
    window->back.width = w;
    window->back.height = h;
    window->back.pixels.assign(static_cast<size_t>(w) * h, 0);
  }
  *back_buffer = window->back.View();
  return true;
}

bool CvPresent(CvWindow* window) {
  if (window == nullptr) return false;
  // Fetched anew for each paint, since SDL replaces the surface when the window's size changes.
  SDL_Surface* surface = SDL_GetWindowSurface(window->sdl);
  if (surface == nullptr) return false;
  const CvImage& back = window->back;
  // Buffer and surface can differ in size if the window changed after CvBeginPaint; only the part
  // common to both is copied.
  int rows = back.height < surface->h ? back.height : surface->h;
  int cols = back.width < surface->w ? back.width : surface->w;
  if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
  // Both formats keep red, green and blue in the same bits as the back buffer, so rows are copied
  // unchanged. The surface's pitch counts bytes, while the back buffer's rows are counted in
  // pixels.
  if (surface->format->format == SDL_PIXELFORMAT_RGB888 || surface->format->format == SDL_PIXELFORMAT_ARGB8888) {
    for (int y = 0; y < rows; ++y) {
      memcpy(static_cast<uint8_t*>(surface->pixels) + static_cast<size_t>(y) * surface->pitch,
             back.pixels.data() + static_cast<size_t>(y) * back.width, static_cast<size_t>(cols) * 4);
    }
  } else {
    SDL_ConvertPixels(cols, rows, SDL_PIXELFORMAT_RGB888, back.pixels.data(), back.width * 4,
                      surface->format->format, surface->pixels, surface->pitch);
  }
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
  window->painted = true;
  return SDL_UpdateWindowSurface(window->sdl) == 0;
}

// Converts from whatever format the surface has to XRGB, so callers compare pixels alike under
// each video driver.
bool CvReadWindowSurface(CvWindow* window, CvImage* out) {
  if (window == nullptr || !window->painted) return false;
  SDL_Surface* surface = SDL_GetWindowSurface(window->sdl);
  if (surface == nullptr) return false;
  out->width = surface->w;
  out->height = surface->h;
  out->pixels.assign(static_cast<size_t>(surface->w) * surface->h, 0);
  if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
  int rc = SDL_ConvertPixels(surface->w, surface->h, surface->format->format, surface->pixels, surface->pitch,
                             SDL_PIXELFORMAT_RGB888, out->pixels.data(), surface->w * 4);
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
  return rc == 0;
}

bool CvDecodeBmp(const void* bytes, size_t size, CvImage* out) {
  SDL_RWops* rw = SDL_RWFromConstMem(bytes, static_cast<int>(size));
  if (rw == nullptr) return false;
  // The 1 has SDL close rw, also when decoding fails.
  SDL_Surface* loaded = SDL_LoadBMP_RW(rw, 1);
  if (loaded == nullptr) return false;
  // A BMP may have a palette or 24-bit pixels; converting first leaves one 32-bit layout to copy.
  // Until this has succeeded, out is unchanged.
  SDL_Surface* converted = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGB888, 0);
  SDL_FreeSurface(loaded);
  if (converted == nullptr) return false;
  out->width = converted->w;
  out->height = converted->h;
  out->pixels.assign(static_cast<size_t>(converted->w) * converted->h, 0);
  SDL_LockSurface(converted);
  // Row by row, as the surface's pitch may be wider than its pixels while out is packed tight.
  for (int y = 0; y < converted->h; ++y) {
    memcpy(out->pixels.data() + static_cast<size_t>(y) * converted->w,
           static_cast<uint8_t*>(converted->pixels) + static_cast<size_t>(y) * converted->pitch,
           static_cast<size_t>(converted->w) * 4);
  }
  SDL_UnlockSurface(converted);
  SDL_FreeSurface(converted);
  return true;
}

// A negative position skips the source's first columns or rows. With a source 10 wide at x = -3
// and a target 5 wide, sx becomes 3 and x 0; the 7 columns left are cut to 5, so source columns 3
// to 7 land in 0 to 4. Pitch counts pixels here, and the two pictures must not overlap in memory
// because of memcpy.
void CvCopyPixels(const CvPixels& src, CvPixels* dst, int x, int y) {
  int sx = 0, sy = 0;
  if (x < 0) { sx = -x; x = 0; }
  if (y < 0) { sy = -y; y = 0; }
  int cols = src.width - sx;
  if (dst->width - x < cols) cols = dst->width - x;
  int rows = src.height - sy;
  if (dst->height - y < rows) rows = dst->height - y;
  // Nothing is left when the source lies wholly outside the target or either one is empty.
  if (cols <= 0 || rows <= 0) return;
  for (int r = 0; r < rows; ++r) {
    memcpy(dst->pixels + static_cast<size_t>(y + r) * dst->pitch + x,
           src.pixels + static_cast<size_t>(sy + r) * src.pitch + sx, static_cast<size_t>(cols) * 4);
  }
}
