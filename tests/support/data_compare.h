// Test helper: whole-document equality of two configuration trees (values, shape, both comments of
// every node, the meta node with its own comments and subtree), walked without recursion so that
// trees of any depth compare. Data::operator== looks at values and shape only.
#pragma once

#include <cstring>
#include <string>

#include "common/config/data.h"

namespace cvtest {

namespace detail {

inline bool SameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

inline std::string Shown(const char* text) { return text == nullptr ? "(none)" : "\"" + std::string(text) + "\""; }

// Compares the subtrees below two nodes, their own records included; `where` names the pair.
inline bool SameSubtree(const Data* a, const Data* b, const char* where, std::string* why) {
  const Data* x = a;
  const Data* y = b;
  int depth = 0;
  for (;;) {
    if (!SameText(x->StrValue(), y->StrValue()) || !SameText(x->PreComment(), y->PreComment()) ||
        !SameText(x->PostComment(), y->PostComment())) {
      if (why != nullptr) {
        *why = std::string(where) + " depth " + std::to_string(depth) + ": value " + Shown(x->StrValue()) +
               " / " + Shown(y->StrValue()) + ", pre " + Shown(x->PreComment()) + " / " + Shown(y->PreComment()) +
               ", post " + Shown(x->PostComment()) + " / " + Shown(y->PostComment());
      }
      return false;
    }
    if ((x->FirstChild() == nullptr) != (y->FirstChild() == nullptr)) {
      if (why != nullptr) *why = std::string(where) + ": children differ below " + Shown(x->StrValue());
      return false;
    }
    if (x->FirstChild() != nullptr) {
      x = x->FirstChild();
      y = y->FirstChild();
      ++depth;
      continue;
    }
    for (;;) {
      if (x == a) return true;
      if ((x->Next() == nullptr) != (y->Next() == nullptr)) {
        if (why != nullptr) *why = std::string(where) + ": sibling count differs after " + Shown(x->StrValue());
        return false;
      }
      if (x->Next() != nullptr) {
        x = x->Next();
        y = y->Next();
        break;
      }
      x = x->Parent();
      y = y->Parent();
      --depth;
    }
  }
}

}  // namespace detail

// True when two documents are equal in everything the text format stores; the roots' own values
// are not compared (a document does not store them). `why` receives the first difference.
inline bool SameDocument(const Data& a, const Data& b, std::string* why = nullptr) {
  if (!detail::SameText(a.PreComment(), b.PreComment()) || !detail::SameText(a.PostComment(), b.PostComment())) {
    if (why != nullptr) {
      *why = "root comments: pre " + detail::Shown(a.PreComment()) + " / " + detail::Shown(b.PreComment()) +
             ", post " + detail::Shown(a.PostComment()) + " / " + detail::Shown(b.PostComment());
    }
    return false;
  }
  if ((a.Meta() == nullptr) != (b.Meta() == nullptr)) {
    if (why != nullptr) *why = "one document has a meta node";
    return false;
  }
  if (a.Meta() != nullptr && !detail::SameSubtree(a.Meta(), b.Meta(), "meta", why)) return false;
  const Data* x = a.FirstChild();
  const Data* y = b.FirstChild();
  for (; x != nullptr && y != nullptr; x = x->Next(), y = y->Next()) {
    if (!detail::SameSubtree(x, y, "entry", why)) return false;
  }
  if (x != nullptr || y != nullptr) {
    if (why != nullptr) *why = "top-level entry count differs";
    return false;
  }
  return true;
}

}  // namespace cvtest
