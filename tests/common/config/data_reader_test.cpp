// Reading the configuration text format: structure, quoting, "\" values, comments, the meta line,
// line numbers, every diagnostic with the nodes read before it, files, and hostile nesting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/config/data.h"
#include "support/log_recorder.h"
#include "support/test_files.h"
#include "tree_dump.h"

namespace {

// Loads short configuration texts into a Data tree and compares what the reader built with the
// expected result: the shape as printed by Dump, line numbers, comments, the meta node and logged
// messages. LoadString hands over pointer and length, so NUL bytes inside a text reach the reader.
// Table tests use a fresh root for each row, and a LogRecorder is set up ahead of the load whose
// messages it checks. DataFileTest goes through files in a temporary directory instead. The
// closing test builds pseudo-random texts and sends the accepted ones through SaveToBuffer and
// back.
bool LoadString(Data* root, const std::string& text) {
  return root->Load(text.data(), static_cast<int>(text.size()));
}

const char kBuiltInExample[] =
    "preference\n"
    "    bandwidth\n"
    "        share_ratio     2.0\n"
    "        max_conn        20\n"
    "download_method -1\n"
    "# a comment line\n"
    "use_64binaries true\n";

TEST(DataReader, BuiltInExample) {
  Data root("root");
  ASSERT_TRUE(LoadString(&root, kBuiltInExample));
  EXPECT_EQ(Dump(root),
            "preference(bandwidth(share_ratio(2.0),max_conn(20))),download_method(-1),use_64binaries(true)");
  // The block belongs to the entry after it, not to download_method before it, and keeps its line
  // end.
  EXPECT_STREQ(root.Find("use_64binaries")->PreComment(), "# a comment line\n");
  EXPECT_EQ(root.PreComment(), nullptr);
  // The number comes from the node below the one the path names: share_ratio has the child "2.0".
  EXPECT_FLOAT_EQ(root.FloatAttribute("preference.bandwidth.share_ratio", 0.f), 2.0f);
  EXPECT_EQ(root.IntAttribute("preference.bandwidth.max_conn", 0), 20);
  EXPECT_EQ(root.IntAttribute("download_method", 0), -1);
  EXPECT_TRUE(root.BoolAttribute("use_64binaries", false));
  EXPECT_STREQ(root.StrValue(), "root");  // Load leaves the node's own value
  EXPECT_EQ(root.Find("preference.bandwidth.max_conn")->Line(), 4);
  // A value is an ordinary child node, so a path can name it as its last part, and it carries the
  // line it was read from.
  EXPECT_EQ(root.Find("preference.bandwidth.max_conn.20")->Line(), 4);
  EXPECT_EQ(root.Find("use_64binaries")->Line(), 7);
}

// In the shape, children stand in parentheses and siblings are split by commas: "a b, c d" reads
// as two entries with one child each, written a(b),c(d).
struct ShapeCase {
  const char* name;
  std::string text;
  const char* shape;
};

// A token goes under the token before it, and a comma steps back to the level where the list
// began. After a group the chain goes on from the group's last item, so "a (b, c) d" puts d under
// c. A deeper line goes under the first item of the line above, so "a b" followed by an indented c
// gives a(b,c). Only the order of indents counts: after lines at 0, 2 and 6, a line at 4 is deeper
// than 2 and becomes a second child of that node.
TEST(DataReader, LinesChainsListsAndGroups) {
  const ShapeCase cases[] = {
      {"chain", "a b c", "a(b(c))"},
      {"group then chain", "a (b, c) d", "a(b,c(d))"},
      {"empty items", "a,,b", "a,b"},
      {"comma pairs", "a b, c d", "a(b),c(d)"},
      {"chain in a group", "a (b c, d)", "a(b(c),d)"},
      {"nested groups", "a (b (c, e), d)", "a(b(c,e),d)"},
      {"empty group", "a ()", "a"},
      {"group first", "(a, b) c", "a,b(c)"},
      {"group over lines", "a (b,\n   c)\nd", "a(b,c),d"},
      {"group over lines with blank line", "a (b,\n\n c\n )\nd", "a(b,c),d"},
      {"last line without line end", "a\nb", "a,b"},
      {"semicolon is ordinary", "manual_cache 0;", "manual_cache(0;)"},
      {"special bytes in bare tokens", "k#x q\"'=;", "k#x(q\"'=;)"},
      {"blank lines", "\n\n  \na\n\n", "a"},
      {"children", "a\n    b\n    c\nd", "a(b,c),d"},
      {"deeper and back", "a\n    b\n        c\n    d\ne", "a(b(c),d),e"},
      {"uneven indentation", "a\n  b\n  c\n d", "a(b,c,d)"},
      {"dedent to a middle level", "a\n  b\n      c\n    d", "a(b(c,d))"},
      {"children of the first item", "a b\n    c", "a(b,c)"},
      {"children of a group line", "(a, b)\n    c", "a(c),b"},
      {"CR LF and lone CR", "a\r\n    b\r    c\n\rd", "a(b,c),d"},
      {"high bytes", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9(\xE2\x82\xAC)"},
      {"DEL is a token byte", "a\x7F" "b", "a\x7F" "b"},
      {"only blanks", "   ", ""},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Data root("root");
    EXPECT_TRUE(LoadString(&root, c.text));
    EXPECT_EQ(Dump(root), c.shape);
  }
}

TEST(DataReader, LineNumbers) {
  Data root("root");
  ASSERT_TRUE(LoadString(&root, "a\r\n\r\nb (c,\r\n  d)\r\"e\nf\"\n  g\n"));
  EXPECT_EQ(Dump(root), "a,b(c,d),e\nf(g)");
  EXPECT_EQ(root.Find("a")->Line(), 1);
  EXPECT_EQ(root.Find("b")->Line(), 3);
  EXPECT_EQ(root.Find("b.c")->Line(), 3);
  EXPECT_EQ(root.Find("b.d")->Line(), 4);
  // The third top-level node is taken by its zero-based index, because its value contains a line
  // break.
  Data* e = root.ChildAt(2);
  EXPECT_EQ(e->Line(), 5);  // where the quoted token began
  EXPECT_EQ(e->FirstChild()->Line(), 7);
}

struct ValueCase {
  const char* name;
  std::string text;
  std::string value;  // value of the first top-level node's first child
};

// Inside quotes a backslash is dropped before the quote that would end the token and before
// another backslash. Before other characters, such as the n in one row, it stays in the value. CR
// LF, LF and lone CR all become one LF. A quote in the middle of a bare token is an ordinary byte,
// so ab"cd" keeps both.
TEST(DataReader, QuotedTokens) {
  // The control byte row passes its length of 8, since a string built from the bare literal would
  // stop at the NUL. The value read back has just two bytes, because StrValue is a C string and
  // ends at that NUL.
  const ValueCase cases[] = {
      {"double quotes", "k \"a b\"", "a b"},
      {"apostrophes", "k 'a b'", "a b"},
      {"empty", "k \"\"", ""},
      {"empty apostrophes", "k ''", ""},
      {"escaped quote", "k \"a\\\"b\"", "a\"b"},
      {"escaped apostrophe", "k 'it\\'s'", "it's"},
      {"escaped backslash", "k \"a\\\\b\"", "a\\b"},
      {"other backslash stays", "k \"a\\nb\"", "a\\nb"},
      {"backslash before the end", "k \"C:\\\\dir\\\\\"", "C:\\dir\\"},
      {"the other quote is ordinary", "k \"it's\"", "it's"},
      {"line break inside", "k \"a\r\nb\nc\rd\"", "a\nb\nc\nd"},
      {"tab inside", "k \"a\tb\"", "a\tb"},
      {"control bytes inside", std::string("k \"a\x01\0b\"", 8), std::string("a\x01", 2)},
      {"special bytes inside", "k \"(a, b) # c\"", "(a, b) # c"},
      {"token touching the quote", "k ab\"cd\"", "ab\"cd\""},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    Data root("root");
    EXPECT_TRUE(LoadString(&root, c.text));
    // These stop the test instead of following a null pointer when a row produces no value node.
    ASSERT_NE(root.FirstChild(), nullptr);
    ASSERT_NE(root.FirstChild()->FirstChild(), nullptr);
    EXPECT_EQ(std::string(root.FirstChild()->FirstChild()->StrValue()), c.value);
  }
}

// The first text line sets the margin, and later lines lose at most that many blanks. With lines
// at 6, 4 and 8 the margin stays 6: the second line loses all 4 of its blanks and the third keeps
// 2. Blank lines belong to the value, even trailing ones, and it ends at the next line that is not
// deeper than the key.
TEST(DataReader, MultiLineValues) {
  const ValueCase cases[] = {
      {"indented 8 and 12 under 4", "top\n    key \\\n        first\n            second\n", "first\n    second\n"},
      {"less indented than the first line", "key \\\n      one\n    two\n        three\n", "one\ntwo\n  three\n"},
      {"empty lines inside and after", "key \\\n  one\n\n  two\n\n\nnext\n", "one\n\ntwo\n\n\n"},
      {"blank-only line counts as empty", "key \\\n  one\n     \n  two\n", "one\n\ntwo\n"},
      {"blanks after the backslash", "key \\   \n  one\n", "one\n"},
      {"special bytes kept", "key \\\n  a (b, c) # d \"e\"\n", "a (b, c) # d \"e\"\n"},
      {"CR LF lines", "key \\\r\n  one\r\n  two\r\n", "one\ntwo\n"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    Data root("root");
    EXPECT_TRUE(LoadString(&root, c.text));
    // Only the first row nests its key below another entry, hence the second lookup.
    Data* key = root.Find("key");
    if (key == nullptr) key = root.Find("top.key");
    ASSERT_NE(key, nullptr);
    ASSERT_NE(key->FirstChild(), nullptr);
    EXPECT_EQ(std::string(key->FirstChild()->StrValue()), c.value);
  }

  // Reading resumes on the line after the value, with the right line numbers.
  Data root("root");
  ASSERT_TRUE(LoadString(&root, "key \\\n\n    one\n    two\n\nnext 1\n    child\n"));
  EXPECT_EQ(Dump(root), "key(\none\ntwo\n\n),next(1,child)");
  EXPECT_EQ(root.Find("key")->FirstChild()->Line(), 3);  // the first line deeper than the key
  EXPECT_EQ(root.Find("next")->Line(), 6);
  EXPECT_EQ(root.Find("next.child")->Line(), 7);

  // Nothing deeper: no node, and the following lines read normally.
  Data flat("root");
  ASSERT_TRUE(LoadString(&flat, "key \\\n\nnext\n"));
  EXPECT_EQ(Dump(flat), "key,next");
  EXPECT_EQ(flat.Find("next")->Line(), 3);
}

// Where a comment ends up depends on what follows it. A block before the first entry goes to the
// root, a later block to the next entry, a comment behind tokens to the last token on that line,
// and a block with no entry after it becomes the root's PostComment. Blanks in front of the '#'
// are dropped.
TEST(DataReader, Comments) {
  {
    SCOPED_TRACE("only comments");
    Data root("root");
    ASSERT_TRUE(LoadString(&root, "# one\n  # two\n"));
    // With no entry to come before, the two lines count as trailing text, which is why PreComment
    // is null and PostComment holds them.
    EXPECT_EQ(root.Size(), 0);
    EXPECT_EQ(root.PreComment(), nullptr);
    EXPECT_STREQ(root.PostComment(), "# one\n# two\n");
  }
  {
    SCOPED_TRACE("blocks before entries");
    Data root("root");
    ASSERT_TRUE(LoadString(&root,
                           "# head 1\n# head 2\nfirst 1\n# about second\nsecond\n    # about child\n"
                           "    child x # behind x\n# tail\n"));
    // The head block describes the document, so the root takes it and the node "first" gets none.
    EXPECT_STREQ(root.PreComment(), "# head 1\n# head 2\n");
    EXPECT_EQ(root.Find("first")->PreComment(), nullptr);
    EXPECT_STREQ(root.Find("second")->PreComment(), "# about second\n");
    EXPECT_STREQ(root.Find("second.child")->PreComment(), "# about child\n");
    // The comment goes to x, the deepest token of the line, and is stored without a line end,
    // unlike a block.
    EXPECT_STREQ(root.Find("second.child.x")->PostComment(), "# behind x");
    EXPECT_EQ(root.Find("second.child")->PostComment(), nullptr);
    EXPECT_STREQ(root.PostComment(), "# tail\n");
  }
  {
    SCOPED_TRACE("a later comment on the line replaces an earlier one");
    Data root("root");
    ASSERT_TRUE(LoadString(&root, "a # one\n"));
    EXPECT_STREQ(root.Find("a")->PostComment(), "# one");
    // A comment closes the line: the rest is part of it.
    ASSERT_TRUE(LoadString(&root, "a #one, b # two\n"));
    EXPECT_EQ(Dump(root), "a");
    EXPECT_STREQ(root.Find("a")->PostComment(), "#one, b # two");
  }
  {
    SCOPED_TRACE("hash inside a token");
    Data root("root");
    // A '#' opens a comment only where a token could begin. "#ff0000" follows a blank, so color is
    // left without a value, while a#b stays one token.
    ASSERT_TRUE(LoadString(&root, "color #ff0000\nk a#b\n"));
    EXPECT_EQ(Dump(root), "color,k(a#b)");
    EXPECT_STREQ(root.Find("color")->PostComment(), "#ff0000");
  }
}

// Odd bytes in a comment line: stored comments are C texts, and a comment block must still end in its
// line end, or the writer would run the next entry into the comment and the entry would be lost on
// the next read.
TEST(DataReader, CommentWithANulByteKeepsItsLineEnd) {
  // Explicit lengths keep the bytes after the NUL in the texts; the first is 22 bytes, line ends
  // included.
  const std::string texts[] = {
      std::string("# head\0hidden\nfirst 1\n", 22),
      std::string("first 1\n# about\0 second\nsecond 2\n", 33),
      std::string("first 1\n    # about\0child\n    child x\n", 38),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Data root("root");
    ASSERT_TRUE(LoadString(&root, text));
    const std::string shape = Dump(root);
    std::vector<char> buf(4096);
    ASSERT_TRUE(root.SaveToBuffer(buf.data(), static_cast<int>(buf.size())));
    Data back("root");
    // The saved text is passed as a C string, so its length comes from the terminator SaveToBuffer
    // wrote and the unused rest of the buffer is not read.
    ASSERT_TRUE(LoadString(&back, buf.data())) << buf.data();
    EXPECT_EQ(Dump(back), shape) << buf.data();
    EXPECT_TRUE(back == root) << buf.data();
  }
  Data root("root");
  ASSERT_TRUE(LoadString(&root, texts[1]));
  // The bytes from the NUL up to the line end are lost, yet the block still closes with its line
  // end.
  EXPECT_STREQ(root.Find("second")->PreComment(), "# about\n");
}

TEST(DataReader, MetaLine) {
  Data root("root");
  ASSERT_TRUE(LoadString(&root, "# about meta\n#? a b\nx 1\n"));
  ASSERT_NE(root.Meta(), nullptr);
  EXPECT_STREQ(root.Meta()->StrValue(), "#?");
  // The meta node hangs beside the children, with "#?" as its own value and the rest of its line
  // as a subtree, so Dump of the root does not show it.
  EXPECT_EQ(Dump(*root.Meta()), "a(b)");
  EXPECT_STREQ(root.Meta()->PreComment(), "# about meta\n");
  EXPECT_EQ(root.Meta()->Line(), 2);
  EXPECT_EQ(Dump(root), "x(1)");
  // The comment opening the text went to the meta node because that came first; the root does not
  // receive a second copy.
  EXPECT_EQ(root.PreComment(), nullptr);

  // A later meta line replaces the first one; a list on the meta line stays under it.
  ASSERT_TRUE(LoadString(&root, "#? a\n#? b, c\nx\n"));
  EXPECT_EQ(Dump(*root.Meta()), "b,c");
  EXPECT_EQ(Dump(root), "x");
  // Loading again drops the old meta node with the old children.
  ASSERT_TRUE(LoadString(&root, "y\n"));
  EXPECT_EQ(root.Meta(), nullptr);
  EXPECT_EQ(Dump(root), "y");
}

TEST(DataReader, ByteOrderMarkAndLengths) {
  Data root("root");
  // The literal is split because a hex escape takes in as many hex digits as follow, and the
  // letter a would otherwise become part of the last byte.
  ASSERT_TRUE(LoadString(&root, "\xEF\xBB\xBF" "a 1\n"));
  EXPECT_EQ(Dump(root), "a(1)");
  // Only a whole mark at the start is skipped.
  ASSERT_TRUE(LoadString(&root, "\xEF\xBB"));
  EXPECT_EQ(Dump(root), "\xEF\xBB");
  ASSERT_TRUE(LoadString(&root, "a \xEF\xBB\xBF"));
  EXPECT_EQ(Dump(root), "a(\xEF\xBB\xBF)");
  // A mark alone empties the tree.
  ASSERT_TRUE(LoadString(&root, "\xEF\xBB\xBF"));
  EXPECT_EQ(Dump(root), "");

  // A length below 1 changes nothing; the length bounds the text (no terminator needed).
  ASSERT_TRUE(LoadString(&root, "keep"));
  // These calls return true: having nothing to read is not an error, and the earlier tree stays. A
  // null text is treated alike even with a positive length.
  EXPECT_TRUE(root.Load("other", 0));
  EXPECT_TRUE(root.Load("other", -5));
  EXPECT_TRUE(root.Load(nullptr, 10));
  EXPECT_EQ(Dump(root), "keep");
  char unterminated[3] = {'a', ' ', 'b'};
  EXPECT_TRUE(root.Load(unterminated, 3));
  EXPECT_EQ(Dump(root), "a(b)");
  EXPECT_TRUE(root.Load("xyz", 2));
  EXPECT_EQ(Dump(root), "xy");
}

// The text is a std::string because one row contains a NUL byte.
struct DiagnosticCase {
  const char* name;
  std::string text;
  std::string message;
  const char* kept;  // the tree after the failed load
  int last_line;     // line of the last node read before the diagnostic
};

// Finds the highest line number in the tree with a stack of its own, so depth costs heap and not
// call stack. Taking the maximum makes the visiting order unimportant. The walk follows children
// and siblings only, so a meta node is not counted.
int LastLine(const Data& root) {
  int last = 0;
  std::vector<const Data*> stack = {&root};
  while (!stack.empty()) {
    const Data* n = stack.back();
    stack.pop_back();
    if (n->Line() > last) last = n->Line();
    for (const Data* c = n->FirstChild(); c != nullptr; c = c->Next()) stack.push_back(c);
  }
  return last;
}

TEST(DataReader, EachDiagnosticStopsTheReadingAndKeepsEarlierNodes) {
  const DiagnosticCase cases[] = {
      {"tab between key and value", "first 1\nkey\tvalue\nlater\n", "Data stream contains tabs.", "first(1),key", 2},
      {"tab in the indentation", "first\n\tkey\n", "Data stream contains tabs.", "first", 1},
      {"tab after blanks", "first\n  \tkey\n", "Data stream contains tabs.", "first", 1},
      {"tab in a comment", "first\n# a\tb\nlater\n", "Data stream contains tabs.", "first", 1},
      {"tab after a closing quote", "first\nk \"v\"\tx\n", "Data stream contains tabs.", "first,k(v)", 2},
      {"tab in a \\ value", "first\nk \\\n  a\tb\n", "Data stream contains tabs.", "first,k", 2},
      {"missing end quote", "first\nk \"abc\nlater\n", "missing end quote", "first,k", 2},
      {"missing end apostrophe", "first\nk 'abc\\'", "missing end quote", "first,k", 2},
      {"missing )", "first\nk (a,\n b\n", "Syntax error.  Expecting ')' opened on line 2", "first,k(a,b)", 3},
      {"missing ) of a nested group", "first\nk (a (b\n", "Syntax error.  Expecting ')' opened on line 2",
       "first,k(a(b))", 2},
      {"missing ) opened further up", "first\nx\nk (a,\n\n\n b", "Syntax error.  Expecting ')' opened on line 3",
       "first,x,k(a,b)", 6},
      {"stray )", "first\nk a)\nlater\n", "Syntax error.  Expecting newline, got ')'", "first,k(a)", 2},
      {"text after \\", "first\nk \\ x\n  y\n", "Syntax error.  Expecting newline, got 'x'", "first,k", 2},
      {"\\ at the very end", "first\nk \\", "Syntax error.  Expecting newline, got '\xFF'", "first,k", 2},
      {"\\ value without a final line end", "first\nk \\\n  y", "Syntax error.  Expecting newline, got '\xFF'",
       "first,k", 2},
      {"meta below the top level", "first\n    #? a\nlater\n", "meta data can only exist at the top level",
       "first", 1},
      {"illegal character", "first\nk \x01 x\n", "illegal character in file", "first,k", 2},
      {"illegal character at a line start", "first\n\x1b\n", "illegal character in file", "first", 1},
      {"NUL byte", std::string("first\nk\0\n", 9), "illegal character in file", "first,k", 2},
  };
  for (const DiagnosticCase& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::LogRecorder log;
    Data root("root");
    EXPECT_FALSE(LoadString(&root, c.text));
    std::vector<std::string> warnings = log.Warnings();
    // The size is asserted because the next check indexes the first warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], c.message);
    for (const cvtest::LogRecorder::Entry& e : log.entries) {
      // The illegal character rows also record plain log entries, which carry no module or
      // severity to compare here.
      if (e.kind != cvtest::LogRecorder::kWarning) continue;
      EXPECT_EQ(e.module, VALIDATOR_MODULE_SYSTEM);
      EXPECT_EQ(e.severity, VALIDATOR_WARNING);
    }
    EXPECT_EQ(Dump(root), c.kept);
    EXPECT_EQ(LastLine(root), c.last_line);
    ASSERT_NE(root.FirstChild(), nullptr);
    EXPECT_EQ(root.FirstChild()->Line(), 1);
  }
}

// One byte of the buffer is kept back, so the longest token has CV_DATA_TOKEN_BUFFER - 1 bytes. A
// "\" value also stores its line end: fits.substr(1) plus LF reaches exactly that limit, while the
// whole of fits plus LF is one byte over.
TEST(DataReader, TokenBufferLimit) {
  const std::string fits(CV_DATA_TOKEN_BUFFER - 1, 'x');
  const std::string too_long(CV_DATA_TOKEN_BUFFER, 'x');
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"bare fits", "k " + fits + "\n", true},
      {"bare too long", "k " + too_long + "\nlater\n", false},
      {"quoted fits", "k \"" + fits + "\"\n", true},
      {"quoted too long", "k \"" + too_long + "\"\n", false},
      {"\\ value fits", "k \\\n  " + fits.substr(1) + "\n", true},
      {"\\ value too long", "k \\\n  " + fits + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::LogRecorder log;
    Data root("root");
    EXPECT_EQ(LoadString(&root, c.text), c.ok);
    if (c.ok) {
      EXPECT_TRUE(log.Warnings().empty());
      // This length holds for the "\" row too, since the stored LF makes up for the character
      // removed from the text.
      EXPECT_EQ(strlen(root.FirstChild()->FirstChild()->StrValue()), fits.size());
    } else {
      EXPECT_EQ(log.Warnings(), std::vector<std::string>{"lexer token too large"});
      EXPECT_EQ(Dump(root), "k");  // the cut token makes no node
    }
  }
}

TEST(DataReader, IllegalCharacterLogsTheAncestors) {
  cvtest::LogRecorder log;
  // A root name of its own shows that the walk over the parents reaches the root and prints its
  // value.
  Data root("rootname");
  const std::string text = "a\n    b c \x02 rest";
  EXPECT_FALSE(LoadString(&root, text));
  EXPECT_EQ(Dump(root), "a(b(c))");
  std::vector<std::string> logged;
  // The ancestor lines are plain log entries, starting at the deepest current node c and going up.
  // The diagnostic itself is a warning and is checked separately below.
  for (const cvtest::LogRecorder::Entry& e : log.entries) {
    if (e.kind == cvtest::LogRecorder::kLog) {
      EXPECT_EQ(e.level, K7LOG_ALWAYS);
      logged.push_back(e.text);
    }
  }
  // Bytes left after the illegal one: " rest" (5).
  const std::vector<std::string> expect = {
      "illegal character found reading from file : c count : 5 lookahead : 2",
      "(Parent) illegal character found reading from file : b count : 5 lookahead : 2",
      "(Parent) illegal character found reading from file : a count : 5 lookahead : 2",
      "(Parent) illegal character found reading from file : rootname count : 5 lookahead : 2",
  };
  EXPECT_EQ(logged, expect);
  EXPECT_EQ(log.Warnings(), std::vector<std::string>{"illegal character in file"});
}

TEST(DataReader, LevelOverflow) {
  // The level stack holds 127 levels below the root; a line read while the 127th is current is
  // refused, even the empty one after the last line end.
  auto nested = [](int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += std::string(static_cast<size_t>(i), ' ') + "n\n";
    return text;
  };
  {
    cvtest::LogRecorder log;
    Data root("root");
    EXPECT_TRUE(LoadString(&root, nested(126)));
    EXPECT_TRUE(log.entries.empty());
    std::string text = nested(127);
    // Without the final line end no further line is read while level 127 is current, so this text
    // loads. The same text with its line end fails a few lines below.
    text.pop_back();
    EXPECT_TRUE(LoadString(&root, text));
    EXPECT_TRUE(log.entries.empty());
    EXPECT_FALSE(LoadString(&root, nested(127)));
    // The recorder has been running since the first load, so a count of one also shows that the
    // accepted texts logged nothing.
    ASSERT_EQ(log.entries.size(), 1u);
  }
  {
    cvtest::LogRecorder log;
    Data root("root");
    EXPECT_FALSE(LoadString(&root, nested(128)));
    ASSERT_EQ(log.entries.size(), 1u);
    // Level overflow is a plain log entry, not a warning, so Warnings() alone would miss it.
    EXPECT_EQ(log.entries[0].kind, cvtest::LogRecorder::kLog);
    EXPECT_EQ(log.entries[0].level, K7LOG_ERROR);
    EXPECT_EQ(log.entries[0].text, "level overflow in line parsing!!");
    int depth = 0;
    for (const Data* n = root.FirstChild(); n != nullptr; n = n->FirstChild()) ++depth;
    // The 127 lines read before the refused one stay in the tree as a single chain.
    EXPECT_EQ(depth, 127);
  }
}

// A hostile manifest.g: nesting that a recursive reader would follow down the stack.
TEST(DataReader, HostileNestingIsReadWithoutRecursion) {
  const int kN = 100000;
  {
    SCOPED_TRACE("nested groups around one token");
    // Parentheses add no node by themselves, so 100,000 pairs around one token still give a single
    // node.
    std::string text = std::string(kN, '(') + "a" + std::string(kN, ')') + "\n";
    Data root("root");
    EXPECT_TRUE(LoadString(&root, text));
    EXPECT_EQ(Dump(root), "a");
  }
  {
    SCOPED_TRACE("nested groups making a chain");
    std::string text;
    for (int i = 0; i < kN; ++i) text += "n (";
    text += "leaf" + std::string(kN, ')');
    Data root("root");
    EXPECT_TRUE(LoadString(&root, text));
    int depth = 0;
    for (const Data* n = root.FirstChild(); n != nullptr; n = n->FirstChild()) ++depth;
    // There is one node for each "n" plus the leaf at the bottom, 100,001 in all.
    EXPECT_EQ(depth, kN + 1);
    // Copying, comparing and deleting must also cope with this depth. The caller owns the clone
    // and deletes it.
    Data* clone = root.Clone();
    EXPECT_TRUE(*clone == root);
    delete clone;
  }
  {
    SCOPED_TRACE("unclosed groups");
    cvtest::LogRecorder log;
    Data root("root");
    EXPECT_FALSE(LoadString(&root, "x\n" + std::string(kN, '(')));
    EXPECT_EQ(log.Warnings(), std::vector<std::string>{"Syntax error.  Expecting ')' opened on line 2"});
    EXPECT_EQ(Dump(root), "x");
  }
  {
    SCOPED_TRACE("a long chain on one line");
    std::string text;
    for (int i = 0; i < kN; ++i) text += "n ";
    Data root("root");
    EXPECT_TRUE(LoadString(&root, text));
    int depth = 0;
    for (const Data* n = root.FirstChild(); n != nullptr; n = n->FirstChild()) ++depth;
    EXPECT_EQ(depth, kN);
    char buf[128];
    EXPECT_FALSE(root.SaveToBuffer(buf, sizeof(buf)));  // far too long: cut, without a crash
    // The cut text is still terminated: 127 characters and the NUL fill the 128 bytes.
    EXPECT_EQ(strlen(buf), sizeof(buf) - 1);
  }
  {
    SCOPED_TRACE("nested meta lines");
    std::string text;
    for (int i = 0; i < kN; ++i) text += "#? m ";
    Data root("root");
    EXPECT_TRUE(LoadString(&root, text + "\nx\n"));
    ASSERT_NE(root.Meta(), nullptr);
    // A further "#?" on the same line starts a new meta node in place of the previous one, so
    // 100,000 of them leave one node with the single child m.
    EXPECT_EQ(Dump(*root.Meta()), "m");
    EXPECT_EQ(Dump(root), "x");
  }
  {
    SCOPED_TRACE("nested meta lines cut by an error");
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "#? m (";
    cvtest::LogRecorder log;
    Data root("root");
    EXPECT_FALSE(LoadString(&root, text));
    // The groups are still open when the text ends, and a meta node that was not completed is not
    // attached to the root.
    EXPECT_EQ(root.Meta(), nullptr);  // and nothing leaks (sanitizer build)
  }
  {
    SCOPED_TRACE("100,000 indented lines");
    std::string text;
    // The indent grows from 0 to 159 and then starts over, so the 127 levels run out within the
    // first 160 lines and the load stops there.
    for (int i = 0; i < kN; ++i) text += std::string(static_cast<size_t>(i % 160), ' ') + "n\n";
    cvtest::LogRecorder log;
    Data root("root");
    EXPECT_FALSE(LoadString(&root, text));
    ASSERT_FALSE(log.entries.empty());
    EXPECT_EQ(log.entries[0].text, "level overflow in line parsing!!");
  }
}

// Gives file tests a temporary directory and a way to put exact bytes into it. A failed assertion
// in SetUp keeps the test body from running without a directory.
class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  // Creates or overwrites a file below the temporary directory and returns its full path. A failed
  // open or a short write marks the test as failed but does not end it.
  std::string Write(const char* name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return path;
  }
  cvtest::TempDir tmp_;
  // Members are initialised in the order they are declared, so tmp_ must stay above this line; its
  // path is read here.
  std::string dir_ = tmp_.path();
};

TEST_F(DataFileTest, LoadFromFile) {
  // The std::string makes the + a concatenation, since two character pointers cannot be added. The
  // byte order mark is skipped in files as it is in memory.
  std::string good = Write("patch.g", std::string("\xEF\xBB\xBF") + kBuiltInExample);
  Data root("root");
  // Starts with the opposite of the expected result, so the check below shows that a successful
  // load clears it.
  bool not_found = true;
  char error[256] = "untouched";
  EXPECT_TRUE(root.LoadFromFile(good.c_str(), &not_found, error, sizeof(error)));
  EXPECT_FALSE(not_found);
  EXPECT_STREQ(root.StrValue(), good.c_str());  // the value becomes the path
  EXPECT_EQ(root.IntAttribute("preference.bandwidth.max_conn", 0), 20);
  // Reloading the file the node names.
  EXPECT_TRUE(root.LoadFromFile(root.StrValue()));
  EXPECT_STREQ(root.StrValue(), good.c_str());
  EXPECT_EQ(root.IntAttribute("preference.bandwidth.max_conn", 0), 20);

  // Missing: the tree stays as it was.
  std::string missing = dir_ + "/missing.g";
  EXPECT_FALSE(root.LoadFromFile(missing.c_str(), &not_found, error, sizeof(error)));
  EXPECT_TRUE(not_found);
  EXPECT_NE(std::string(error).find(missing), std::string::npos) << error;
  // Only the children survive a failed open; the node's value already names the missing file.
  EXPECT_STREQ(root.StrValue(), missing.c_str());
  EXPECT_EQ(root.IntAttribute("preference.bandwidth.max_conn", 0), 20);

  // Empty.
  std::string empty = Write("empty.g", "");
  // The missing file left this true, so it is reset to show that the empty file sets it as well.
  not_found = false;
  EXPECT_FALSE(root.LoadFromFile(empty.c_str(), &not_found, error, sizeof(error)));
  EXPECT_TRUE(not_found);
  EXPECT_EQ(std::string(error), "empty file " + empty);
  EXPECT_EQ(root.IntAttribute("preference.bandwidth.max_conn", 0), 20);

  // Defaults for the optional arguments; a file with an error.
  std::string bad = Write("bad.g", "a 1\nb\t2\n");
  cvtest::LogRecorder log;
  EXPECT_FALSE(root.LoadFromFile(bad.c_str()));
  // Unlike a missing or empty file, one that fails while being parsed has already replaced the old
  // tree, and the nodes before the tab remain.
  EXPECT_EQ(Dump(root), "a(1),b");
  EXPECT_EQ(log.Warnings(), std::vector<std::string>{"Data stream contains tabs."});
}

// Repeats the deep chain through the file path, with 100,000 groups around x, then copies and
// compares it. Clear runs on the deep copy before it is deleted, while the original is torn down
// by its destructor.
TEST_F(DataFileTest, HundredThousandNestedGroupsInAFile) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "g (";
  text += "x" + std::string(100000, ')') + "\n";
  std::string path = Write("manifest.g", text);
  Data root("root");
  EXPECT_TRUE(root.LoadFromFile(path.c_str()));
  Data* clone = root.Clone();
  EXPECT_TRUE(*clone == root);
  clone->Clear();
  delete clone;
}

}  // namespace

