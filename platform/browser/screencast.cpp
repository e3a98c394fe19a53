// The page's screencast and the decoding of its frames.
#include "platform/browser/screencast.h"

#include <turbojpeg.h>

#include "common/digest/base64.h"
#include "common/log/log.h"

// Carries page frames from the pipe's reader thread to the thread that paints them. OnFrame stores
// the base64 text under lock_ and raises fresh_; DecodeNewest lowers the flag, swaps the text out
// and decodes it with the lock free. Start attaches this object as the session's frame sink and
// Stop undoes that, with pipe_ doubling as the running mark. When TurboJPEG gives no handle here,
// DecodeJpeg refuses each picture.
JpegFrameDecoder::JpegFrameDecoder() : handle_(tjInitDecompress()) {}

JpegFrameDecoder::~JpegFrameDecoder() {
  if (handle_ != nullptr) tjDestroy(static_cast<tjhandle>(handle_));
}

bool JpegFrameDecoder::Decode(const std::string& base64, BufferFor buffer_for, void* context, int* width, int* height) {
  const size_t size = base64.size();
  // Four characters make three bytes, so a length off a multiple of 4 is refused. The cap of 256
  // MiB of text gives at most 201326592 bytes, which still fits the int casts below.
  if (size == 0 || size % 4 != 0 || size > 256u * 1024 * 1024) return false;
  // This is the upper bound; padding makes the real length smaller. Eight characters ending in
  // "==" reserve 6 bytes and yield a length of 4.
  jpeg_.resize(size / 4 * 3);
  int length = 0;
  if (!Base64Decode(base64.c_str(), reinterpret_cast<char*>(jpeg_.data()), static_cast<int>(jpeg_.size()), &length))
    return false;
  return DecodeJpeg(jpeg_.data(), static_cast<size_t>(length), buffer_for, context, width, height);
}

bool JpegFrameDecoder::DecodeJpeg(const uint8_t* jpeg, size_t size, BufferFor buffer_for, void* context, int* width,
                                  int* height) {
  if (handle_ == nullptr || jpeg == nullptr || size == 0) return false;
  auto* tj = static_cast<tjhandle>(handle_);
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, jpeg, static_cast<unsigned long>(size), &w, &h, &subsampling, &colorspace) != 0) return false;
  // A frame is never larger than a screen; a header claiming more is damaged.
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return false;
  // The place is asked for only after the header gave a believable size, since the caller needs
  // that size to provide it.
  uint8_t* out = buffer_for(context, w, h);
  if (out == nullptr) return false;
  // Rows are packed without padding: a width of 1920 gives a pitch of 7680 bytes.
  if (tjDecompress2(tj, jpeg, static_cast<unsigned long>(size), out, w, w * 4, h, TJPF_BGRA, 0) != 0) {
    // A warning (a truncated picture) still leaves every pixel written.
    if (tjGetErrorCode(tj) != TJERR_WARNING) return false;
  }
  *width = w;
  *height = h;
  return true;
}

Screencast::~Screencast() { Stop(); }

bool Screencast::Start(DevToolsPipe* pipe, const std::string& session, int width, int height,
                       const CallDeadline* deadline) {
  Stop();
  pipe_ = pipe;
  session_ = session;
  // The sink is attached before the screencast starts, so the first frame already has a receiver.
  pipe->AttachFrameSink(session, this);
  nlohmann::json ignored;
  auto call = [&](const char* method, const nlohmann::json& params) {
    return deadline != nullptr ? pipe->Call(method, params, session, &ignored, *deadline)
                               : pipe->Call(method, params, session, &ignored);
  };
  // Frames flow only to a page in front with focus.
  bool ok = call("Page.bringToFront", nlohmann::json::object()) &&
            call("Emulation.setFocusEmulationEnabled", {{"enabled", true}}) &&
            call("Page.startScreencast",
                 {{"format", "jpeg"}, {"quality", 90}, {"maxWidth", width}, {"maxHeight", height}, {"everyNthFrame", 1}});
  // The sink is attached by now even if the first call failed, so Stop has to undo it; running()
  // is then false again.
  if (!ok) {
    K7Log(K7LOG_ERROR, "[CEF] the page's frames could not be started");
    Stop();
  }
  return ok;
}

// May be called repeatedly: a null pipe_ ends it at once, which the destructor and Start rely on.
void Screencast::Stop() {
  if (pipe_ == nullptr) return;
  pipe_->DetachFrameSink(session_);
  if (pipe_->Running()) pipe_->Send("Page.stopScreencast", nlohmann::json::object(), session_);
  pipe_ = nullptr;
  session_.clear();
}

void Screencast::OnFrame(std::string&& base64, const nlohmann::json&) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The swap leaves the older text in the caller's string, so its storage can be used again.
    newest_.swap(base64);
  }
  received_.fetch_add(1, std::memory_order_relaxed);
  fresh_.store(true, std::memory_order_release);
}

bool Screencast::DecodeNewest(JpegFrameDecoder::BufferFor buffer_for, void* context, int* width, int* height) {
  // The flag is used up whatever the decoding gives, so a damaged frame is not tried again. Two
  // frames between two calls count as 2 received and 1 decoded.
  if (!fresh_.exchange(false, std::memory_order_acq_rel)) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The decoded text's storage goes back to the reader for a later frame.
    taken_.swap(newest_);
  }
  if (!decoder_.Decode(taken_, buffer_for, context, width, height)) {
    K7Log(K7LOG_WARNING, "[CEF] a page frame could not be decoded");
    return false;
  }
  ++decoded_;
  return true;
}
