// The folder tree of archive names: the documented cases, the wildcard rule as a table, the order of
// names in the tree's list and the folders' runs, and random name sets against a brute-force
// listing and a model of the list order.
#include "patcher/fs/directory_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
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

// The texts of a folder's run, first to last; empty for an empty run ({end, end}). end is the
// tree list's end, which an empty run reports for both positions.
std::vector<std::string> RunOf(const SearchDirectoryTree::Node* node, SearchDirectoryTree::Position end) {
  std::vector<std::string> out;
  auto [first, last] = node->Run();
  if (first == end) {
    EXPECT_TRUE(last == end) << node->Name();
    return out;
  }
  for (auto at = first;; ++at) {
    out.emplace_back(*at);
    if (at == last) break;
    if (at == end) {
      ADD_FAILURE() << "run of " << node->Name() << " passes the list's end";
      break;
    }
  }
  return out;
}

// The list's end as seen through a node: the position one past its last name.
SearchDirectoryTree::Position ListEnd(const SearchDirectoryTree& tree) {
  auto [first, last] = tree.Root()->Run();
  return first == last && tree.Names().empty() ? first : std::next(last);
}

TEST(SearchTree, NamesOfAFolderStandNewestFirstThenItsSubFoldersInTheOrderMade) {
  Names keep;
  SearchDirectoryTree tree;
  EXPECT_TRUE(tree.Root()->Run().first == tree.Root()->ListStart());
  for (const char* n : {"bin32/a.exe", "data/x.dat", "bin32/b.exe", "bin32/sub/c.dat", "bin32/c.exe",
                        "bin32/other/d.dat", "bin32/sub/e.dat", "root.txt"}) {
    tree.Insert(n, keep.Keep(n));
  }
  const std::vector<std::string> expected = {"root.txt",        "bin32/c.exe",     "bin32/b.exe",
                                             "bin32/a.exe",     "bin32/sub/e.dat", "bin32/sub/c.dat",
                                             "bin32/other/d.dat", "data/x.dat"};
  EXPECT_EQ(tree.Names(), expected);

  FindList list;
  tree.Find("bin32/*", &list, 1);
  EXPECT_EQ(Listing(list), (std::vector<std::string>{"F:c.exe", "F:b.exe", "F:a.exe", "D:sub", "D:other"}));
  FindList deep;
  tree.Find("bin32/*", &deep, 0);
  EXPECT_EQ(Listing(deep), (std::vector<std::string>{"F:c.exe", "F:b.exe", "F:a.exe", "F:sub/e.dat", "F:sub/c.dat",
                                                     "F:other/d.dat"}));

  // The two read accessors: every run lies in the one list that starts at ListStart.
  const SearchDirectoryTree::Position end = ListEnd(tree);
  EXPECT_EQ(RunOf(tree.Root(), end), expected);
  EXPECT_TRUE(tree.Root()->Run().first == tree.Root()->ListStart());
  const SearchDirectoryTree::Node* bin32 = tree.FolderNode("bin32");
  ASSERT_NE(bin32, nullptr);
  EXPECT_TRUE(bin32->ListStart() == tree.Root()->ListStart());
  EXPECT_EQ(RunOf(bin32, end), std::vector<std::string>(expected.begin() + 1, expected.begin() + 7));
  ASSERT_NE(tree.FolderNode("/BIN32/Sub/"), nullptr);
  EXPECT_EQ(RunOf(tree.FolderNode("/BIN32/Sub/"), end), (std::vector<std::string>{"bin32/sub/e.dat", "bin32/sub/c.dat"}));
  EXPECT_EQ(tree.FolderNode("bin32/none"), nullptr);
  EXPECT_EQ(tree.FolderNode(""), tree.Root());

  // Emptied, a folder's run is {end, end}; filled again it comes back at its place among its
  // sibling folders, between sub and data's neighbours, not at the list's end.
  for (const char* n : {"bin32/sub/e.dat", "bin32/sub/c.dat"}) EXPECT_TRUE(tree.Remove(n, n));
  const SearchDirectoryTree::Node* sub = tree.FolderNode("bin32/sub");
  EXPECT_TRUE(sub->Run().first == end && sub->Run().second == end);
  tree.Insert("bin32/sub/f.dat", keep.Keep("bin32/sub/f.dat"));
  EXPECT_EQ(tree.Names(), (std::vector<std::string>{"root.txt", "bin32/c.exe", "bin32/b.exe", "bin32/a.exe",
                                                    "bin32/sub/f.dat", "bin32/other/d.dat", "data/x.dat"}));
  // A folder whose own names all went keeps its sub-folders' runs; a new own name opens the run again.
  for (const char* n : {"bin32/a.exe", "bin32/b.exe", "bin32/c.exe"}) EXPECT_TRUE(tree.Remove(n, n));
  EXPECT_EQ(RunOf(bin32, ListEnd(tree)), (std::vector<std::string>{"bin32/sub/f.dat", "bin32/other/d.dat"}));
  tree.Insert("bin32/z.exe", keep.Keep("bin32/z.exe"));
  EXPECT_EQ(RunOf(bin32, ListEnd(tree)),
            (std::vector<std::string>{"bin32/z.exe", "bin32/sub/f.dat", "bin32/other/d.dat"}));
  tree.Clear();
  EXPECT_TRUE(tree.Names().empty());
  EXPECT_TRUE(tree.Root()->Run().first == tree.Root()->ListStart());
}

