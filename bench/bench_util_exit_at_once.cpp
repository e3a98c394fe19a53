// The baseline of the start-up benchmark: a program linked with the patcher's libraries (the
// common library, SDL2, the C++ runtime) that ends at once. Each library is referenced so that the
// linker keeps it, and the program pays the same loading cost as the patcher.
#include <SDL.h>

#include "common/system/process.h"

int main() {
  SDL_version v;
  SDL_GetVersion(&v);
  return CvGetCurrentProcessId() == 0 ? static_cast<int>(v.major) : 0;
}
