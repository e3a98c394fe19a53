// Sound on SDL2: the WAV is decoded with SDL and queued on one opened device.
#include "platform/ui/sound.h"

#include <SDL.h>

#include <mutex>

namespace {

// Decodes WAV bytes and appends them to the queue of one SDL audio device, which the first sound
// opens and later ones share. A sound in another format is converted before it is queued. One lock
// covers both functions, so the device cannot be closed while a sound is being queued.
std::mutex g_lock;
SDL_AudioDeviceID g_device = 0;
SDL_AudioSpec g_spec;

}  // namespace

bool CvPlayWaveAsync(const void* bytes, size_t size) {
  std::lock_guard<std::mutex> hold(g_lock);
  SDL_RWops* rw = SDL_RWFromConstMem(bytes, static_cast<int>(size));
  if (rw == nullptr) return false;
  SDL_AudioSpec spec;
  Uint8* buffer = nullptr;
  Uint32 length = 0;
  if (SDL_LoadWAV_RW(rw, 1, &spec, &buffer, &length) == nullptr) return false;
  bool ok = false;
  if (g_device == 0) {
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      SDL_FreeWAV(buffer);
      return false;
    }
    // No format changes are allowed, so g_spec comes back as this sound's format, and later sounds
    // are converted to it.
    g_device = SDL_OpenAudioDevice(nullptr, 0, &spec, &g_spec, 0);
    if (g_device != 0) SDL_PauseAudioDevice(g_device, 0);
  }
  if (g_device != 0) {
    if (spec.format == g_spec.format && spec.channels == g_spec.channels && spec.freq == g_spec.freq) {
      ok = SDL_QueueAudio(g_device, buffer, length) == 0;
    } else {
      // A sound of another format than the open device is converted first.
      SDL_AudioCVT cvt;
      if (SDL_BuildAudioCVT(&cvt, spec.format, spec.channels, spec.freq, g_spec.format, g_spec.channels, g_spec.freq) >= 0) {
        cvt.len = static_cast<int>(length);
        // The conversion runs in place and may grow the data: 1000 bytes with len_mult 4 need a
        // block of 4000.
        cvt.buf = static_cast<Uint8*>(SDL_malloc(static_cast<size_t>(cvt.len) * (cvt.len_mult > 0 ? cvt.len_mult : 1)));
        if (cvt.buf != nullptr) {
          SDL_memcpy(cvt.buf, buffer, length);
          if (SDL_ConvertAudio(&cvt) == 0) ok = SDL_QueueAudio(g_device, cvt.buf, static_cast<Uint32>(cvt.len_cvt)) == 0;
          SDL_free(cvt.buf);
        }
      }
    }
  }
  // SDL_QueueAudio has copied the data, so the buffer can go while the sound still plays.
  SDL_FreeWAV(buffer);
  return ok;
}

void CvShutdownSound() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_device != 0) {
    SDL_CloseAudioDevice(g_device);
    g_device = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
}
