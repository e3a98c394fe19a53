// Find paths: names, separators, indexes, the all-of part, quoted and braced names, odd characters,
// parts of any length; and Path, whose result Find must lead back to the same node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/config/data.h"
#include "tree_dump.h"

namespace {

// Loads a document and fails the test when it does not read cleanly.
void LoadText(Data* root, const std::string& text) {
  ASSERT_TRUE(root->Load(text.data(), static_cast<int>(text.size()))) << text;
}

std::string ValueOf(const Data* node) { return node != nullptr ? node->StrValue() : "<null>"; }
std::string AttrOf(const Data* node) {
  return node != nullptr && node->FirstChild() != nullptr ? node->FirstChild()->StrValue() : "<null>";
}

TEST(DataFind, RepeatedNamesByIndex) {
  Data root("root");
  LoadText(&root, "a 1\na 2\na 3\n");
  EXPECT_EQ(AttrOf(root.Find("a")), "1");
  EXPECT_EQ(AttrOf(root.Find("a[0]")), "1");
  EXPECT_EQ(AttrOf(root.Find("a[1]")), "2");
  EXPECT_EQ(AttrOf(root.Find("a[2]")), "3");
  EXPECT_EQ(root.Find("a[3]"), nullptr);
  EXPECT_EQ(root.Find("a[]"), root.FirstChild());
  EXPECT_EQ(root.Find("a[]"), root.Find("a"));
  EXPECT_EQ(root.Find("a[1]"), root.ChildAt(1));
  EXPECT_EQ(root.IntAttribute("a[2]", 0), 3);
}

struct FindCase {
  const char* path;
  const char* expect;  // value of the node found, or "<null>"; "<self>" for the node itself
};

TEST(DataFind, PathSyntax) {
  Data root("root");
  LoadText(&root,
           "a\n"
           "    b 1\n"
           "    c 2\n"
           "    b 3\n"
           "    'x.y' dotted\n"
           "    'with blank' spaced\n"
           "    {brace braced\n"
           "    'q[1]' bracketed\n"
           "    \"\"\n"
           "        inner empty-parent\n"
           "z\n"
           "    \"\" under-empty\n"
           "        k deep\n");
  ASSERT_EQ(Dump(root),
            "a(b(1),c(2),b(3),x.y(dotted),with blank(spaced),{brace(braced),q[1](bracketed),(inner("
            "empty-parent))),z((under-empty,k(deep)))");
  const FindCase cases[] = {
      {"", "<self>"},
      {"a", "a"},
      {"a.b", "b"},
      {"a.b.1", "1"},
      {"a.c", "c"},
      {"a.b[1]", "b"},
      {"a.b[1].3", "3"},
      {"a.b[2]", "<null>"},
      {"a.[0]", "b"},
      {"a.[1]", "c"},
      {"a.[2].3", "3"},
      {"a.[99]", "<null>"},
      {"a[0].c", "c"},  // [0] after a name resets the name
      {"a[0][1]", "c"},  // a second index counts the children of the node reached
      {"[0]", "a"},
      {"[1]", "z"},
      {"[2]", "<null>"},
      {"[x]", "<null>"},
      {"[1x]", "<null>"},
      {"[-1]", "<null>"},
      {"[99999999999999999999]", "<null>"},
      {"[]", "<null>"},  // all-of without a name
      {"a.b[]", "b"},
      {"a.b[].whatever.follows", "b"},  // the walk ends at the all-of part
      {"a..b", "b"},
      {"a.", "a"},
      {".a", "a"},
      {"a.'x.y'", "x.y"},
      {"a.\"x.y\"", "x.y"},
      {"a.'x.y'.dotted", "dotted"},
      {"a.x.y", "<null>"},
      {"a.'with blank'", "with blank"},
      {"a.'with blank", "with blank"},  // a quote runs to the end when unclosed
      {"a.{brace}", "{brace"},
      {"a.{brace}.braced", "braced"},
      {"a.'q[1]'", "q[1]"},
      {"a.''", ""},
      {"a.''.inner", "inner"},
      {"b", "<null>"},
      {"A", "<null>"},  // case-sensitive
      {"a[1", "<null>"},  // index 1 of a: there is only one a
      {"a.b[1", "b"},
      // A plain name stopped by another special byte: the rest reads as an empty name.
      {"z(", ""},
      {"z k", "k"},  // z, the empty name, then k
      {"z x", "<null>"},
      {"z under-empty", "under-empty"},
      {"z,k.deep", "deep"},
      {"z;k", "k"},
      {"a]", ""},
      {"b]", "<null>"},
      {"a.b}", "<null>"},  // b has no empty-named child
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.path);
    Data* found = root.Find(c.path);
    if (strcmp(c.expect, "<self>") == 0) {
      EXPECT_EQ(found, &root);
    } else {
      EXPECT_EQ(ValueOf(found), c.expect);
    }
  }
  EXPECT_EQ(root.Find(nullptr), nullptr);
  // From an inner node.
  Data* a = root.Find("a");
  EXPECT_EQ(ValueOf(a->Find("b[1].3")), "3");
  EXPECT_EQ(a->Find("a"), nullptr);
}

