// One page frame from the browser's pipe message to the window: the message scanned for its data,
// the base64 decoded, the JPEG decoded by TurboJPEG into the view's buffer, the window painted
// (background, page) and presented; against bare tjDecompress2 of the same frames' JPEG bytes in
// the same run. The frames are real: an animated 800x600 page screencast by headless Chromium
// (JPEG quality 90) and recorded first. SDL's offscreen driver stands in for the screen. Passes
// alternate; the best pass of each counts.
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/digest/base64.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/patch_app.h"
#include "patcher/ui/cef_render_handler.h"
#include "patcher/ui/patch_window.h"
#include "patcher/ui/web_view.h"
#include "bench_util_paint_view.h"
#include "platform/browser/browser_page.h"
#include "platform/browser/devtools_pipe.h"
#include "platform/browser/screencast.h"
#include "platform/ui/window_messages.h"

namespace {

// The page's canvas, the screencast, the view and the bare decode all use this size; the numbers
// written into kPage have to be changed along with it.
constexpr int kWidth = 800;
constexpr int kHeight = 600;
// Recording must deliver exactly this many frames, or the benchmark gives up.
constexpr size_t kFrames = 60;
constexpr int kPasses = 7;

// Moving shapes over a gradient and text: frames of a busy page.
const char kPage[] =
    "data:text/html,<!doctype html><body style='margin:0'><canvas id=c width=800 height=600></canvas><script>"
    "var c=document.getElementById('c').getContext('2d'),t=0;function f(){t++;"
    "var g=c.createLinearGradient(0,0,800,600);g.addColorStop(0,'hsl('+(t%25360)+',70%25,50%25)');"
    "g.addColorStop(1,'hsl('+((t*3)%25360)+',60%25,30%25)');c.fillStyle=g;c.fillRect(0,0,800,600);"
    "for(var i=0;i<40;i++){c.fillStyle='hsl('+(i*9+t)%25360+',80%25,60%25)';c.beginPath();"
    "c.arc(400+300*Math.sin(i+t/20),300+200*Math.cos(i*1.3+t/25),20+i,0,7);c.fill();}"
    "c.fillStyle='white';c.font='20px sans-serif';for(var j=0;j<12;j++)c.fillText('Patch notes line '+j+' frame '+t,40,40+j*45);"
    "requestAnimationFrame(f);}f();</script>";

// One frame as the sink received it, with the metadata turned back into JSON text so that it can
// be pasted into a rebuilt message.
struct Recorded {
  std::string base64;
  std::string metadata;
};

// Keeps the first kFrames frames. The lock lets OnFrame add to the list while RecordFrames polls
// Count.
class Recorder : public FrameSink {
 public:
  void OnFrame(std::string&& base64, const nlohmann::json& metadata) override {
    std::lock_guard<std::mutex> hold(lock);
    // Frames beyond the limit are dropped, since the page goes on animating until the sink is
    // detached.
    if (frames.size() < kFrames) frames.push_back({std::move(base64), metadata.dump()});
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return frames.size();
  }
  std::mutex lock;
  std::vector<Recorded> frames;
};

// The page's frames as the first view keeps them.
class FrameView : public PaintOnlyView {
 public:
  PatcherRenderHandler handler{kWidth, kHeight};
  // Draws the page at the window's top left corner, with no offset.
  void Paint(CvPixels* back) override { handler.PaintInto(back, 0, 0); }
  bool PaintCovers(int width, int height) const override { return handler.Covers(width, height); }
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Tells DecodeNewest where to put the pixels, so that a frame is decoded straight into the
// handler's buffer. The context must be the FrameView pointer itself, because the cast from void*
// checks nothing.
uint8_t* ViewBuffer(void* context, int width, int height) {
  return static_cast<FrameView*>(context)->handler.BufferFor(0, width, height);
}

// Starts a browser with a throwaway profile, opens the page and collects its screencast, then
// shuts everything down before the timing begins. Returns true only with a full set of kFrames
// frames.
bool RecordFrames(std::vector<Recorded>* frames, std::string* session) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char profile[] = "/tmp/cv-bench-frames-XXXXXX";
  if (mkdtemp(profile) == nullptr) return false;
  DevToolsPipe pipe;
  DevToolsOptions options;
  options.user_data_dir = profile;
  if (!pipe.Start(options)) return false;
  BrowserPage page;
  Recorder recorder;
  nlohmann::json ignored;
  bool ok = page.Open(&pipe, kWidth, kHeight, kPage);
  if (ok) {
    *session = page.session();
    // Attached before the screencast starts, so that the first frames find a sink.
    pipe.AttachFrameSink(page.session(), &recorder);
    // The calls run in this order and the first failure skips the rest. The page is brought to the
    // front first because browsers pause requestAnimationFrame in hidden pages, and the animation
    // depends on it.
    ok = pipe.Call("Page.bringToFront", nlohmann::json::object(), page.session(), &ignored) &&
         pipe.Call("Emulation.setFocusEmulationEnabled", {{"enabled", true}}, page.session(), &ignored) &&
         pipe.Call("Page.startScreencast", {{"format", "jpeg"}, {"quality", 90}, {"maxWidth", kWidth}, {"maxHeight", kHeight}},
                   page.session(), &ignored);
    auto start = std::chrono::steady_clock::now();
    // Waits in short steps so that the frame count and the 30 second limit are looked at again
    // between events.
    nlohmann::json event;
    while (ok && recorder.Count() < kFrames && Seconds(start) < 30) pipe.WaitEvent(&event, 50);
    // Detached before the pipe stops and the list is moved out, so no frame should arrive in a
    // list that is being handed over.
    pipe.DetachFrameSink(page.session());
  }
  page.Close();
  pipe.Stop();
  std::string cleanup = std::string("rm -rf '") + profile + "'";
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "ui_browser_frame: %s left behind\n", profile);
  *frames = std::move(recorder.frames);
  // Running out of time leaves ok true, so the count is what catches a recording that is too
  // short.
  return ok && frames->size() == kFrames;
}

}  // namespace

