/*
 * Owns the process's one web view through an atomic pointer, swapping in the new view before
 * deleting the old.
 */
#include "patcher/ui/web_view.h"

#include <atomic>

namespace {

std::atomic<WebView*> g_view{nullptr};

}  // namespace

WebView* GetWebView() { return g_view.load(std::memory_order_acquire); }

void InstallWebView(WebView* view) {
  WebView* old = g_view.exchange(view, std::memory_order_acq_rel);
  delete old;
}

void DestroyWebView() { InstallWebView(nullptr); }
