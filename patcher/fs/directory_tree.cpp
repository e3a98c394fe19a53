#include "patcher/fs/directory_tree.h"

#include <cstring>
#include <functional>

#include "base/path_helpers.h"

namespace {

using CryStr = CryStringT<char>;

bool IsSep(char c) { return c == '/' || c == '\\'; }

bool OnlyWild(const char* p) {
  for (; *p; ++p) {
    if (*p != '*' && *p != '?') return false;
  }
  return true;
}

bool MatchRest(const char* name, const char* pat, bool noSepCross) {
  for (;;) {
    if (*name == '\0') return OnlyWild(pat);
    if (*pat == '\0') return false;
    if (*pat == '*') {
      // A run of '*' and '?' is one '*'; "*.*" counts as '*'.
      while (*pat == '*' || *pat == '?' || (pat[0] == '.' && pat[1] == '*' && pat[-1] == '*')) ++pat;
      if (*pat == '\0') return true;
      for (const char* n = name; *n; ++n) {
        if (MatchRest(n, pat, noSepCross)) return true;
        if (noSepCross && IsSep(*n)) return false;
      }
      return OnlyWild(pat);
    }
    if (*pat == '?') return MatchRest(name + 1, pat + 1, noSepCross) || MatchRest(name, pat + 1, noSepCross);
    if (*pat != *name) return false;
    ++pat;
    ++name;
  }
}

// The text before the first separator of a relative name; empty when it has none.
std::string_view FirstPart(std::string_view relative) {
  size_t at = relative.find_first_of("/\\");
  return at == std::string_view::npos ? std::string_view() : relative.substr(0, at);
}

}  // namespace

bool PakWildcardMatch(const char* name, const char* pattern) {
  if (name == nullptr || pattern == nullptr) return false;
  bool sepSeen = false;
  while (*pattern != '\0' && *pattern != '*' && *pattern != '?') {
    if (*name != *pattern) return false;
    sepSeen = sepSeen || IsSep(*pattern);
    ++name;
    ++pattern;
  }
  return MatchRest(name, pattern, sepSeen);
}

SearchDirectoryTree::SearchDirectoryTree() { Clear(); }
SearchDirectoryTree::~SearchDirectoryTree() = default;

void SearchDirectoryTree::Clear() {
  root_ = std::make_unique<Node>();
  root_->name = "_root_";
}

SearchDirectoryTree::Node* SearchDirectoryTree::Walk(const std::string& path, bool create,
                                                     bool* firstFolderExists) const {
  // path is normalised ("/a/b/name"): every part before the last is a folder.
  Node* node = root_.get();
  size_t start = 1;
  bool first = true;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) return node;
    std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    auto it = node->childrenByName.find(part);
    if (it == node->childrenByName.end()) {
      if (!create) return nullptr;
      auto child = std::make_unique<Node>();
      child->name = part;
      Node* raw = child.get();
      node->childrenByName.emplace(part, raw);
      node->children.push_back(std::move(child));
      node = raw;
    } else {
      node = it->second;
    }
    if (first && firstFolderExists != nullptr) *firstFolderExists = true;
    first = false;
  }
}

void SearchDirectoryTree::Insert(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0' || value == nullptr) return;
  CryStr normalised = NormalizeMountPath(CryStr(name));
  Node* node = Walk(std::string(normalised.c_str()), true, nullptr);
  node->files.insert(std::string_view(value));
}

bool SearchDirectoryTree::Remove(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0' || value == nullptr) return false;
  CryStr normalised = NormalizeMountPath(CryStr(name));
  std::string path(normalised.c_str());
  bool firstExists = false;
  Node* node = Walk(path, false, &firstExists);
  bool inRoot = path.find('/', 1) == std::string::npos;
  bool erased = node != nullptr && node->files.erase(std::string_view(value)) > 0;
  return inRoot ? erased : firstExists;
}

void SearchDirectoryTree::Find(const char* pattern, FindList* results, int32_t depth) const {
  if (pattern == nullptr || results == nullptr) return;
  CryStr dir, file, ext;
  SplitPathParts(CryStr(pattern), dir, file, ext);
  CryStr folder = NormalizeMountPath(JoinPath(CryStr("/"), dir));
  std::string walkPath(folder.c_str());
  if (walkPath.empty() || walkPath.back() != '/') walkPath.push_back('/');
  const Node* start = Walk(walkPath, false, nullptr);
  if (start == nullptr) return;
  const size_t cut = std::strlen(pattern) > 1 ? static_cast<size_t>(dir.GetLength()) : 0;
  std::string lastFolderText;

  // Returns true once the entry made for a name stands for every other name of the same run.
  auto consider = [&](std::string_view name) -> bool {
    // Views of the tree end at the terminator of the name they show.
    if (!PakWildcardMatch(name.data(), pattern)) return false;
    std::string_view relative = name.size() >= cut ? name.substr(cut) : name;
    if (depth > 0 && relative.size() > 1) {
      int parts = 1;
      for (char c : relative) parts += IsSep(c);
      if (parts != depth) {
        std::string_view first = FirstPart(relative);
        if (!first.empty() && first != lastFolderText) {
          lastFolderText.assign(first);
          results->push_back(FindEntry{CryStr(lastFolderText.c_str()), true});
        }
        return true;
      }
    }
    results->push_back(FindEntry{CryStr(std::string(relative).c_str()), false});
    return false;
  };

  // Below a sub-folder of the searched folder, every depth-1 match stands for that sub-folder: once
  // one was seen, the rest of its run adds nothing.
  std::function<bool(const Node*)> walkBelow = [&](const Node* node) -> bool {
    for (std::string_view name : node->files) {
      if (consider(name) && depth == 1) return true;
    }
    for (const auto& child : node->children) {
      if (walkBelow(child.get())) return true;
    }
    return false;
  };
  for (std::string_view name : start->files) consider(name);
  for (const auto& child : start->children) walkBelow(child.get());
}

std::vector<std::string> SearchDirectoryTree::Names() const {
  std::vector<std::string> out;
  std::function<void(const Node*)> walk = [&](const Node* node) {
    for (std::string_view name : node->files) out.emplace_back(name);
    for (const auto& child : node->children) walk(child.get());
  };
  walk(root_.get());
  return out;
}
