// Icon group files (.ico): the window's icon is kept in this form among the program's resources,
// as the executable's icon group is elsewhere. The patch window decodes its icon here and hands
// the picture to the window system.
#pragma once

#include <cstddef>

#include "platform/ui/window.h"

// The largest picture of an icon group file (the deeper colour wins among pictures of one size),
// as 32-bit ARGB (0xAARRGGBB, alpha 0 transparent). Pictures stored as uncompressed bitmaps of 1,
// 4, 8, 24 or 32 bits are read; PNG-compressed pictures are passed over. False when the bytes are
// no icon group or none of its pictures can be read.
bool CvDecodeIcon(const void* bytes, size_t size, CvImage* out);
