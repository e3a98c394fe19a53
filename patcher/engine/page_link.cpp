/*
 * Lets the worker sleep until the page has delivered its settings, failed to load or a stop was
 * requested, and passes stage names on to the connected view. The signalling side sets a flag and
 * then opens the gate, and the woken worker reads the flag to learn the cause.
 */
#include "patcher/engine/page_link.h"

#include "common/system/handle.h"
#include "common/system/sync.h"

PageLink::PageLink() : gate_(CvCreateEvent(true)) {}

PageLink::~PageLink() { CvCloseSyncObject(gate_); }

void PageLink::SignalConfig() {
  // The flag must be set before the event, or a woken worker could take the settings for a failed
  // load.
  config_.store(true, std::memory_order_release);
  CvSetEvent(gate_);
}

void PageLink::SignalLoadFailed() {
  failed_.store(true, std::memory_order_release);
  CvSetEvent(gate_);
}

PageLink::ConfigResult PageLink::WaitConfig(HANDLE stop) {
  unsigned result;
  if (stop != nullptr) {
    void* objects[2] = {gate_, stop};
    result = CvWaitForMultipleSyncObjects(2, objects, false, INFINITE);
  } else {
    result = CvWaitForSyncObject(gate_, INFINITE);
  }
  // Any result other than the gate's own counts as a stop, a failed wait included.
  if (result != kCvWaitSignaled) return kStopped;
  if (config_.load(std::memory_order_acquire)) return kConfigArrived;
  IPageView* view = view_.load(std::memory_order_acquire);
  if (view != nullptr) view->OnConfigWaitFailed();
  return kPageFailed;
}

void PageLink::Reset() {
  CvResetEvent(gate_);
  config_.store(false);
  failed_.store(false);
}

int PageLink::P2WStageChanged(const char* stageName) {
  IPageView* view = view_.load(std::memory_order_acquire);
  return view != nullptr ? view->P2WStageChanged(stageName) : 0;
}

std::mutex& PageTextLock() {
  static std::mutex lock;
  return lock;
}

PageLink* GetPageLink() {
  static PageLink link;
  return &link;
}
