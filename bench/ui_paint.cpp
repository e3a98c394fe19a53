// One paint of the 800x600 patch window (background picture, the page's pixels over it, the screen
// written once) against three memcpy of the same number of bytes in the same run: the paint moves
// each pixel three times, so the copies are its floor. SDL's offscreen video driver stands in for
// the screen. Several passes in alternation; the best of each counts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "patcher/engine/engine_seams.h"
#include "patcher/engine/patch_app.h"
#include "patcher/ui/patch_window.h"
#include "patcher/ui/web_view.h"
#include "bench_util_paint_view.h"
#include "platform/ui/window_messages.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr int kPaints = 200;
constexpr int kPasses = 7;

// The page as a view hands it over: a finished 800x600 picture copied over the background.
class PageCopyView : public PaintOnlyView {
 public:
  PageCopyView() : page_(static_cast<size_t>(kWidth) * kHeight, 0x00336699) {}
  void Paint(CvPixels* back) override {
    CvPixels page = {page_.data(), kWidth, kHeight, kWidth};
    CvCopyPixels(page, back, 0, 0);
  }

 private:
  std::vector<uint32_t> page_;
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/cv-bench-bus", 1);
  PatchApp* app = GetPatchApp();
  app->view_width = kWidth;
  app->view_height = kHeight;
  // The benchmark brings its own view: no browser is started.
  PatchWindow::make_web_view = [] { return false; };
  if (!CvInitWindowMessages() || !app->InitWindow()) {
    std::fprintf(stderr, "ui_paint: no window\n");
    return 1;
  }
  InstallWebView(new PageCopyView);
  PatchWindow* window = GetPatchWindow();
  const size_t bytes = static_cast<size_t>(kWidth) * kHeight * 4;
  std::vector<char> a(bytes, 1), b(bytes, 2), c(bytes, 3), d(bytes, 4);
  double best_paint = 1e9, best_copy = 1e9;
  for (int pass = 0; pass < kPasses; ++pass) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPaints; ++i) {
      std::memcpy(b.data(), a.data(), bytes);
      std::memcpy(c.data(), b.data(), bytes);
      std::memcpy(d.data(), c.data(), bytes);
      a[i % bytes] = d[(i * 7) % bytes];  // keeps the copies from being dropped
    }
    double t = Seconds(start) / kPaints;
    if (t < best_copy) best_copy = t;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPaints; ++i) window->Paint();
    t = Seconds(start) / kPaints;
    if (t < best_paint) best_paint = t;
  }
  std::printf("ui_paint: %dx%d window, %d paints per pass, best of %d passes\n", kWidth, kHeight, kPaints, kPasses);
  std::printf("  three memcpy of %zu bytes : %7.3f ms\n", bytes, best_copy * 1e3);
  std::printf("  one paint                 : %7.3f ms  ratio %.2f (target <= 1.3)\n", best_paint * 1e3,
              best_paint / best_copy);
  DestroyPatchWindow();
  CvShutdownWindowMessages();
  return 0;
}
