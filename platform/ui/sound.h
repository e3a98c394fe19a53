// Sound on SDL2: a WAV file's bytes played once without waiting for its end (the patch window's
// completion sound). The audio device is opened on first use and kept.
#pragma once

#include <cstddef>

// Queues the sound and returns at once; false when the bytes are no WAV or no device opens.
bool CvPlayWaveAsync(const void* bytes, size_t size);
// Closes the device (pending sound is dropped).
void CvShutdownSound();
