// The folder tree over the record names of one pak archive, so that a folder of the archive is
// listed without a scan of its whole table.
//
// Each Pack keeps one tree of the names its record index owns (the tree holds views of those
// names, never copies) and calls it under its index lock; the tree has no lock of its own. All
// names stand in one list of the tree, arranged so that the names below any folder form one run of
// it: the folder's own names, the newest first, then the run of each sub-folder in the order the
// sub-folders were made. A search visits a folder's run in that order. A folder emptied and filled
// again takes its run back at its place among its sibling folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "patcher/fs/file_system_io.h"

// The name rule of archive searches (byte-wise, case-sensitive): '*' any run (a "*.*" counts as
// one '*'), '?' one character or none; when a separator occurs in the pattern's literal start, a
// '*' does not pass a separator of the name.
bool PakWildcardMatch(const char* name, const char* pattern);

class SearchDirectoryTree {
 private:
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

 public:
  // One name of the tree's list. The list is linked through the entries themselves, which live in
  // their folder's index, so a name costs one allocation.
  struct Entry {
    std::string_view text;
    // The links change while the entry sits in its folder's index, keyed by the text alone.
    mutable Entry* prev = nullptr;
    mutable Entry* next = nullptr;
  };

 private:
  // A folder's index of its own names, looked up by text.
  struct EntryHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    size_t operator()(const Entry& e) const noexcept { return (*this)(e.text); }
  };
  struct EntryEqual {
    using is_transparent = void;
    bool operator()(const Entry& a, const Entry& b) const noexcept { return a.text == b.text; }
    bool operator()(std::string_view a, const Entry& b) const noexcept { return a == b.text; }
    bool operator()(const Entry& a, std::string_view b) const noexcept { return a.text == b; }
  };

 public:
  // A read-only position in the tree's list; the list's end is a position of its own.
  class Position {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = const std::string_view&;

    Position() = default;
    reference operator*() const { return entry_->text; }
    pointer operator->() const { return &entry_->text; }
    Position& operator++() {
      entry_ = entry_->next;
      return *this;
    }
    Position operator++(int) {
      Position was = *this;
      entry_ = entry_->next;
      return was;
    }
    Position& operator--() {
      entry_ = entry_->prev;
      return *this;
    }
    Position operator--(int) {
      Position was = *this;
      entry_ = entry_->prev;
      return was;
    }
    bool operator==(const Position& other) const { return entry_ == other.entry_; }

   private:
    friend class SearchDirectoryTree;
    explicit Position(const Entry* entry) : entry_(entry) {}
    const Entry* entry_ = nullptr;
  };

  // One folder of the tree.
  class Node {
   public:
    // The folder's run in the tree's list as {first, last}, both inclusive; {end, end} while the
    // folder holds no name.
    std::pair<Position, Position> Run() const;
    // The start of the tree's list, which the runs of all folders share.
    Position ListStart() const;
    const std::string& Name() const { return name_; }

   private:
    friend class SearchDirectoryTree;
    bool Empty() const { return last_ == end_; }

    std::string name_;
    Entry* end_ = nullptr;      // the tree's list end
    Entry* first_ = nullptr;
    Entry* last_ = nullptr;     // the list's end: the run is empty
    Entry* ownLast_ = nullptr;  // the last of the folder's own names, which open its run
    size_t ownCount_ = 0;
    Node* parent_ = nullptr;
    size_t indexInParent_ = 0;
    std::vector<std::unique_ptr<Node>> children_;  // creation order
    std::unordered_map<std::string, Node*, ViewHash, std::equal_to<>> childrenByName_;
    std::unordered_set<Entry, EntryHash, EntryEqual> own_;  // by text; the entries of the list
  };

  SearchDirectoryTree();
  virtual ~SearchDirectoryTree();
  SearchDirectoryTree(const SearchDirectoryTree&) = delete;
  SearchDirectoryTree& operator=(const SearchDirectoryTree&) = delete;

  // Files value (a record name that outlives its entry here) below the folder of path name, as
  // the newest name of that folder. A value whose text the folder holds already replaces the view
  // in its place. Nothing for a null or empty name.
  void Insert(const char* name, const char* value);
  // Takes the entry equal to value's text out of the folder of name. True when it was found in
  // a root name's folder, and whenever the name's first folder exists.
  bool Remove(const char* name, const char* value);
  // Appends the names below the pattern's folder that match pattern (no leading '/', with a file
  // part such as bin32/*.exe), relative to that folder, in the order of the folder's run. Depth 0
  // or less lists every match as a file; depth d > 0 lists matches with d parts as files and, once
  // per sub-folder, the first folder of deeper matches as a folder.
  void Find(const char* pattern, FindList* results, int32_t depth) const;
  // Every name in the order of the tree's list.
  std::vector<std::string> Names() const;
  void Clear();

  // The root folder ("_root_"), and the node of a folder path ("bin32/sub", with or without
  // leading or trailing separators, any case; "" is the root); null when there is no such folder.
  const Node* Root() const { return root_.get(); }
  const Node* FolderNode(const char* folder) const;

 private:
  // The folder node of a path's folder part (the path as given: '/' or '\\' separators, any
  // case, with or without a leading '/'); null when missing and not created. *firstFolderExists
  // tells whether the path's first folder exists.
  Node* Walk(std::string_view path, bool create, bool* firstFolderExists) const;
  // Where the run of an empty node belongs: after the last name that comes before it.
  Entry* SlotOf(const Node* node) const;
  void Add(Node* node, std::string_view value);
  // Takes a folder's own name of that text out of the list; false when the folder has none.
  bool Unlink(Node* node, std::string_view text);

  // The list's end: a ring through end_, empty when it points at itself.
  mutable Entry end_;
  std::unique_ptr<Node> root_;
  // The folder of the last insert: names arrive grouped by folder, so most inserts skip the walk.
  mutable std::string lastFolder_;
  mutable Node* lastNode_ = nullptr;
};
