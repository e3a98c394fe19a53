// A web view for the window benchmarks that only paints: every other operation does nothing, so a
// benchmark's view says no more than how its page reaches the back buffer.
#pragma once

#include "patcher/ui/web_view.h"

class PaintOnlyView : public WebView {
 public:
  bool Create(PatchWindow*, int, int, int, int, bool, const char*) override { return true; }
  void OnMouseMove(int, int) override {}
  void OnLButtonDown(int, int) override {}
  void OnLButtonUp(int, int) override {}
  void OnMouseWheel(int, int, int) override {}
  void Update() override {}
  int P2WStageChanged(const char*) override { return 0; }
  void P2WPopupLegal() override {}
  void P2WSetConfig() override {}
  void SetDataString(const char*, const char*) override {}
  void SetDataDouble(const char*, double) override {}
  void SetDataBool(const char*, bool) override {}
};
