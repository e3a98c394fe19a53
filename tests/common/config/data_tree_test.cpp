// The configuration tree in code: construction, navigation, values, attributes, structure changes,
// Clone / Clear / ==, and subtrees far deeper than any stack would take recursively.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/config/data.h"
#include "common/memory/cry_memory.h"
#include "tree_dump.h"

namespace {

// root: a(x, y(z)), b, a(w)
void BuildSample(Data* root) {
  // Each subtree is built before it is hung under its parent. The nodes are made with new and the
  // tests never delete them, because destroying the root frees what hangs below it. Two top-level
  // nodes share the value "a", which the tests of lookup by value depend on.
  Data* a = new Data("a");
  a->Add(new Data("x"));
  Data* y = new Data("y");
  y->Add(new Data("z"));
  a->Add(y);
  root->Add(a);
  root->Add(new Data("b"));
  Data* a2 = new Data("a");
  a2->Add(new Data("w"));
  root->Add(a2);
}

TEST(DataTree, NewNodeHoldsItsValueAndNothingElse) {
  Data none;
  EXPECT_STREQ(none.StrValue(), "__none__");
  Data n("hello");
  EXPECT_STREQ(n.StrValue(), "hello");
  EXPECT_EQ(n.Size(), 0);
  EXPECT_EQ(n.Line(), 0);
  EXPECT_EQ(n.Parent(), nullptr);
  EXPECT_EQ(n.FirstChild(), nullptr);
  EXPECT_EQ(n.LastChild(), nullptr);
  EXPECT_EQ(n.Meta(), nullptr);
  EXPECT_EQ(n.PreComment(), nullptr);
  EXPECT_EQ(n.PostComment(), nullptr);
  // The value is a copy.
  char text[] = "abc";
  Data copy(text);
  text[0] = 'X';
  EXPECT_STREQ(copy.StrValue(), "abc");
}

TEST(DataTree, NavigationByIndexAndValue) {
  Data root("root");
  BuildSample(&root);
  ASSERT_EQ(Dump(root), "a(x,y(z)),b,a(w)");
  EXPECT_EQ(root.Size(), 3);
  // Valid indexes run from 0 to Size() - 1. Outside that range ChildAt gives null, while ValueAt
  // gives the caller's default.
  EXPECT_EQ(root.ChildAt(-1), nullptr);
  EXPECT_EQ(root.ChildAt(root.Size()), nullptr);
  EXPECT_STREQ(root.ChildAt(1)->StrValue(), "b");
  EXPECT_STREQ(root.ValueAt(2, "dflt"), "a");
  EXPECT_STREQ(root.ValueAt(3, "dflt"), "dflt");
  EXPECT_STREQ(root.ValueAt(-1, "dflt"), "dflt");
  // Index() has to be the inverse of ChildAt() for the children of one parent.
  for (int i = 0; i < root.Size(); ++i) EXPECT_EQ(root.ChildAt(i)->Index(), i);

  Data* a1 = root.ChildWithValue("a");
  Data* a2 = root.ChildAt(2);
  EXPECT_EQ(a1, root.FirstChild());
  EXPECT_EQ(root.ChildWithValue("A"), nullptr);  // case-sensitive
  EXPECT_EQ(root.ChildWithValue("zz"), nullptr);
  // The search starts behind the node itself, so a1 is not its own match; it passes over "b" at
  // index 1 and stops at index 2.
  EXPECT_EQ(a1->NextWithValue("a"), a2);
  EXPECT_EQ(a2->NextWithValue("a"), nullptr);
  EXPECT_EQ(a2->PrevWithValue("a"), a1);
  EXPECT_EQ(a1->PrevWithValue("a"), nullptr);
  EXPECT_EQ(a2->PrevWithValue("b"), root.ChildAt(1));
  EXPECT_EQ(root.LastChild(), a2);
  EXPECT_EQ(a2->Parent(), &root);
}

// One row of the conversion table: a node's text and the result expected from each typed getter.
struct ValueCase {
  const char* text;
  int i32;
  int64_t i64;
  double f64;
  bool b;
};

// Number parsing skips leading blanks and stops at the first character that does not fit, so "
// 42xyz" gives 42 and "-1.5e2" gives -1 as an integer but -150 as a double. Text without a number
// gives 0. For booleans only the exact text "true" counts, so neither "1" nor "true " does.
// IntValue keeps the low 32 bits of a large number: 9000000000 - 2 * 4294967296 = 410065408.
TEST(DataTree, ValuesConvertWithTheLibraryParsers) {
  const ValueCase cases[] = {
      {"12", 12, 12, 12.0, false},
      {"-7", -7, -7, -7.0, false},
      {"  42xyz", 42, 42, 42.0, false},
      {"abc", 0, 0, 0.0, false},
      {"", 0, 0, 0.0, false},
      {"true", 0, 0, 0.0, true},
      {"True", 0, 0, 0.0, false},
      {"true ", 0, 0, 0.0, false},
      {"1", 1, 1, 1.0, false},
      {"2.5", 2, 2, 2.5, false},
      {"-1.5e2", -1, -1, -150.0, false},
      {"9000000000", static_cast<int>(static_cast<uint32_t>(9000000000LL & 0xFFFFFFFF)), 9000000000LL,
       9e9, false},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.text);
    Data n(c.text);
    EXPECT_EQ(n.IntValue(), c.i32);
    EXPECT_EQ(n.Int64Value(), c.i64);
    EXPECT_DOUBLE_EQ(n.DoubleValue(), c.f64);
    // The float expectation is derived from the double column, so the table needs no column of its
    // own for it.
    EXPECT_FLOAT_EQ(n.FloatValue(), static_cast<float>(c.f64));
    EXPECT_EQ(n.BoolValue(), c.b);
  }
}

