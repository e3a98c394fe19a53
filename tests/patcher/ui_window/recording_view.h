// A web view for tests of the window and the page bridge: it records what it is told (properties,
// P2W calls, mouse input) and paints a plain rectangle. The real views drive a browser; this one
// stands in where a test looks at the window's side only.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "patcher/ui/web_view.h"

namespace cvtest {

class RecordingView : public WebView {
 public:
  static constexpr uint32_t kPageColour = 0x00123456;

  bool Create(PatchWindow*, int, int, int width, int height, bool, const char*) override {
    width_ = width;
    height_ = height;
    return true;
  }
  void Paint(CvPixels* back) override {
    // The page covers the middle quarter of the window, so the background shows around it.
    for (int y = back->height / 4; y < back->height / 2; ++y)
      for (int x = back->width / 4; x < back->width / 2; ++x) back->pixels[y * back->pitch + x] = kPageColour;
  }
  void OnMouseMove(int x, int y) override { Note("move", x, y); }
  void OnLButtonDown(int x, int y) override { Note("down", x, y); }
  void OnLButtonUp(int x, int y) override { Note("up", x, y); }
  void OnMouseWheel(int x, int y, int delta) override { Note("wheel", x, y, delta); }
  void Update() override { ++updates; }
  int P2WStageChanged(const char* name) override {
    std::lock_guard<std::mutex> hold(lock);
    stages.push_back(name);
    return 1;
  }
  void P2WPopupLegal() override { Note("P2WPopupLegal", 0, 0); }
  void P2WSetConfig() override { Note("P2WSetConfig", 0, 0); }
  void SetDataString(const char* key, const char* text) override { Set(key, std::string("s:") + text); }
  void SetDataDouble(const char* key, double number) override { Set(key, "d:" + std::to_string(static_cast<long long>(number))); }
  void SetDataBool(const char* key, bool flag) override { Set(key, flag ? "b:1" : "b:0"); }

  // The last value set under key ("" when none): "s:text", "d:123" or "b:0/1".
  std::string Value(const std::string& key) {
    std::lock_guard<std::mutex> hold(lock);
    for (auto it = data.rbegin(); it != data.rend(); ++it)
      if (it->first == key) return it->second;
    return std::string();
  }

  std::mutex lock;
  std::vector<std::string> stages;
  std::vector<std::pair<std::string, std::string>> data;
  std::vector<std::string> input;
  int updates = 0;

 private:
  void Set(const char* key, const std::string& value) {
    std::lock_guard<std::mutex> hold(lock);
    data.emplace_back(key, value);
  }
  void Note(const char* what, int x, int y, int z = 0) {
    std::lock_guard<std::mutex> hold(lock);
    input.push_back(std::string(what) + " " + std::to_string(x) + " " + std::to_string(y) +
                    (z != 0 ? " " + std::to_string(z) : std::string()));
  }
  int width_ = 0;
  int height_ = 0;
};

}  // namespace cvtest