int main() {
  // Set before the window is made, because SDL reads the driver's name from the environment when
  // its video part starts.
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  // Points at a socket that does not exist, so clients that honour the variable don't reach the
  // machine's system bus.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/cv-bench-bus", 1);
  std::vector<Recorded> frames;
  std::string session;
  if (!RecordFrames(&frames, &session)) {
    fprintf(stderr, "ui_browser_frame: no frames from the browser\n");
    return 1;
  }
  // The pipe messages as the browser wrote them, and the bare JPEG bytes.
  std::vector<std::string> messages;
  std::vector<std::vector<uint8_t>> jpegs;
  size_t jpeg_bytes = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    // The two sessionId fields differ: the one inside params is the frame's number, starting at 1,
    // and the outer one is the text naming the page's session.
    messages.push_back("{\"method\":\"Page.screencastFrame\",\"params\":{\"data\":\"" + frames[i].base64 +
                       "\",\"metadata\":" + frames[i].metadata + ",\"sessionId\":" + std::to_string(i + 1) +
                       "},\"sessionId\":\"" + session + "\"}");
    // Four base64 characters hold at most three bytes, so a buffer as long as the text is large
    // enough.
    std::vector<uint8_t> jpeg(frames[i].base64.size());
    int length = 0;
    if (!Base64Decode(frames[i].base64.c_str(), reinterpret_cast<char*>(jpeg.data()), static_cast<int>(jpeg.size()), &length))
      return 1;
    // Cut to the decoded length, because size() is later passed to tjDecompress2 and added to the
    // average.
    jpeg.resize(static_cast<size_t>(length));
    jpeg_bytes += jpeg.size();
    jpegs.push_back(std::move(jpeg));
  }

  PatchApp* app = GetPatchApp();
  // The size is set before InitWindow, so the window is created after the app knows it.
  app->view_width = kWidth;
  app->view_height = kHeight;
  PatchWindow::make_web_view = [] { return false; };
  if (!CvInitWindowMessages() || !app->InitWindow()) {
    fprintf(stderr, "ui_browser_frame: no window\n");
    return 1;
  }
  auto* view = new FrameView;
  InstallWebView(view);
  PatchWindow* window = GetPatchWindow();

  tjhandle tj = tjInitDecompress();
  // Four bytes per BGRA pixel, 1,920,000 in all. It is allocated once, so the baseline's time
  // contains no allocation.
  std::vector<uint8_t> bare(static_cast<size_t>(kWidth) * kHeight * 4);
  Screencast cast;
  double best_bare = 1e9, best_path = 1e9;
  int width = 0, height = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& jpeg : jpegs) {
      // The row length is kWidth * 4 = 3200 bytes, with no gap between rows.
      if (tjDecompress2(tj, jpeg.data(), jpeg.size(), bare.data(), kWidth, kWidth * 4, kHeight, TJPF_BGRA, 0) != 0) return 1;
    }
    double t = Seconds(start) / static_cast<double>(jpegs.size());
    if (t < best_bare) best_bare = t;
    start = std::chrono::steady_clock::now();
    for (const std::string& message : messages) {
      ScannedFrame scanned;
      // Gives the place and length of the base64 text along with the metadata, so a message needs
      // no full JSON parse here.
      if (!ScanScreencastFrame(message.data(), message.size(), &scanned)) return 1;
      // The base64 text is copied into its own string, and that copy counts in the path's time.
      cast.OnFrame(std::string(scanned.data, scanned.size), scanned.metadata);
      // Decodes the frame just handed over into the buffer ViewBuffer supplies and reports its
      // size, which the next call needs.
      if (!cast.DecodeNewest(&ViewBuffer, view, &width, &height)) return 1;
      // The pixels already lie in the handler's own buffer, so OnPaint is passed that buffer
      // rather than a separate image.
      view->handler.OnPaint(0, view->handler.BufferFor(0, width, height), width, height);
      window->Paint();
    }
    // Both times are means over the frames of one pass, which makes the ratio one of frame against
    // frame.
    t = Seconds(start) / static_cast<double>(messages.size());
    if (t < best_path) best_path = t;
  }
  tjDestroy(tj);
  printf("ui_browser_frame: %zu frames of %dx%d, %zu JPEG bytes a frame on average, best of %d passes\n", jpegs.size(),
         width, height, jpeg_bytes / jpegs.size(), kPasses);
  printf("  bare tjDecompress2                        : %7.3f ms\n", best_bare * 1e3);
  printf("  pipe message to window (scan, base64,\n");
  printf("    decode, paint, present)                 : %7.3f ms  ratio %.2f (target <= 1.5)\n", best_path * 1e3,
         best_path / best_bare);
  // Taken down in the reverse order of setup: the window first, then the messages it was created
  // after.
  DestroyPatchWindow();
  CvShutdownWindowMessages();
  return 0;
}
