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

std::pair<SearchDirectoryTree::Position, SearchDirectoryTree::Position> SearchDirectoryTree::Node::Run() const {
  if (Empty()) return {names_->cend(), names_->cend()};
  return {first_, last_};
}

SearchDirectoryTree::Position SearchDirectoryTree::Node::ListStart() const { return names_->cbegin(); }

SearchDirectoryTree::SearchDirectoryTree() { Clear(); }
SearchDirectoryTree::~SearchDirectoryTree() = default;

void SearchDirectoryTree::Clear() {
  // The nodes hold positions in the list: they go first.
  root_.reset();
  names_.clear();
  root_ = std::make_unique<Node>();
  root_->name_ = "_root_";
  root_->names_ = &names_;
  root_->first_ = root_->last_ = names_.end();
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
    auto it = node->childrenByName_.find(part);
    if (it == node->childrenByName_.end()) {
      if (!create) return nullptr;
      auto child = std::make_unique<Node>();
      child->name_.assign(part);
      child->names_ = node->names_;
      child->first_ = child->last_ = node->names_->end();
      child->parent_ = node;
      child->indexInParent_ = node->children_.size();
      Node* raw = child.get();
      node->childrenByName_.emplace(child->name_, raw);
      node->children_.push_back(std::move(child));
      node = raw;
    } else {
      node = it->second;
    }
    if (first && firstFolderExists != nullptr) *firstFolderExists = true;
    first = false;
  }
}

SearchDirectoryTree::NameList::iterator SearchDirectoryTree::SlotOf(const Node* node) const {
  auto& names = const_cast<NameList&>(names_);
  for (const Node* at = node; at->parent_ != nullptr; at = at->parent_) {
    const Node* parent = at->parent_;
    // The nearest earlier sibling that holds names ends right before the slot.
    for (size_t i = at->indexInParent_; i-- > 0;) {
      const Node* sibling = parent->children_[i].get();
      if (!sibling->Empty()) return std::next(sibling->last_);
    }
    // Else the parent's own names come right before it; a parent whose run holds only later
    // sub-folders has the slot at its start.
    if (parent->ownCount_ > 0) return std::next(parent->ownLast_);
    if (!parent->Empty()) return parent->first_;
  }
  // Nothing precedes the node: the tree holds no name before it.
  return names.begin();
}

void SearchDirectoryTree::Add(Node* node, std::string_view value) {
  auto known = node->own_.find(value);
  if (known != node->own_.end()) {
    // Same text, new storage: the view is renewed in its place, and so is the key that looks at it.
    NameList::iterator at = known->second;
    node->own_.erase(known);
    *at = value;
    node->own_.emplace(value, at);
    return;
  }
  const bool wasEmpty = node->Empty();
  NameList::iterator at = names_.insert(wasEmpty ? SlotOf(node) : node->first_, value);
  node->first_ = at;
  if (wasEmpty) node->last_ = at;
  if (node->ownCount_ == 0) node->ownLast_ = at;
  ++node->ownCount_;
  node->own_.emplace(value, at);
  // The new name lies inside each enclosing folder's run or right at one of its ends; once it lies
  // inside one, it lies inside every run above.
  for (Node* up = node->parent_; up != nullptr; up = up->parent_) {
    if (up->Empty()) {
      up->first_ = up->last_ = at;
    } else if (std::next(at) == up->first_) {
      up->first_ = at;
    } else if (at != names_.begin() && std::prev(at) == up->last_) {
      up->last_ = at;
    } else {
      break;
    }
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
  Add(node, std::string_view(value));
}

bool SearchDirectoryTree::Remove(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0' || value == nullptr) return false;
  std::string_view path(name);
  bool firstExists = false;
  Node* node = Walk(path, false, &firstExists);
  size_t skip = path.find_first_not_of("/\\");
  bool inRoot = skip == std::string_view::npos || path.find_first_of("/\\", skip) == std::string_view::npos;
  bool erased = false;
  if (node != nullptr) {
    auto known = node->own_.find(std::string_view(value));
    if (known != node->own_.end()) {
      NameList::iterator at = known->second;
      node->own_.erase(known);
      if (node->ownCount_ > 1 && node->ownLast_ == at) node->ownLast_ = std::prev(at);
      --node->ownCount_;
      // Each run that has the name at an end shrinks; above the first run that holds it inside,
      // none changes.
      for (Node* up = node; up != nullptr; up = up->parent_) {
        if (up->first_ == at && up->last_ == at) {
          up->first_ = up->last_ = names_.end();
        } else if (up->first_ == at) {
          up->first_ = std::next(at);
        } else if (up->last_ == at) {
          up->last_ = std::prev(at);
        } else {
          break;
        }
      }
      names_.erase(at);
      erased = true;
    }
  }
  return inRoot ? erased : firstExists;
}

const SearchDirectoryTree::Node* SearchDirectoryTree::FolderNode(const char* folder) const {
  if (folder == nullptr) return nullptr;
  std::string path(folder);
  path.push_back('/');  // every part of the text is a folder
  return Walk(path, false, nullptr);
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
  // A folder's run in list order: its own names open it, the sub-folders' runs follow.
  auto ownNames = [](const Node* node, auto&& visit) -> bool {
    if (node->ownCount_ == 0) return false;
    for (NameList::const_iterator at = node->first_;; ++at) {
      if (visit(*at)) return true;
      if (at == NameList::const_iterator(node->ownLast_)) return false;
    }
  };

  // Below a sub-folder of the searched folder, every depth-1 match stands for that sub-folder: once
  // one was seen, the rest of its run adds nothing.
  std::function<bool(const Node*)> walkBelow = [&](const Node* node) -> bool {
    if (ownNames(node, [&](std::string_view name) { return consider(name) && depth == 1; })) return true;
    for (const auto& child : node->children_) {
      if (walkBelow(child.get())) return true;
    }
    return false;
  };
  ownNames(start, [&](std::string_view name) {
    consider(name);
    return false;
  });
  for (const auto& child : start->children_) walkBelow(child.get());
}

std::vector<std::string> SearchDirectoryTree::Names() const {
  return std::vector<std::string>(names_.begin(), names_.end());
}
