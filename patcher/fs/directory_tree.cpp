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
  if (Empty()) return {Position(end_), Position(end_)};
  return {Position(first_), Position(last_)};
}

SearchDirectoryTree::Position SearchDirectoryTree::Node::ListStart() const { return Position(end_->next); }

SearchDirectoryTree::SearchDirectoryTree() { Clear(); }
SearchDirectoryTree::~SearchDirectoryTree() = default;

void SearchDirectoryTree::Clear() {
  root_ = std::make_unique<Node>();
  root_->name_ = "_root_";
  end_.prev = end_.next = &end_;
  root_->end_ = root_->first_ = root_->last_ = &end_;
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
      child->end_ = child->first_ = child->last_ = node->end_;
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

SearchDirectoryTree::Entry* SearchDirectoryTree::SlotOf(const Node* node) const {
  for (const Node* at = node; at->parent_ != nullptr; at = at->parent_) {
    const Node* parent = at->parent_;
    // The nearest earlier sibling that holds names ends right before the slot.
    for (size_t i = at->indexInParent_; i-- > 0;) {
      const Node* sibling = parent->children_[i].get();
      if (!sibling->Empty()) return sibling->last_->next;
    }
    // Else the parent's own names come right before it; a parent whose run holds only later
    // sub-folders has the slot at its start.
    if (parent->ownCount_ > 0) return parent->ownLast_->next;
    if (!parent->Empty()) return parent->first_;
  }
  // Nothing precedes the node: the tree holds no name before it.
  return end_.next;
}

void SearchDirectoryTree::Add(Node* node, std::string_view value) {
  auto [known, added] = node->own_.insert(Entry{value});
  // Only the links, which are mutable, are ever written through these pointers; the text (the key)
  // is never changed in place.
  Entry* at = const_cast<Entry*>(&*known);
  if (!added) {
    // Same text, new storage: the view is renewed in its place, and so is the key that looks at it.
    Entry links = *at;
    node->own_.erase(known);
    links.text = value;
    Entry* renewed = const_cast<Entry*>(&*node->own_.insert(links).first);
    renewed->prev->next = renewed;
    renewed->next->prev = renewed;
    for (Node* up = node; up != nullptr; up = up->parent_) {
      if (up->first_ == at) up->first_ = renewed;
      if (up->last_ == at) up->last_ = renewed;
      if (up->ownLast_ == at) up->ownLast_ = renewed;
    }
    return;
  }
  const bool wasEmpty = node->Empty();
  Entry* before = wasEmpty ? SlotOf(node) : node->first_;
  at->next = before;
  at->prev = before->prev;
  before->prev->next = at;
  before->prev = at;
  node->first_ = at;
  if (wasEmpty) node->last_ = at;
  if (node->ownCount_ == 0) node->ownLast_ = at;
  ++node->ownCount_;
  // The new name lies inside each enclosing folder's run or right at one of its ends; once it lies
  // inside one, it lies inside every run above.
  for (Node* up = node->parent_; up != nullptr; up = up->parent_) {
    if (up->Empty()) {
      up->first_ = up->last_ = at;
    } else if (at->next == up->first_) {
      up->first_ = at;
    } else if (at->prev == up->last_) {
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
  if (node != nullptr) erased = Unlink(node, std::string_view(value));
  return inRoot ? erased : firstExists;
}

bool SearchDirectoryTree::Unlink(Node* node, std::string_view text) {
  auto known = node->own_.find(text);
  if (known != node->own_.end()) {
    Entry* at = const_cast<Entry*>(&*known);
    if (node->ownCount_ > 1 && node->ownLast_ == at) node->ownLast_ = at->prev;
    --node->ownCount_;
    // Each run that has the name at an end shrinks; above the first run that holds it inside,
    // none changes.
    for (Node* up = node; up != nullptr; up = up->parent_) {
      if (up->first_ == at && up->last_ == at) {
        up->first_ = up->last_ = &end_;
      } else if (up->first_ == at) {
        up->first_ = at->next;
      } else if (up->last_ == at) {
        up->last_ = at->prev;
      } else {
        break;
      }
    }
    at->prev->next = at->next;
    at->next->prev = at->prev;
    node->own_.erase(known);
    return true;
  }
  return false;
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
    for (const Entry* at = node->first_;; at = at->next) {
      if (visit(at->text)) return true;
      if (at == node->ownLast_) return false;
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
  std::vector<std::string> out;
  for (const Entry* at = end_.next; at != &end_; at = at->next) out.emplace_back(at->text);
  return out;
}