namespace {

// Counts levels below the root, which is 0 itself, so the text "a b" has depth 2. It keeps its own
// stack because a recursive walk would use call stack for each level.
int Depth(const Data& root) {
  int deepest = 0;
  std::vector<std::pair<const Data*, int>> stack = {{&root, 0}};
  while (!stack.empty()) {
    // The pair is copied out, since pop_back destroys the element and a later push_back may move
    // the storage.
    auto [n, d] = stack.back();
    stack.pop_back();
    if (d > deepest) deepest = d;
    for (const Data* c = n->FirstChild(); c != nullptr; c = c->Next()) stack.push_back({c, d + 1});
  }
  return deepest;
}

// Random texts made of the format's own pieces: the reader never crashes or leaks (sanitizer build),
// and whatever it reads without a diagnostic is written and read back as the same tree.
TEST(DataReader, RandomTextsReadSafelyAndRoundTrip) {
  const char* pieces[] = {"a", "b2", "key", " ", "  ", "    ", "\n", "\r\n", "\r", "(", ")", ",", "# c",
                          "#?", "\"", "'", "\\", "\"q x\"", "'it\\'s'", "\\\n", "\t", "\x01", "\xC3\xA9",
                          "\xFF", "=", ";", "[", "}"};
  const int kPieces = sizeof(pieces) / sizeof(pieces[0]);
  unsigned seed = 2024;
  // A linear congruential generator with a fixed seed, so each run sees the same texts. Unsigned
  // overflow wraps by definition, and the result is taken from the upper bits because the low bits
  // of such a generator repeat quickly.
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  int clean = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    // Between 1 and 60 pieces are joined, often into broken texts.
    int n = 1 + static_cast<int>(next() % 60);
    for (int i = 0; i < n; ++i) text += pieces[next() % kPieces];
    cvtest::LogRecorder log;
    Data root("root");
    bool ok = LoadString(&root, text);
    // Success and silence must agree. Entries are checked besides warnings because level overflow
    // is logged without a warning.
    EXPECT_EQ(ok, log.Warnings().empty() && log.entries.empty()) << text;
    // Only accepted texts without a meta node go on to the round trip, and the depth limit of 100
    // stays below the 127 levels the reader can stack.
    if (!ok || root.Meta() != nullptr || Depth(root) > 100) continue;
    ++clean;
    std::vector<char> buf(1 << 16);
    ASSERT_TRUE(root.SaveToBuffer(buf.data(), static_cast<int>(buf.size())));
    Data back("root");
    ASSERT_TRUE(LoadString(&back, buf.data())) << text << "\n---\n" << buf.data();
    EXPECT_TRUE(back == root) << text << "\n---\n" << buf.data();
  }
  // Guards against an empty pass: if nearly all 6000 texts were rejected, the round trip above
  // would hardly have run.
  EXPECT_GT(clean, 100);
}

}  // namespace
