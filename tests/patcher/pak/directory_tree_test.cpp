// The folder tree of archive names: the documented cases, the wildcard rule as a table, and random
// name sets against a brute-force listing.
#include "patcher/fs/directory_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Listing(const FindList& list) {
  std::vector<std::string> out;
  for (const FindEntry& e : list) out.push_back(std::string(e.isDirectory ? "D:" : "F:") + e.name.c_str());
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct Names {
  // Stable storage for the texts the tree points at.
  std::list<std::string> texts;
  const char* Keep(const std::string& s) { return texts.emplace_back(s).c_str(); }
};

TEST(PakWildcard, Table) {
  struct Row {
    const char* name;
    const char* pattern;
    bool match;
  } rows[] = {
      {"ac", "a?c", true},        {"abc", "a?c", true},          {"abbc", "a?c", false},
      {"a.exe", "*.exe", true},   {"d/a.exe", "*.exe", true},    {"a.exe", "*.*", true},
      {"abc", "*.*", true},       {"bin32/a.exe", "bin32/*.exe", true},
      {"bin32/sub/c.exe", "bin32/*.exe", false},                 {"bin32/sub/c.exe", "bin32/*", true},
      {"a.EXE", "*.exe", false},  {"abc", "abc", true},          {"abc", "ab", false},
      {"ab", "abc", false},       {"", "*", true},               {"x", "?", true},
      {"xy", "?", false},         {"a/b", "a*b", true},          {"a", "a*", true},
      {"abc", "a*?", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(PakWildcardMatch(row.name, row.pattern), row.match) << row.name << " ~ " << row.pattern;
  }
}

TEST(SearchTree, DocumentedCases) {
  Names keep;
  SearchDirectoryTree tree;
  for (const char* n : {"bin32/a.exe", "data/x.dat", "bin32/b.exe"}) tree.Insert(n, keep.Keep(n));
  std::vector<std::string> order = tree.Names();
  auto a = std::find(order.begin(), order.end(), "bin32/a.exe");
  auto b = std::find(order.begin(), order.end(), "bin32/b.exe");
  ASSERT_TRUE(a != order.end() && b != order.end());
  EXPECT_EQ(std::abs(a - b), 1) << "the two bin32 names are neighbours";

  tree.Insert("bin32/sub/c.dat", keep.Keep("bin32/sub/c.dat"));
  FindList list;
  tree.Find("bin32/*", &list, 1);
  EXPECT_EQ(Sorted(Listing(list)), (std::vector<std::string>{"D:sub", "F:a.exe", "F:b.exe"}));

  // Removing: only name of a folder, then refilled; missing names.
  const char* only = keep.Keep("data/x.dat");
  EXPECT_TRUE(tree.Remove("data/x.dat", only));
  FindList none;
  tree.Find("data/*", &none, 0);
  EXPECT_TRUE(none.empty());
  tree.Insert("data/y.dat", keep.Keep("data/y.dat"));
  FindList refilled;
  tree.Find("data/*", &refilled, 0);
  EXPECT_EQ(Listing(refilled), (std::vector<std::string>{"F:y.dat"}));
  EXPECT_TRUE(tree.Remove("bin32/nothing", "bin32/nothing"));   // existing folder
  EXPECT_FALSE(tree.Remove("nofolder/x", "nofolder/x"));        // missing folder
  EXPECT_FALSE(tree.Remove("rootname", "rootname"));            // a root name that is not there
}

TEST(SearchTree, FolderEmptiedAndRefilledStaysOneRun) {
  Names keep;
  SearchDirectoryTree tree;
  for (const char* n : {"a/1", "a/2", "b/1", "a/s/1"}) tree.Insert(n, keep.Keep(n));
  for (const char* n : {"a/1", "a/2", "a/s/1"}) tree.Remove(n, n);
  for (const char* n : {"c/1", "a/3", "a/s/2", "a/4"}) tree.Insert(n, keep.Keep(n));
  std::vector<std::string> order = tree.Names();
  std::vector<size_t> at;
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i].rfind("a/", 0) == 0) at.push_back(i);
  }
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at.back() - at.front(), 2u) << "a's names form one run";
  FindList list;
  tree.Find("a/*", &list, 1);
  EXPECT_EQ(Sorted(Listing(list)), (std::vector<std::string>{"D:s", "F:3", "F:4"}));
}

// What a search must give, worked out name by name.
std::vector<std::string> BruteForce(const std::set<std::string>& names, const std::string& pattern, int depth) {
  size_t slash = pattern.find_last_of('/');
  std::string folder = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  std::vector<std::string> files;
  std::set<std::string> dirs;
  for (const std::string& n : names) {
    if (n.compare(0, folder.size(), folder) != 0) continue;
    if (!PakWildcardMatch(n.c_str(), pattern.c_str())) continue;
    std::string rel = pattern.size() > 1 ? n.substr(folder.size()) : n;
    int parts = 1 + static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
    if (depth > 0 && rel.size() > 1 && parts != depth) {
      size_t cut = rel.find('/');
      if (cut != std::string::npos && cut > 0) dirs.insert("D:" + rel.substr(0, cut));
      continue;
    }
    files.push_back("F:" + rel);
  }
  files.insert(files.end(), dirs.begin(), dirs.end());
  return Sorted(files);
}

TEST(SearchTree, RandomNameSetsAgainstBruteForce) {
  std::mt19937 rng(12345);
  const char* parts[] = {"a", "b", "bin32", "x.exe", "y.dat", "s"};
  const char* patterns[] = {"*", "*.exe", "a/*", "a/*.exe", "bin32/*", "a/b/*", "a/?", "b/*.*", "a/s/*.dat", "*.d?t"};
  for (int round = 0; round < 30; ++round) {
    Names keep;
    SearchDirectoryTree tree;
    std::set<std::string> model;
    for (int step = 0; step < 200; ++step) {
      std::string name;
      int depth = 1 + static_cast<int>(rng() % 4);
      for (int d = 0; d < depth; ++d) name += std::string(d ? "/" : "") + parts[rng() % 6];
      if (rng() % 3 == 0 && model.count(name)) {
        tree.Remove(name.c_str(), name.c_str());
        model.erase(name);
      } else if (!model.count(name)) {
        tree.Insert(name.c_str(), keep.Keep(name));
        model.insert(name);
      }
    }
    for (const char* pattern : patterns) {
      for (int depth : {-1, 0, 1, 2}) {
        FindList list;
        tree.Find(pattern, &list, depth);
        std::vector<std::string> got = Listing(list);
        // No sub-folder appears twice.
        std::set<std::string> unique(got.begin(), got.end());
        EXPECT_EQ(unique.size(), got.size()) << pattern << " depth " << depth;
        EXPECT_EQ(Sorted(got), BruteForce(model, pattern, depth)) << pattern << " depth " << depth << " round " << round;
      }
    }
  }
}

}  // namespace
