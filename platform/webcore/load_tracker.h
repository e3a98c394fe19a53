// The page's loads as the web core reports them, read from the browser's page and network events:
// a frame's document response (its HTTP status and type), the frame's commit of the new document
// (begin loading, per frame, with that status) and the main frame's start and stop of loading
// (finish loading). Pure bookkeeping over the events, so it is tested without a browser.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

struct LoadNote {
  enum Kind { kNone, kBegin, kFinish };
  Kind kind = kNone;
  std::string url;
  std::string frame_name;
  std::string mime_type;
  int status = 0;
  bool main_frame = false;
};

class LoadTracker {
 public:
  // main_frame_id: the page target's id, which its top frame carries.
  explicit LoadTracker(std::string main_frame_id = std::string()) : main_frame_id_(std::move(main_frame_id)) {}
  void SetMainFrame(const std::string& id) { main_frame_id_ = id; }

  // One event of the page's session (method and params).
  LoadNote Take(const std::string& method, const nlohmann::json& params);
  bool loading() const { return loading_; }

 private:
  struct Response {
    std::string loader_id;
    std::string mime_type;
    int status = 0;
  };
  std::string main_frame_id_;
  // The newest document response per frame.
  std::map<std::string, Response> responses_;
  bool loading_ = false;
  // A main-frame document committed since the last finish.
  bool committed_ = false;
};
