// The page's loads from its page and network events.
#include "platform/webcore/load_tracker.h"

using nlohmann::json;

LoadNote LoadTracker::Take(const std::string& method, const json& params) {
  LoadNote note;
  if (method == "Network.responseReceived") {
    // Only a frame's own document counts: images, scripts and the like of the page have their
    // statuses too, and the error page's pictures come with 200.
    if (params.value("type", "") != "Document") return note;
    const json response = params.value("response", json::object());
    Response& r = responses_[params.value("frameId", "")];
    r.loader_id = params.value("loaderId", "");
    r.status = response.value("status", 0);
    r.mime_type = response.value("mimeType", "");
  } else if (method == "Page.frameStartedLoading") {
    if (params.value("frameId", "") == main_frame_id_) loading_ = true;
  } else if (method == "Page.frameStoppedLoading") {
    if (params.value("frameId", "") != main_frame_id_) return note;
    loading_ = false;
    // Only a load that committed a document finishes: the target's first blank page before the
    // view's own load, and loads that end without a new document (a 204, a download), are no page.
    if (!committed_) return note;
    committed_ = false;
    note.kind = LoadNote::kFinish;
    note.main_frame = true;
  } else if (method == "Page.frameNavigated") {
    // Same-document moves (anchors, history.pushState) come as other events: this is a new document.
    const json frame = params.value("frame", json::object());
    const std::string id = frame.value("id", "");
    note.kind = LoadNote::kBegin;
    note.main_frame = id == main_frame_id_ && !frame.contains("parentId");
    note.frame_name = frame.value("name", "");
    // A failed navigation commits the browser's error page; the address is the one that failed.
    note.url = frame.contains("unreachableUrl") ? frame.value("unreachableUrl", "") : frame.value("url", "");
    auto it = responses_.find(id);
    // The status belongs to this document only when the response came for the same load.
    if (it != responses_.end() && it->second.loader_id == frame.value("loaderId", "") && !frame.contains("unreachableUrl")) {
      note.status = it->second.status;
      note.mime_type = it->second.mime_type;
    } else {
      note.mime_type = frame.value("mimeType", "");
    }
    if (it != responses_.end()) responses_.erase(it);
    if (note.main_frame) committed_ = true;
  } else if (method == "Page.frameDetached") {
    responses_.erase(params.value("frameId", ""));
  }
  return note;
}