TEST(DataFind, PartsOfAnyLengthAreComparedWhole) {
  Data root("root");
  const std::string long_name(300, 'n');
  const std::string huge_name(100000, 'h');
  Data* a = new Data(long_name.c_str());
  a->Add(new Data("v"));
  root.Add(a);
  Data* h = new Data(huge_name.c_str());
  h->Add(new Data("w"));
  root.Add(h);
  // A truncated name must not match a node whose value is only the first 255 bytes.
  root.Add(new Data(std::string(255, 'n').c_str()));

  EXPECT_EQ(root.Find(long_name.c_str()), a);
  EXPECT_EQ(root.StrAttribute((long_name + "").c_str(), "d"), std::string("v"));
  EXPECT_EQ(root.Find(huge_name.c_str()), h);
  EXPECT_EQ(root.Find(("'" + huge_name + "'.w").c_str()), h->FirstChild());
  EXPECT_EQ(root.Find(std::string(301, 'n').c_str()), nullptr);
  EXPECT_EQ(root.Find(std::string(256, 'n').c_str()), nullptr);
  EXPECT_EQ(root.Find(("[" + std::string(5000, '9') + "]").c_str()), nullptr);
  EXPECT_EQ(root.Find(("{" + std::string(1000, 'b')).c_str()), nullptr);
}

// Random paths over a small tree: Find never reads outside the path (sanitizer build) and whatever
// it returns is a node of the tree.
TEST(DataFind, RandomPathsStayInside) {
  Data root("root");
  LoadText(&root, "a (b, c, b)\n\"\" (x, \"\")\n'x.y' 1\n{b} 2\n");
  std::vector<const Data*> all;
  std::vector<const Data*> stack = {&root};
  while (!stack.empty()) {
    const Data* n = stack.back();
    stack.pop_back();
    all.push_back(n);
    for (const Data* c = n->FirstChild(); c != nullptr; c = c->Next()) stack.push_back(c);
  }
  const char* pieces[] = {"a", "b", "x", "y", "1", "0", "2", ".", "[", "]", "[]", "'", "\"", "{", "}",
                          "(", ")", ",", ";", " ", "\t", "99"};
  const int kPieces = sizeof(pieces) / sizeof(pieces[0]);
  unsigned seed = 7;
  int found = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string path;
    seed = seed * 1103515245u + 12345u;
    int n = static_cast<int>((seed >> 16) % 8);
    for (int i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      path += pieces[(seed >> 16) % kPieces];
    }
    // A heap copy of exactly the path's bytes, so that a read past its end is caught.
    std::vector<char> exact(path.begin(), path.end());
    exact.push_back('\0');
    Data* result = root.Find(exact.data());
    if (result == nullptr) continue;
    ++found;
    EXPECT_NE(std::find(all.begin(), all.end(), result), all.end()) << path;
  }
  EXPECT_GT(found, 1000);
}

TEST(DataPath, OwnPartsIndexesAndQuotes) {
  Data root("rootvalue");
  LoadText(&root,
           "a\n"
           "    x.y 1\n"
           "    b\n"
           "    b\n"
           "        c\n"
           "a\n"
           "    b\n");
  char buf[256];
  root.Path(buf, sizeof(buf));
  EXPECT_STREQ(buf, "rootvalue");
  root.ChildAt(1)->Path(buf, sizeof(buf));
  EXPECT_STREQ(buf, "a[1]");
  root.Find("a.'x.y'")->Path(buf, sizeof(buf));
  EXPECT_STREQ(buf, "a.'x.y'");
  root.Find("a.b[1].c")->Path(buf, sizeof(buf));
  EXPECT_STREQ(buf, "a.b[1].c");
  root.Find("a[1].b")->Path(buf, sizeof(buf));
  EXPECT_STREQ(buf, "a[1].b");

  // Bounded by the buffer and always terminated.
  char small[5];
  memset(small, 'Z', sizeof(small));
  root.Find("a.b[1].c")->Path(small, sizeof(small));
  EXPECT_STREQ(small, "a.b[");
  char one[1] = {'Z'};
  root.Find("a.b[1].c")->Path(one, 1);
  EXPECT_EQ(one[0], '\0');
}

TEST(DataPath, FindLeadsBackToEveryNode) {
  Data root("root");
  LoadText(&root,
           "server\n"
           "    name main\n"
           "    port 8080\n"
           "    port 8081\n"
           "preference\n"
           "    bandwidth\n"
           "        share_ratio 2.0\n"
           "        max_conn 20\n"
           "        max_conn 30\n"
           "    v1.2 (a, b, a, b)\n"
           "server\n"
           "    name second\n");
  std::vector<Data*> stack;
  for (Data* c = root.FirstChild(); c != nullptr; c = c->Next()) stack.push_back(c);
  int checked = 0;
  while (!stack.empty()) {
    Data* n = stack.back();
    stack.pop_back();
    for (Data* c = n->FirstChild(); c != nullptr; c = c->Next()) stack.push_back(c);
    char path[512];
    n->Path(path, sizeof(path));
    EXPECT_EQ(root.Find(path), n) << path;
    ++checked;
  }
  EXPECT_EQ(checked, 23);
}

}  // namespace
