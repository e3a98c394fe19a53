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
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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
  struct Node {
    std::string name;
    std::set<std::string_view> files;
    std::vector<std::unique_ptr<Node>> children;            // creation order
    std::unordered_map<std::string, Node*> childrenByName;  // lookup
  };
  // The folder node of a normalised path's folder part; null when missing (and not created).
  Node* Walk(const std::string& normalisedPath, bool create, bool* firstFolderExists) const;

  std::unique_ptr<Node> root_;
};
