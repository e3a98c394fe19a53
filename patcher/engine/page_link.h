// The engine's side of the page: the configuration gate and the page notification of a state change.
//
// The worker may not run the patch before the page has handed over its settings (service and
// update addresses, message texts, downloader parameter), because they come from the page. The
// gate is a manual-reset event that stays open once opened, by the page's SetConfig or by a failed
// page load, in either order and before or after the worker starts waiting; WaitConfig says which
// opened it, or gives up when the stop request is raised.
//
// P2WStageChanged goes to the web view in use, which the shell connects with Connect; until a view
// is connected the call does nothing. Any thread may call it.
#pragma once

#include <atomic>
#include <mutex>

#include "common/system/handle.h"

// A page that can be told of state changes: the web view in use.
class IPageView {
 public:
  virtual ~IPageView() = default;
  virtual int P2WStageChanged(const char* stageName) = 0;
  // The worker's wait for the settings ended with a failed page load (worker thread): the view
  // reports it its own way before the run fails.
  virtual void OnConfigWaitFailed() {}
};

class PageLink {
 public:
  enum ConfigResult { kConfigArrived, kPageFailed, kStopped };

  PageLink();
  ~PageLink();
  PageLink(const PageLink&) = delete;
  PageLink& operator=(const PageLink&) = delete;

  // The page's SetConfig has stored its values.
  void SignalConfig();
  // The page could not be loaded.
  void SignalLoadFailed();
  // Waits until the gate opens or stop (a manual-reset event; null: none) is signalled. The
  // settings win when both the settings and a failed load came.
  ConfigResult WaitConfig(HANDLE stop);
  // Whether the page's settings have arrived (the window moves on to the download only then).
  bool ConfigArrived() const { return config_.load(std::memory_order_acquire); }
  // Closes the gate again (tests run several patch runs in one process).
  void Reset();

  void Connect(IPageView* view) { view_.store(view, std::memory_order_release); }
  int P2WStageChanged(const char* stageName);

 private:
  HANDLE gate_;
  std::atomic<bool> config_{false};
  std::atomic<bool> failed_{false};
  std::atomic<IPageView*> view_{nullptr};
};

PageLink* GetPageLink();

// The page's texts (message slots, service and update addresses, downloader parameter) are
// replaced by every SetConfig, also while the worker runs; they are written and read under this lock.
std::mutex& PageTextLock();