// The same text filed again (a record renamed onto the name it had, in new storage) keeps one
// entry in its place and shows the new storage.
TEST(SearchTree, TheSameTextFiledAgainKeepsItsPlace) {
  Names keep;
  SearchDirectoryTree tree;
  for (const char* n : {"d/a", "d/b", "d/c"}) tree.Insert(n, keep.Keep(n));
  const char* again = keep.Keep("d/b");
  tree.Insert("d/b", again);
  EXPECT_EQ(tree.Names(), (std::vector<std::string>{"d/c", "d/b", "d/a"}));
  auto [first, last] = tree.FolderNode("d")->Run();
  EXPECT_EQ(std::next(first)->data(), again);
  EXPECT_TRUE(tree.Remove("d/b", "d/b"));
  EXPECT_EQ(tree.Names(), (std::vector<std::string>{"d/c", "d/a"}));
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

// The order the tree's list must have: each folder's own names, the newest first, then its
// sub-folders in the order they were made (a folder, once made, keeps its place when emptied).
struct OrderModel {
  struct Folder {
    std::vector<std::string> children;  // full folder paths, creation order
    std::list<std::string> own;         // newest first
  };
  std::map<std::string, Folder> folders{{"", {}}};

  static std::string FolderOf(const std::string& name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? "" : name.substr(0, slash);
  }
  void Insert(const std::string& name) {
    std::string folder = FolderOf(name);
    // Make every missing folder on the way down, parents first.
    std::string parent;
    size_t at = 0;
    while (at < folder.size()) {
      size_t slash = folder.find('/', at);
      std::string path = folder.substr(0, slash == std::string::npos ? folder.size() : slash);
      if (!folders.count(path)) {
        folders[parent].children.push_back(path);
        folders[path];
      }
      parent = path;
      at = slash == std::string::npos ? folder.size() : slash + 1;
    }
    folders[folder].own.push_front(name);
  }
  void Remove(const std::string& name) { folders[FolderOf(name)].own.remove(name); }
  void Collect(const std::string& folder, std::vector<std::string>* out) const {
    const Folder& f = folders.at(folder);
    out->insert(out->end(), f.own.begin(), f.own.end());
    for (const std::string& child : f.children) Collect(child, out);
  }
};

TEST(SearchTree, RandomNameSetsAgainstBruteForce) {
  std::mt19937 rng(12345);
  const char* parts[] = {"a", "b", "bin32", "x.exe", "y.dat", "s"};
  const char* patterns[] = {"*", "*.exe", "a/*", "a/*.exe", "bin32/*", "a/b/*", "a/?", "b/*.*", "a/s/*.dat", "*.d?t"};
  for (int round = 0; round < 30; ++round) {
    Names keep;
    SearchDirectoryTree tree;
    std::set<std::string> model;
    OrderModel order;
    for (int step = 0; step < 200; ++step) {
      std::string name;
      int depth = 1 + static_cast<int>(rng() % 4);
      for (int d = 0; d < depth; ++d) name += std::string(d ? "/" : "") + parts[rng() % 6];
      if (rng() % 3 == 0 && model.count(name)) {
        tree.Remove(name.c_str(), name.c_str());
        model.erase(name);
        order.Remove(name);
      } else if (!model.count(name)) {
        tree.Insert(name.c_str(), keep.Keep(name));
        model.insert(name);
        order.Insert(name);
      }
    }
    std::vector<std::string> expected;
    order.Collect("", &expected);
    ASSERT_EQ(tree.Names(), expected) << "round " << round;
    // Every folder's run is exactly the names below it, in list order.
    const SearchDirectoryTree::Position end = ListEnd(tree);
    for (const auto& [folder, unused] : order.folders) {
      const SearchDirectoryTree::Node* node = tree.FolderNode(folder.c_str());
      ASSERT_NE(node, nullptr) << folder;
      std::vector<std::string> below;
      order.Collect(folder, &below);
      EXPECT_EQ(RunOf(node, end), below) << folder << " round " << round;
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
