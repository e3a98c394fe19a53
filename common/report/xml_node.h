// XmlNode and XmlNodeRef: the smallest XML document node the library needs: a tag with attributes,
// text and child nodes, held by a counted reference, that writes itself as XML text. Used by
// DataReport (data_report.h) for the document it uploads.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "common/cvcommon_api.h"
#include "common/memory/library_object.h"

class XmlNodeRef;

class CVCOMMON_API XmlNode : public CvLibraryObject {
 public:
  // A new node with one reference held by the result.
  static XmlNodeRef Create(const char* tag);

  void SetAttribute(const char* name, const char* value);
  void SetContent(const char* text);
  void AddChild(const XmlNodeRef& child);

  // The node as XML text: "<tag a="v">text<child/>...</tag>", each node on its own line indented by
  // two spaces per level (starting at `level`); &, <, >, " and ' in texts are written as entities.
  std::string GetXML(int level = 0) const;

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  int RefCount() const { return refs_.load(std::memory_order_relaxed); }

 private:
  explicit XmlNode(const char* tag) : tag_(tag != nullptr ? tag : "") {}
  ~XmlNode() = default;
  void Write(std::string& out, int level) const;

  std::atomic<int> refs_{0};
  std::string tag_;
  std::string content_;
  std::vector<std::pair<std::string, std::string>> attributes_;
  std::vector<XmlNode*> children_;  // one reference each
};

// A counted reference to an XmlNode (null allowed).
class CVCOMMON_API XmlNodeRef {
 public:
  XmlNodeRef() = default;
  XmlNodeRef(XmlNode* node) : node_(node) {
    if (node_ != nullptr) node_->AddRef();
  }
  XmlNodeRef(const XmlNodeRef& other) : XmlNodeRef(other.node_) {}
  XmlNodeRef(XmlNodeRef&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  ~XmlNodeRef() {
    if (node_ != nullptr) node_->Release();
  }
  XmlNodeRef& operator=(XmlNodeRef other) noexcept {
    std::swap(node_, other.node_);
    return *this;
  }
  XmlNode* operator->() const { return node_; }
  XmlNode* get() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  XmlNode* node_ = nullptr;
};
