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
  lastFolder_.clear();
  lastNode_ = nullptr;
}

// Folder names inside archives are lower case; a part in other case or with '\\' is normalised
// the way mount paths are (ASCII lower case).
static std::string_view LowerPart(std::string_view part, std::string* scratch) {
  bool plain = true;
  for (char c : part) plain = plain && !(c >= 'A' && c <= 'Z');
  if (plain) return part;
  scratch->assign(part);
  for (char& c : *scratch) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return *scratch;
}

SearchDirectoryTree::Node* SearchDirectoryTree::Walk(std::string_view path, bool create,
                                                     bool* firstFolderExists) const {
  Node* node = root_.get();
  bool first = true;
  std::string scratch;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find_first_of("/\\", start);
    if (slash == std::string_view::npos) return node;
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    part = LowerPart(part, &scratch);
    auto it = node->childrenByName.find(part);
    if (it == node->childrenByName.end()) {
      if (!create) return nullptr;
      auto child = std::make_unique<Node>();
      child->name.assign(part);
      Node* raw = child.get();
      node->childrenByName.emplace(child->name, raw);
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
  std::string_view path(name);
  size_t slash = path.find_last_of("/\\");
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  Node* node;
  if (lastNode_ != nullptr && folder == lastFolder_) {
    node = lastNode_;
  } else {
    node = Walk(path, true, nullptr);
    lastFolder_.assign(folder);
    lastNode_ = node;
  }
  node->files.insert(std::string_view(value));
}

bool SearchDirectoryTree::Remove(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0' || value == nullptr) return false;
  std::string_view path(name);
  bool firstExists = false;
  Node* node = Walk(path, false, &firstExists);
  size_t skip = path.find_first_not_of("/\\");
  bool inRoot = skip == std::string_view::npos || path.find_first_of("/\\", skip) == std::string_view::npos;
  bool erased = node != nullptr && node->files.erase(std::string_view(value)) > 0;
  return inRoot ? erased : firstExists;
}

void SearchDirectoryTree::Find(const char* pattern, FindList* results, int32_t depth) const {
  if (pattern == nullptr || results == nullptr) return;
  CryStr dir, file, ext;
  SplitPathParts(CryStr(pattern), dir, file, ext);
  const Node* start = Walk(std::string_view(dir.c_str()), false, nullptr);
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
