// The patcher's embedded pictures and sound, by the resource numbers the window uses: 184 the
// background of most launches, 185 the Orvel launcher's background (BMP), 163 the window's icon
// group (ICO: 16, 32 and 48 pixels), 164 the completion sound (WAV). The bytes are the files in
// patcher/resources/images, built in.
#pragma once

#include <cstddef>

enum PatcherResourceId {
  kResourceBackground = 184,
  kResourceBackgroundOrvel = 185,
  kResourceIcon = 163,
  kResourceCompleteSound = 164,
};

// The bytes of a resource and their count; null (size 0) for an unknown id.
const unsigned char* PatcherResource(int id, size_t* size);
