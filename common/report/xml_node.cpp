/*
 * Keeps a tree of counted nodes and renders it as text by recursion. A node starts with a count of
 * zero and the XmlNodeRef made by Create takes the first reference. AddChild takes one for the
 * parent, which gives it back when its own count runs out.
 */
#include "common/report/xml_node.h"

namespace {

void Escape(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

}  // namespace

XmlNodeRef XmlNode::Create(const char* tag) { return XmlNodeRef(new XmlNode(tag)); }

void XmlNode::Release() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    for (XmlNode* child : children_) child->Release();
    delete this;
  }
}

void XmlNode::SetAttribute(const char* name, const char* value) {
  // A repeated name replaces the value and keeps the attribute's first position.
  for (auto& a : attributes_) {
    if (a.first == name) {
      a.second = value;
      return;
    }
  }
  attributes_.emplace_back(name, value);
}

void XmlNode::SetContent(const char* text) { content_ = text != nullptr ? text : ""; }

void XmlNode::AddChild(const XmlNodeRef& child) {
  // A node holding a reference to itself would never be freed, and Write would never end.
  if (!child || child.get() == this) return;
  child->AddRef();
  children_.push_back(child.get());
}

std::string XmlNode::GetXML(int level) const {
  std::string out;
  Write(out, level < 0 ? 0 : level);
  return out;
}

void XmlNode::Write(std::string& out, int level) const {
  out.append(static_cast<size_t>(level) * 2, ' ');
  out += '<';
  out += tag_;
  for (const auto& a : attributes_) {
    out += ' ';
    out += a.first;
    out += "=\"";
    Escape(out, a.second);
    out += '"';
  }
  if (content_.empty() && children_.empty()) {
    out += "/>\n";
    return;
  }
  out += '>';
  Escape(out, content_);
  if (!children_.empty()) {
    out += '\n';
    for (const XmlNode* child : children_) child->Write(out, level + 1);
    out.append(static_cast<size_t>(level) * 2, ' ');
  }
  out += "</";
  out += tag_;
  out += ">\n";
}
