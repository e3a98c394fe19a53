// A web view for the bridge tests, made of the browser client's page and the page bridge: page
// calls go to RunPageCommand (and are recorded), load start and end to the bridge's load steps,
// console lines are kept, and the page-ward calls to the page. It paints nothing; the tests look at the page and the
// patcher, not at pictures.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "patcher/ui/page_bridge.h"
#include "patcher/ui/web_view.h"
#include "platform/browser/browser_page.h"

namespace cvtest {

class BrowserTestView : public WebView {
 public:
  explicit BrowserTestView(DevToolsPipe* pipe) : pipe_(pipe) {}

  bool Create(PatchWindow*, int, int, int width, int height, bool, const char* url) override {
    return page.Open(pipe_, width, height, url);
  }
  void Paint(CvPixels*) override {}
  void OnMouseMove(int, int) override {}
  void OnLButtonDown(int, int) override {}
  void OnLButtonUp(int, int) override {}
  void OnMouseWheel(int, int, int) override {}
  // Handles every waiting event.
  void Update() override {
    nlohmann::json event;
    while (pipe_->PollEvent(&event)) Handle(event);
  }
  int P2WStageChanged(const char* name) override { return page.CallFunction("P2WStageChanged", {name}) ? 1 : 0; }
  void P2WPopupLegal() override { page.CallFunction("P2WPopupLegal", {}); }
  void P2WSetConfig() override { page.CallFunction("P2WSetConfig", {}); }
  void SetDataString(const char* key, const char* text) override { page.SetData(key, text); }
  void SetDataDouble(const char* key, double number) override { page.SetData(key, number); }
  void SetDataBool(const char* key, bool flag) override { page.SetData(key, flag); }

  // Handles events until done() holds or timeout_ms passed; false on the timeout.
  bool PumpUntil(const std::function<bool()>& done, unsigned timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      nlohmann::json event;
      if (pipe_->WaitEvent(&event, 50)) Handle(event);
    }
    return true;
  }

  // Runs a script on the page and waits for every page call it made (the script ends with a
  // marker call, so all calls before it have arrived once the marker has).
  bool RunAndWait(const std::string& script) {
    size_t before = calls.size();
    nlohmann::json ignored;
    if (!page.Evaluate(script + ";patcherObject.Minimize('__done__');", &ignored)) return false;
    return PumpUntil([&] {
      for (size_t i = before; i < calls.size(); ++i)
        if (calls[i].first == "Minimize" && calls[i].second == nlohmann::json::array({"__done__"})) return true;
      return false;
    });
  }
  // The page calls since index from, without the marker.
  std::vector<std::pair<std::string, nlohmann::json>> CallsSince(size_t from) const {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (size_t i = from; i < calls.size(); ++i)
      if (!(calls[i].first == "Minimize" && calls[i].second == nlohmann::json::array({"__done__"}))) out.push_back(calls[i]);
    return out;
  }

  // Whether a console line after the first `from` ones is text.
  bool Said(const std::string& text, size_t from) const {
    for (size_t i = from; i < console.size(); ++i)
      if (console[i] == text) return true;
    return false;
  }

  BrowserPage page;
  std::vector<std::pair<std::string, nlohmann::json>> calls;
  std::vector<std::string> console;
  int load_starts = 0;
  int load_ends = 0;

 private:
  void Handle(const nlohmann::json& event) {
    PageEvent e = page.Translate(event);
    switch (e.kind) {
      case PageEvent::kCall:
        calls.emplace_back(e.name, e.args);
        RunPageCommand(this, e.name, e.args);
        break;
      case PageEvent::kLoadStart:
        ++load_starts;
        OnPageLoadStart(this);
        break;
      case PageEvent::kLoadEnd:
        ++load_ends;
        OnPageLoadEnd(this);
        break;
      case PageEvent::kConsole:
        console.push_back(e.text);
        break;
      default:
        break;
    }
  }

  DevToolsPipe* pipe_;
};

}  // namespace cvtest
