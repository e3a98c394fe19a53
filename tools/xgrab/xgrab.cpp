// xgrab [output.ppm]: the root window of $DISPLAY as a binary PPM (P6), to the file or to standard
// output. Exit 1 when no display can be opened or the picture cannot be read.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    fprintf(stderr, "xgrab: no display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) {
    fprintf(stderr, "xgrab: the root window could not be read\n");
    XCloseDisplay(display);
    return 1;
  }
  std::vector<unsigned char> rgb(static_cast<size_t>(image->width) * image->height * 3);
  size_t o = 0;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      rgb[o++] = static_cast<unsigned char>((p & image->red_mask) >> 16);
      rgb[o++] = static_cast<unsigned char>((p & image->green_mask) >> 8);
      rgb[o++] = static_cast<unsigned char>(p & image->blue_mask);
    }
  }
  FILE* out = argc > 1 ? fopen(argv[1], "wb") : stdout;
  if (out == nullptr) {
    fprintf(stderr, "xgrab: %s cannot be written\n", argv[1]);
    return 1;
  }
  fprintf(out, "P6\n%d %d\n255\n", image->width, image->height);
  bool ok = fwrite(rgb.data(), 1, rgb.size(), out) == rgb.size();
  if (out != stdout) ok = fclose(out) == 0 && ok;
  XDestroyImage(image);
  XCloseDisplay(display);
  return ok ? 0 : 1;
}
