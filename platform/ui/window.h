// The patch window's platform half on SDL2: one borderless window with a software surface that is
// written once per paint, its place on the desktop, and the pictures drawn into it. The patcher's
// window (patcher/ui) owns one; tests drive it under SDL's offscreen video driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct CvWindow;

// Pixels in 32-bit XRGB (0x00RRGGBB), rows of `pitch` pixels.
struct CvPixels {
  uint32_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int pitch = 0;
};

// A picture in memory in the same pixel format.
struct CvImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  CvPixels View() { return {pixels.data(), width, height, width}; }
};

// Starts the video side (once per process); false when no display can be opened.
bool CvInitWindowVideo();
void CvShutdownWindowVideo();

// A borderless window of the given size at x, y on the desktop, hidden until CvShowWindow, so
// that it is first seen painted. Null on failure.
CvWindow* CvCreatePopupWindow(const char* title, int width, int height, int x, int y);
void CvDestroyWindow(CvWindow* window);
void CvShowWindow(CvWindow* window);
bool CvIsWindowShown(CvWindow* window);
void CvGetWindowRect(CvWindow* window, int* x, int* y, int* width, int* height);
void CvMoveWindow(CvWindow* window, int x, int y);
// A new size, the top-left corner kept. The back buffer is made anew at that size (black until
// the next paint) and the window's background follows. False for a size of 0 or less, or when the
// window system does not take it.
bool CvResizeWindow(CvWindow* window, int width, int height);
// The picture (XRGB, drawn at the top-left corner, black beyond it) that the window shows where
// the program has not painted yet: on X11 the server itself fills the window with it when it is
// mapped or uncovered, so no frame of an unpainted window ever reaches the screen. Elsewhere the
// window's first paint is its first frame, and this only keeps the picture for a resize.
void CvSetWindowBackground(CvWindow* window, const CvImage& picture);
// The window's icon for the desktop's task bar and title bars, an ARGB picture (0xAARRGGBB).
// False when the window system refuses it.
bool CvSetWindowIcon(CvWindow* window, const CvImage& argb_icon);
void CvRaiseWindow(CvWindow* window);
void CvMinimizeWindow(CvWindow* window);
// The desktop's size (the first display).
bool CvGetDesktopSize(int* width, int* height);

// One paint: the window's back buffer to draw into, then Present writes the screen once.
bool CvBeginPaint(CvWindow* window, CvPixels* back_buffer);
bool CvPresent(CvWindow* window);
// The pixels last written to the screen (for tests and screenshots); false before the first paint.
bool CvReadWindowSurface(CvWindow* window, CvImage* out);

// A BMP file's bytes decoded; false when they are no picture SDL can read.
bool CvDecodeBmp(const void* bytes, size_t size, CvImage* out);
// Copies src into dst at x, y, clipped to both.
void CvCopyPixels(const CvPixels& src, CvPixels* dst, int x, int y);
