// A change of the page until the patch window shows it: the page's colour set through the first
// web view (a page-ward call, a Runtime.evaluate underneath) and the window ticked until the first
// present whose pixels show the new colour; against Runtime.evaluate of the same change plus
// Page.captureScreenshot (JPEG quality 90) on a second browser in the same run. The window is
// ticked at the program's rhythm (every 25 ms) and, to show the path alone, without pause.
// Medians over alternating colours. SDL's offscreen driver stands in for the screen.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/file/file_utils.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/patch_app.h"
#include "patcher/ui/cef_web_view.h"
#include "patcher/ui/patch_window.h"
#include "patcher/ui/web_view.h"
#include "patcher/ui/web_view_choice.h"
#include "platform/browser/browser_page.h"
#include "platform/browser/devtools_pipe.h"
#include "platform/ui/window.h"
#include "platform/ui/window_messages.h"

namespace {

constexpr int kSamples = 24;
// The page takes its colour from the state name the program sends.
const char kPage[] =
    "data:text/html,<!doctype html><body style='margin:0;background:%23000000'><script>"
    "function P2WStageChanged(c) { document.body.style.background = c; }</script>";

const char* const kColours[] = {"#c02040", "#20c040", "#2040c0", "#c0c020"};
const uint32_t kColourValues[] = {0xc02040, 0x20c040, 0x2040c0, 0xc0c020};

double Ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool Near(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8) {
    int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d < -24 || d > 24) return false;
  }
  return true;
}

uint32_t Shown() {
  CvImage image;
  if (!CvReadWindowSurface(GetPatchWindow()->window(), &image)) return 0xFF000000;
  return image.pixels[static_cast<size_t>(300) * image.width + 400] & 0xFFFFFF;
}

// Ticks the window until it shows colour (every tick_ms; 0: without pause); the milliseconds, or -1.
double ToWindow(WebView* view, int i, unsigned tick_ms) {
  auto start = std::chrono::steady_clock::now();
  view->P2WStageChanged(kColours[i % 4]);
  while (Ms(start) < 5000) {
    auto tick = std::chrono::steady_clock::now();
    UpdatePatchWindow();
    if (Near(Shown(), kColourValues[i % 4])) return Ms(start);
    if (tick_ms > 0) std::this_thread::sleep_until(tick + std::chrono::milliseconds(tick_ms));
  }
  return -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string Folder(const char* path) {
  std::string s = path;
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? std::string(".") : s.substr(0, slash);
}

}  // namespace

int main() {
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/cv-bench-bus", 1);
  char docs[] = "/tmp/cv-bench-page-XXXXXX";
  if (mkdtemp(docs) == nullptr) return 1;
  setenv("CV_DOCUMENTS_DIR", docs, 1);
  char exe[4096];
  CvGetProcessPath(exe, sizeof(exe));
  // The layer sits beside the program, in the build's bin folder.
  std::string layer_folder = Folder(exe) + "/../bin";
  SetBrowserLayerFolder(layer_folder.c_str());

  PatchApp* app = GetPatchApp();
  app->view_width = 800;
  app->view_height = 600;
  app->page_url = kPage;
  UseCefWebView = 1;
  if (!CvInitWindowMessages() || !app->InitWindow()) {
    fprintf(stderr, "ui_page_to_window: no window\n");
    return 1;
  }
  WebView* view = GetWebView();
  auto start = std::chrono::steady_clock::now();
  while (!Near(Shown(), 0) && Ms(start) < 20000) UpdatePatchWindow();
  if (view == nullptr || !Near(Shown(), 0)) {
    fprintf(stderr, "ui_page_to_window: the page never showed\n");
    return 1;
  }

  DevToolsPipe pipe;
  DevToolsOptions options;
  options.user_data_dir = std::string(docs) + "/capture";
  BrowserPage page;
  if (!pipe.Start(options) || !page.Open(&pipe, 800, 600, kPage)) {
    fprintf(stderr, "ui_page_to_window: the second browser did not start\n");
    return 1;
  }
  nlohmann::json value;
  for (int i = 0; i < 100 && !page.Evaluate("document.readyState === 'complete'", &value); ++i) usleep(20000);

  std::vector<double> ticked, unpaused, captured;
  for (int i = 0; i < kSamples; ++i) {
    // Each change differs from the one before it.
    double t = ToWindow(view, 2 * i, PatchApp::kTickMs);
    if (t >= 0) ticked.push_back(t);
    t = ToWindow(view, 2 * i + 1, 0);
    if (t >= 0) unpaused.push_back(t);
    auto c = std::chrono::steady_clock::now();
    nlohmann::json result;
    bool ok = page.Evaluate(std::string("document.body.style.background = '") + kColours[i % 4] + "', 0", &value) &&
              pipe.Call("Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 90}}, page.session(), &result);
    if (ok && result.contains("data")) captured.push_back(Ms(c));
    while (pipe.PollEvent(&value)) {
    }
  }
  double capture = Median(captured);
  printf("ui_page_to_window: medians of %d changes (800x600 page)\n", kSamples);
  printf("  Runtime.evaluate + Page.captureScreenshot : %7.1f ms\n", capture);
  printf("  to the window, ticked every %u ms         : %7.1f ms  ratio %.2f (target <= 1.1)\n", PatchApp::kTickMs,
         Median(ticked), Median(ticked) / capture);
  printf("  to the window, ticked without pause       : %7.1f ms  ratio %.2f\n", Median(unpaused),
         Median(unpaused) / capture);
  page.Close();
  pipe.Stop();
  DestroyPatchWindow();
  CvShutdownWindowMessages();
  std::string cleanup = std::string("rm -rf '") + docs + "'";
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "ui_page_to_window: %s left behind\n", docs);
  return ticked.size() == static_cast<size_t>(kSamples) ? 0 : 1;
}
