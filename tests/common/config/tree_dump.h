// Test helper: the shape of a configuration tree as one short text, "a(b,c(d)),e" for a root whose
// children are a (with b and c, c with d) and e.
#pragma once

#include <string>

#include "common/config/data.h"

inline void DumpChildren(const Data* node, std::string* out) {
  for (const Data* c = node->FirstChild(); c != nullptr; c = c->Next()) {
    if (c != node->FirstChild()) out->push_back(',');
    out->append(c->StrValue());
    if (c->FirstChild() != nullptr) {
      out->push_back('(');
      DumpChildren(c, out);
      out->push_back(')');
    }
  }
}

inline std::string Dump(const Data& node) {
  std::string out;
  DumpChildren(&node, &out);
  return out;
}

// Builds a chain of `depth` nodes below `root` ("n0" -> "n1" -> ...) and returns the deepest.
inline Data* BuildChain(Data* root, int depth) {
  Data* at = root;
  for (int i = 0; i < depth; ++i) {
    Data* next = new Data(i % 2 ? "odd" : "even");
    at->Add(next);
    at = next;
  }
  return at;
}
