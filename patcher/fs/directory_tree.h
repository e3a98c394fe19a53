// The folder tree over the record names of one pak archive, so that a folder of the archive is
// listed without a scan of its whole table.
//
// Each Pack keeps one tree of the names its record index owns (the tree holds views of those
// names, never copies) and calls it under its index lock; the tree has no lock of its own. A
// folder node holds its own names and its sub-folders in creation order; the names below a folder
// are visited as one run (the folder's names, then each sub-folder's run), also after the folder
// was emptied and filled again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "patcher/fs/file_system_io.h"

// The name rule of archive searches (byte-wise, case-sensitive): '*' any run (a "*.*" counts as
// one '*'), '?' one character or none; when a separator occurs in the pattern's literal start, a
// '*' does not pass a separator of the name.
bool PakWildcardMatch(const char* name, const char* pattern);

class SearchDirectoryTree {
 public:
  SearchDirectoryTree();
  virtual ~SearchDirectoryTree();
  SearchDirectoryTree(const SearchDirectoryTree&) = delete;
  SearchDirectoryTree& operator=(const SearchDirectoryTree&) = delete;

  // Files value (a record name that outlives its entry here) below the folder of path name.
  // Nothing for a null or empty name.
  void Insert(const char* name, const char* value);
  // Takes the entry equal to value's text out of the folder of name. True when it was found in
  // a root name's folder, and whenever the name's first folder exists.
  bool Remove(const char* name, const char* value);
  // Appends the names below the pattern's folder that match pattern (no leading '/', with a file
  // part such as bin32/*.exe), relative to that folder. Depth 0 or less lists every match as a
  // file; depth d > 0 lists matches with d parts as files and, once per sub-folder, the first
  // folder of deeper matches as a folder.
  void Find(const char* pattern, FindList* results, int32_t depth) const;
  // Every name in run order (for checks).
  std::vector<std::string> Names() const;
  void Clear();

 private:
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Node {
    std::string name;
    std::unordered_set<std::string_view, ViewHash> files;   // the folder's own names
    std::vector<std::unique_ptr<Node>> children;            // creation order
    std::unordered_map<std::string, Node*, ViewHash, std::equal_to<>> childrenByName;
  };
  // The folder node of a path's folder part (the path as given: '/' or '\\' separators, any
  // case, with or without a leading '/'); null when missing and not created. *firstFolderExists
  // tells whether the path's first folder exists.
  Node* Walk(std::string_view path, bool create, bool* firstFolderExists) const;

  std::unique_ptr<Node> root_;
  // The folder of the last insert: names arrive grouped by folder, so most inserts skip the walk.
  mutable std::string lastFolder_;
  mutable Node* lastNode_ = nullptr;
};
