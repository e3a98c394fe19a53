// The page's pixels: the browser's screencast of one page session and the decoding of its frames.
// Both web views' layers draw the page from it.
//
// Frames are JPEG (quality 90) at the view's size, one for every frame the page paints; the browser
// sends them only to a page that is in front and has focus, so Start brings the page to the front
// and turns focus emulation on first. The pipe's reader thread acknowledges each frame at once and
// hands its base64 text here, replacing any frame not yet decoded: only the newest frame is ever
// decoded, on the user-interface thread's tick (DecodeNewest), with TurboJPEG straight into the
// buffer the caller gives for the frame's own size (32-bit BGRA, top row first).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/browser/devtools_pipe.h"

// One JPEG decoder: base64 text to BGRA pixels. Not shared between threads.
class JpegFrameDecoder {
 public:
  JpegFrameDecoder();
  ~JpegFrameDecoder();
  JpegFrameDecoder(const JpegFrameDecoder&) = delete;
  JpegFrameDecoder& operator=(const JpegFrameDecoder&) = delete;

  // Gives the place for a frame of width x height (width * height * 4 bytes); null refuses it.
  typedef uint8_t* (*BufferFor)(void* context, int width, int height);

  // Decodes the base64 text of a JPEG into the place buffer_for gives; false for a text or picture
  // that cannot be read (nothing is asked for then) or a refused place. width and height get the
  // frame's size.
  bool Decode(const std::string& base64, BufferFor buffer_for, void* context, int* width, int* height);
  // The same for JPEG bytes.
  bool DecodeJpeg(const uint8_t* jpeg, size_t size, BufferFor buffer_for, void* context, int* width, int* height);

 private:
  void* handle_ = nullptr;
  std::vector<uint8_t> jpeg_;
};

class Screencast : public FrameSink {
 public:
  Screencast() = default;
  ~Screencast() override;
  Screencast(const Screencast&) = delete;
  Screencast& operator=(const Screencast&) = delete;

  // Brings the page (session) to the front with focus emulation and starts its screencast at
  // width x height; false when the browser refuses a step or does not answer within deadline (null:
  // a short limit for each step; a page's set-up passes its own).
  bool Start(DevToolsPipe* pipe, const std::string& session, int width, int height,
             const CallDeadline* deadline = nullptr);
  // Stops the screencast and detaches from the pipe.
  void Stop();
  bool running() const { return pipe_ != nullptr; }

  // Reader thread: keeps the frame as the newest.
  void OnFrame(std::string&& base64, const nlohmann::json& metadata) override;

  // Whether a frame came that is not decoded yet.
  bool HasNewFrame() const { return fresh_.load(std::memory_order_acquire); }
  // Decodes the newest frame if one came since the last call; false when none is new or it could
  // not be decoded.
  bool DecodeNewest(JpegFrameDecoder::BufferFor buffer_for, void* context, int* width, int* height);

  // Frames received from the browser and frames decoded (the others were replaced by newer ones).
  uint64_t frames_received() const { return received_.load(std::memory_order_relaxed); }
  uint64_t frames_decoded() const { return decoded_; }

 private:
  DevToolsPipe* pipe_ = nullptr;
  std::string session_;
  std::mutex lock_;
  std::string newest_;  // guarded by lock_
  std::string taken_;   // user-interface thread only: the text being decoded
  std::atomic<bool> fresh_{false};
  std::atomic<uint64_t> received_{0};
  uint64_t decoded_ = 0;
  JpegFrameDecoder decoder_;
};
