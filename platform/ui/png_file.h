// PNG files of pictures: desktop link files name their icon by a picture file, and the freedesktop
// desktops read PNG there, not icon groups. The desktop shortcut writes the product icon this way.
#pragma once

#include "platform/ui/window.h"

// Writes the ARGB picture (0xAARRGGBB) to path as an 8-bit RGBA PNG, whole into a temporary file
// beside it that is then renamed over path, so a reader never sees half a file. False (and nothing
// left behind) when the picture is empty or the file cannot be written.
bool CvWritePngFile(const char* path, const CvImage& argb);