TEST(DataTree, TypedSettersStoreFormattedText) {
  // One node is reused throughout, so each setter also has to replace the text left by the one
  // before.
  Data n("x");
  n.SetValue(true);
  EXPECT_STREQ(n.StrValue(), "true");
  n.SetValue(false);
  EXPECT_STREQ(n.StrValue(), "false");
  n.SetValue(-42);
  EXPECT_STREQ(n.StrValue(), "-42");
  n.SetValue(2.5f);
  EXPECT_STREQ(n.StrValue(), "2.5");
  n.SetValue(0.25);
  EXPECT_STREQ(n.StrValue(), "0.25");
  // A whole-numbered double is stored without a decimal part.
  n.SetValue(-3.0);
  EXPECT_STREQ(n.StrValue(), "-3");
  // A large double still gives a number that reads back (never an empty text).
  n.SetValue(1.5e300);
  EXPECT_GT(strlen(n.StrValue()), 0u);
  // The text may hold fewer digits than the double, so the value is compared as a ratio; an
  // absolute tolerance would mean nothing at this magnitude.
  EXPECT_NEAR(n.DoubleValue() / 1.5e300, 1.0, 1e-5);
  n.SetValue("plain");
  EXPECT_STREQ(n.StrValue(), "plain");
  // Setting the value from its own text.
  n.SetValue(n.StrValue() + 2);
  // "plain" + 2 points at "ain" inside the node's own text, so the setter must not lose the old
  // text before it has read the new one.
  EXPECT_STREQ(n.StrValue(), "ain");
}

