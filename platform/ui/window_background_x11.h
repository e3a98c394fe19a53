// The window's background on X11: a picture the X server keeps for the window and paints by itself
// wherever the window is exposed before the program has drawn there (when it is mapped, grown or
// uncovered). Used by the SDL window (window_sdl.cpp); under any other video driver nothing is done.
#pragma once

#include "platform/ui/window.h"

struct SDL_Window;

// Sets picture (XRGB, exactly the window's size) as the window's background. False when the window
// is no X11 window or the server refused the picture (the window then keeps the background it had).
bool CvX11SetWindowBackground(SDL_Window* window, const CvPixels& picture);