TEST(DataTree, AttributesReadTheFirstChildWithDefaults) {
  Data root("root");
  Data* cfg = new Data("cfg");
  root.Add(cfg);
  // An attribute is stored as two nodes, a key and its value as the key's child, so this call
  // gives cfg(port(8080)).
  cfg->SetAttribute("port", 8080);
  cfg->SetAttribute("ratio", 2.5f);
  cfg->SetAttribute("big", static_cast<int64_t>(123456789012345LL));
  cfg->SetAttribute("on", true);
  cfg->SetAttribute("name", "server one");
  // This lies above the largest signed 32-bit value, 2147483647, so it reads back as 4000000000
  // only if it is formatted as unsigned.
  cfg->SetAttribute("wide", 4000000000u);
  cfg->SetAttribute("precise", 0.125);
  cfg->Add(new Data("bare"));  // a key without a value

  EXPECT_EQ(root.IntAttribute("cfg.port", 7), 8080);
  // The default comes back in three cases: the key has no child, the key is absent, or an earlier
  // part of the path is absent.
  EXPECT_EQ(root.IntAttribute("cfg.bare", 7), 7);
  EXPECT_EQ(root.IntAttribute("cfg.missing", 7), 7);
  EXPECT_EQ(root.IntAttribute("nothing.port", 7), 7);
  EXPECT_FLOAT_EQ(root.FloatAttribute("cfg.ratio", 0.f), 2.5f);
  EXPECT_DOUBLE_EQ(root.DoubleAttribute("cfg.precise", 0.0), 0.125);
  EXPECT_DOUBLE_EQ(root.DoubleAttribute("cfg.bare", -1.0), -1.0);
  EXPECT_EQ(root.Int64Attribute("cfg.big", 0), 123456789012345LL);
  EXPECT_EQ(root.Int64Attribute("cfg.bare", -9), -9);
  EXPECT_TRUE(root.BoolAttribute("cfg.on", false));
  EXPECT_TRUE(root.BoolAttribute("cfg.bare", true));
  // The key has a value here, "8080", so the default of true is not used and the text is judged by
  // itself.
  EXPECT_FALSE(root.BoolAttribute("cfg.port", true));  // only "true" is true
  EXPECT_STREQ(root.StrAttribute("cfg.name", "d"), "server one");
  EXPECT_STREQ(root.StrAttribute("cfg.bare", "d"), "d");
  EXPECT_STREQ(root.StrAttribute("cfg.wide", "d"), "4000000000");
  // Attribute() returns the value node, not the key node, so a key without a child gives null even
  // though the key exists.
  EXPECT_EQ(root.Attribute("cfg.bare"), nullptr);
  EXPECT_STREQ(root.Attribute("cfg.port")->StrValue(), "8080");

  bool b = false;
  int i = 0;
  int64_t i64 = 0;
  float f = 0;
  double d = 0;
  const char* s = nullptr;
  EXPECT_TRUE(root.HasBoolAttribute("cfg.on", &b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(root.HasIntAttribute("cfg.port", &i));
  EXPECT_EQ(i, 8080);
  EXPECT_TRUE(root.HasInt64Attribute("cfg.big", &i64));
  EXPECT_EQ(i64, 123456789012345LL);
  EXPECT_TRUE(root.HasFloatAttribute("cfg.ratio", &f));
  EXPECT_FLOAT_EQ(f, 2.5f);
  EXPECT_TRUE(root.HasDoubleAttribute("cfg.precise", &d));
  EXPECT_DOUBLE_EQ(d, 0.125);
  EXPECT_TRUE(root.HasStrAttribute("cfg.name", &s));
  EXPECT_STREQ(s, "server one");
  // A null output pointer is allowed and turns the call into a plain test for presence.
  EXPECT_TRUE(root.HasIntAttribute("cfg.port", nullptr));
  // The marker 55 shows that a failed lookup leaves the caller's variable untouched.
  i = 55;
  EXPECT_FALSE(root.HasIntAttribute("cfg.bare", &i));
  EXPECT_EQ(i, 55);
  EXPECT_FALSE(root.HasStrAttribute("cfg.missing", &s));
  EXPECT_FALSE(root.HasBoolAttribute("nope", &b));
  EXPECT_FALSE(root.HasFloatAttribute("nope", &f));
  EXPECT_FALSE(root.HasDoubleAttribute("nope", &d));
  EXPECT_FALSE(root.HasInt64Attribute("nope", &i64));
}

// The overload is picked by the type of the output variable. Integer results are cut to that
// type's width: 300 is 0x12C, so an unsigned char receives 0x2C, which is 44, and -1 becomes all
// ones in the unsigned types.
TEST(DataTree, GetAttributeNarrowsTheIntAttribute) {
  Data root("root");
  root.SetAttribute("n", "300");
  root.SetAttribute("neg", "-1");
  root.SetAttribute("f", "1.75");
  root.SetAttribute("t", "true");

  unsigned char uc = 9;
  root.GetAttribute("n", uc);
  EXPECT_EQ(uc, 300 % 256);
  short sh = 0;
  root.GetAttribute("n", sh);
  EXPECT_EQ(sh, 300);
  unsigned short us = 0;
  root.GetAttribute("neg", us);
  EXPECT_EQ(us, 0xFFFF);
  unsigned int ui = 0;
  root.GetAttribute("neg", ui);
  EXPECT_EQ(ui, 0xFFFFFFFFu);
  long l = 5;
  root.GetAttribute("neg", l);
  EXPECT_EQ(l, -1);
  // Unlike the Has...Attribute calls, GetAttribute overwrites its output when the key is absent;
  // the 5 must not survive.
  int i = 5;
  root.GetAttribute("missing", i);
  EXPECT_EQ(i, 0);  // the default is 0
  float f = 0;
  root.GetAttribute("f", f);
  EXPECT_FLOAT_EQ(f, 1.75f);
  double d = 7;
  root.GetAttribute("missing", d);
  EXPECT_EQ(d, 0.0);
  bool b = false;
  root.GetAttribute("t", b);
  EXPECT_TRUE(b);
  // b is true from the call before, so false proves that it was written.
  root.GetAttribute("missing", b);
  EXPECT_FALSE(b);
}

TEST(DataTree, SetAttributeReplacesTheValueOfAnExistingKey) {
  Data root("root");
  root.SetAttribute("a", 5);
  // Setting the same key twice must not leave two keys or two values.
  root.SetAttribute("a", 5);
  EXPECT_EQ(Dump(root), "a(5)");
  // An existing key loses all its children and its meta node.
  Data* a = root.FirstChild();
  a->Add(new Data("extra"));
  a->SetMeta(new Data("#?"));
  root.SetAttribute("a", "six");
  EXPECT_EQ(Dump(root), "a(six)");
  EXPECT_EQ(a->Meta(), nullptr);
  // Only what hangs below the key is replaced, so a pointer held to the key node stays usable.
  EXPECT_EQ(root.FirstChild(), a);  // the same key node

  // The name is a child's value, not a path.
  root.SetAttribute("a.b", 1);
  EXPECT_EQ(Dump(root), "a(six),a.b(1)");
  // Find splits an unquoted path at the dot and looks for "b" below "a"; the quotes in the next
  // call make "a.b" one name.
  EXPECT_EQ(root.Find("a.b"), nullptr);
  EXPECT_EQ(root.Find("'a.b'"), root.ChildAt(1));

  // Each typed form.
  Data t("t");
  // These two values need their own overloads: -9000000000 does not fit in 32 bits, and 4294967295
  // would come out as -1 if treated as signed.
  t.SetAttribute("i64", static_cast<int64_t>(-9000000000LL));
  t.SetAttribute("u", 4294967295u);
  t.SetAttribute("d", 0.5);
  t.SetAttribute("f", -0.75f);
  t.SetAttribute("b", false);
  Data* node = new Data("node");
  node->Add(new Data("inner"));
  // The node form hangs a whole subtree below the key, here node with its child inner.
  t.SetAttribute("n", node);
  EXPECT_EQ(Dump(t), "i64(-9000000000),u(4294967295),d(0.5),f(-0.75),b(false),n(node(inner))");
}

TEST(DataTree, AddAndRemoveKeepTheSiblingLinks) {
  Data root("root");
  Data* n[4];
  for (int i = 0; i < 4; ++i) {
    char v[2] = {static_cast<char>('a' + i), 0};
    n[i] = new Data(v);
    root.Add(n[i]);
  }
  ASSERT_EQ(Dump(root), "a,b,c,d");

  // Remove() only detaches: the node keeps living and belongs to the caller until it is added
  // again, as happens further down.
  n[1]->Remove();  // middle
  EXPECT_EQ(Dump(root), "a,c,d");
  // The detached node's own links must be cleared too, or it would still point into its former
  // siblings.
  EXPECT_EQ(n[1]->Parent(), nullptr);
  EXPECT_EQ(n[1]->Next(), nullptr);
  EXPECT_EQ(n[1]->Prev(), nullptr);
  EXPECT_EQ(n[2]->Prev(), n[0]);
  n[0]->Remove();  // first
  EXPECT_EQ(root.FirstChild(), n[2]);
  EXPECT_EQ(n[2]->Prev(), nullptr);
  n[3]->Remove();  // last
  EXPECT_EQ(root.LastChild(), n[2]);
  EXPECT_EQ(n[2]->Next(), nullptr);
  EXPECT_EQ(Dump(root), "c");
  // A detached node can take children and be added again. It goes to the end, so "b" now follows
  // "c" although it once stood before it.
  n[1]->Add(n[0]);
  n[1]->Add(n[3]);
  root.Add(n[1]);
  EXPECT_EQ(Dump(root), "c,b(a,d)");
  n[2]->Remove();
  n[2]->Remove();  // no parent: nothing happens
  EXPECT_EQ(Dump(root), "b(a,d)");
  EXPECT_EQ(root.FirstChild(), root.LastChild());
  // n[2] is detached, so the root will not free it. The other three hang below the root again and
  // must not be deleted here.
  delete n[2];
}

TEST(DataTree, MetaAndComments) {
  Data root("root");
  root.SetPreComment("# pre\n");
  root.SetPostComment("# post");
  EXPECT_STREQ(root.PreComment(), "# pre\n");  // the post-comment keeps the pre-comment
  EXPECT_STREQ(root.PostComment(), "# post");
  root.SetPostComment("# again");
  EXPECT_STREQ(root.PostComment(), "# again");
  // Null removes the pre-comment alone; the post-comment "# again" is still there at the end of
  // the test.
  root.SetPreComment(nullptr);
  EXPECT_EQ(root.PreComment(), nullptr);

  Data* meta = new Data("#?");
  meta->Add(new Data("version"));
  root.SetMeta(meta);
  // SetMeta stores the given node itself and takes it over, so the test does not delete it.
  EXPECT_EQ(root.Meta(), meta);
  root.SetMeta(new Data("#?"));  // the old one is deleted (checked by the sanitizer build)
  root.SetMeta(nullptr);
  EXPECT_EQ(root.Meta(), nullptr);

  root.SetMeta(new Data("#?"));
  root.Add(new Data("child"));
  root.SetPreComment("# keep\n");
  // Clear() drops the children and the meta node but leaves the node's own value and both
  // comments.
  root.Clear();
  EXPECT_EQ(root.Meta(), nullptr);
  EXPECT_EQ(root.Size(), 0);
  EXPECT_STREQ(root.StrValue(), "root");
  EXPECT_STREQ(root.PreComment(), "# keep\n");
  EXPECT_STREQ(root.PostComment(), "# again");
}

TEST(DataTree, CloneCopiesValuesAndShapeOnly) {
  Data root("root");
  BuildSample(&root);
  root.FirstChild()->SetPreComment("# c\n");
  root.FirstChild()->SetPostComment("# p");
  root.SetMeta(new Data("#?"));
  // The caller owns the returned tree and has to delete it.
  Data* clone = root.Clone();
  EXPECT_EQ(Dump(*clone), Dump(root));
  // The clone lacks the comments and the meta node yet compares equal, since equality looks at
  // neither.
  EXPECT_TRUE(*clone == root);
  EXPECT_STREQ(clone->StrValue(), "root");
  EXPECT_EQ(clone->Parent(), nullptr);
  EXPECT_EQ(clone->Meta(), nullptr);
  EXPECT_EQ(clone->FirstChild()->PreComment(), nullptr);
  EXPECT_EQ(clone->FirstChild()->PostComment(), nullptr);
  EXPECT_EQ(clone->FirstChild()->Line(), 0);
  // Independent of the original.
  clone->FirstChild()->SetValue("changed");
  EXPECT_STREQ(root.FirstChild()->StrValue(), "a");
  EXPECT_FALSE(*clone == root);
  delete clone;

  // A clone of an inner node stands alone.
  Data* y = root.Find("a.y");
  ASSERT_NE(y, nullptr);
  Data* yc = y->Clone();
  // y hangs below "a" in the sample; the parent link must not be carried over.
  EXPECT_EQ(yc->Parent(), nullptr);
  EXPECT_EQ(Dump(*yc), "z");
  delete yc;
}

TEST(DataTree, EqualityComparesValuesAndShape) {
  // A named builder for one tree shape; the name appears in the failure message.
  struct Shape {
    const char* name;
    void (*build)(Data*);
  };
  // a(b(c)) vs a(b,c) vs a(b),c ... all differ pairwise.
  const Shape shapes[] = {
      {"chain", [](Data* r) { Data* a = new Data("a"); Data* b = new Data("b"); b->Add(new Data("c")); a->Add(b); r->Add(a); }},
      {"list", [](Data* r) { Data* a = new Data("a"); a->Add(new Data("b")); a->Add(new Data("c")); r->Add(a); }},
      {"split", [](Data* r) { Data* a = new Data("a"); a->Add(new Data("b")); r->Add(a); r->Add(new Data("c")); }},
      {"fewer", [](Data* r) { Data* a = new Data("a"); a->Add(new Data("b")); r->Add(a); }},
      {"value", [](Data* r) { Data* a = new Data("a"); a->Add(new Data("B")); r->Add(a); }},
      {"empty", [](Data*) {}},
      {"deeper", [](Data* r) { Data* a = new Data("a"); Data* b = new Data("b"); Data* c = new Data("c"); c->Add(new Data("d")); b->Add(c); a->Add(b); r->Add(a); }},
  };
  // The seven shapes are compared in all 49 ordered pairs. Both trees are built anew for each
  // pair, so even a shape paired with itself compares separate nodes. The addresses of x and y
  // match only on that diagonal, which gives the expected result.
  for (const Shape& x : shapes) {
    for (const Shape& y : shapes) {
      Data rx("r"), ry("r");
      x.build(&rx);
      y.build(&ry);
      EXPECT_EQ(rx == ry, &x == &y) << x.name << " vs " << y.name;
      EXPECT_EQ(rx != ry, &x != &y) << x.name << " vs " << y.name;
    }
  }
  // Root values count; comments, meta nodes and lines do not.
  Data p("p"), q("q");
  EXPECT_FALSE(p == q);
  Data r1("r"), r2("r");
  BuildSample(&r1);
  BuildSample(&r2);
  r2.FirstChild()->SetPreComment("# x\n");
  r2.SetMeta(new Data("#?"));
  EXPECT_TRUE(r1 == r2);
  // A subtree compared with an equal subtree elsewhere.
  EXPECT_TRUE(*r1.FirstChild() == *r2.FirstChild());
  // Both nodes have the value "a", but their children differ: (x, y(z)) against (w).
  EXPECT_FALSE(*r1.FirstChild() == *r2.ChildAt(2));
}

TEST(DataTree, NodesAndTextsComeFromTheLibraryAllocator) {
  // The count is taken before the inner scope opens, so that it can be compared once the root is
  // destroyed.
  const int blocks_before = CryMemoryGetNumAllocated();
  {
    Data root("root");
    // Each round adds at least five blocks: two nodes, their two value texts and one comment. That
    // makes 2500 for 500 rounds, and the root may add more.
    for (int i = 0; i < 500; ++i) {
      Data* n = new Data("key");
      n->SetPreComment("# comment\n");
      n->Add(new Data("value"));
      root.Add(n);
    }
    // Every node and every text is a block of the library's allocator.
    EXPECT_GE(CryMemoryGetNumAllocated() - blocks_before, 500 * 5);
    // Cloning and deleting inside the scope brings the clone's blocks into the final balance as
    // well.
    Data* clone = root.Clone();
    delete clone;
  }
  EXPECT_EQ(CryMemoryGetNumAllocated(), blocks_before);
}

TEST(DataTree, ReadAndClonedNodesChangeTheirValuesSafely) {
  const int blocks_before = CryMemoryGetNumAllocated();
  {
    Data root("root");
    const char text[] = "alpha beta\ngamma (delta, epsilon)\n";
    // The length leaves out the terminating zero of the array. The text loads as alpha(beta),
    // gamma(delta, epsilon).
    ASSERT_TRUE(root.Load(text, static_cast<int>(sizeof(text) - 1)));
    Data* clone = root.Clone();
    // Both trees get the same edits, so they must be equal again afterwards; a text shared between
    // them would show up here or in the block count.
    for (Data* tree : {&root, clone}) {
      Data* beta = tree->Find("alpha.beta");
      ASSERT_NE(beta, nullptr);
      beta->SetValue("a much longer value than the one read from the text");
      // The new text again lies inside the old one; skipping two characters drops the leading "a
      // ".
      beta->SetValue(beta->StrValue() + 2);
      tree->Find("gamma")->SetValue(7);
      // The key's value is now "7", so a path through "gamma" finds nothing and the default
      // returns, while its children are still reached through "7".
      EXPECT_EQ(tree->IntAttribute("gamma.[1]", -1), -1);
      EXPECT_STREQ(tree->Find("7.epsilon")->StrValue(), "epsilon");
    }
    EXPECT_STREQ(root.Find("alpha")->FirstChild()->StrValue(), "much longer value than the one read from the text");
    EXPECT_TRUE(*clone == root);
    delete clone;
  }
  EXPECT_EQ(CryMemoryGetNumAllocated(), blocks_before);
}

// Deep trees: a document from outside may chain any number of nodes on one line. Every walk over a
// subtree must get through without recursion.
TEST(DataTree, DeepTreesAreWalkedWithoutRecursion) {
  const int kDepth = 300000;
  Data* root = new Data("root");
  // BuildChain returns the last node of the chain, which lets the test attach a leaf and a meta
  // node at the very bottom.
  Data* deepest = BuildChain(root, kDepth);
  deepest->Add(new Data("leaf"));
  deepest->SetMeta(new Data("#?"));

  Data* clone = root->Clone();
  EXPECT_TRUE(*clone == *root);
  Data* leaf = clone;
  int depth = 0;
  // The walk follows first children from the clone's root: 300000 chain nodes and then the leaf,
  // so 300001 steps.
  while (leaf->FirstChild() != nullptr) {
    leaf = leaf->FirstChild();
    ++depth;
  }
  EXPECT_EQ(depth, kDepth + 1);
  EXPECT_STREQ(leaf->StrValue(), "leaf");
  // The trees now differ only in their last node, so the comparison has to go all the way down to
  // notice.
  leaf->SetValue("different");
  EXPECT_FALSE(*clone == *root);

  // Path of the deepest node is bounded by the buffer.
  char path[64];
  deepest->Path(path, sizeof(path));
  // The full path is far longer than the buffer, so it is cut to 63 characters plus the
  // terminator.
  EXPECT_EQ(strlen(path), sizeof(path) - 1);

  // Clearing and destroying are tested separately: the clone loses its chain here, and the
  // original loses its own in the destructor.
  clone->Clear();
  EXPECT_EQ(clone->Size(), 0);
  delete clone;
  delete root;  // the destructor walks the whole chain

  // A wide and deep mixture, with meta nodes on inner nodes.
  Data mixed("mixed");
  Data* at = &mixed;
  // Each of the 20000 levels adds three leaves and one node to go on from, 80000 nodes in all. The
  // deep branch is the last child, so a walk must pass the leaves before it descends.
  for (int i = 0; i < 20000; ++i) {
    for (int j = 0; j < 3; ++j) at->Add(new Data("side"));
    Data* next = new Data("down");
    // This holds for 200 of the levels. Their meta nodes carry chains of their own, which the
    // destructor of mixed has to free along with the children.
    if (i % 100 == 0) {
      Data* meta = new Data("#?");
      BuildChain(meta, 50);
      next->SetMeta(meta);
    }
    at->Add(next);
    at = next;
  }
  Data* copy = mixed.Clone();
  // The copy has no meta nodes, and the comparison ignores those in mixed.
  EXPECT_TRUE(*copy == mixed);
  delete copy;
}

}  // namespace
