// Writing the configuration text format: layout, the compact form and its length boundary, value
// quoting, comments, the meta node, the ignore-save table, buffers that are too small, files that
// cannot be written, and round trips over a corpus and over generated trees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/config/data.h"
#include "support/log_recorder.h"
#include "support/test_files.h"
#include "tree_dump.h"

namespace {

bool LoadString(Data* root, const std::string& text) {
  return root->Load(text.data(), static_cast<int>(text.size()));
}

// The whole document as SaveToBuffer writes it.
std::string Saved(const Data& root) {
  std::vector<char> buf(1 << 16);
  EXPECT_TRUE(root.SaveToBuffer(buf.data(), static_cast<int>(buf.size())));
  return std::string(buf.data());
}

std::string Crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  return out;
}

TEST(DataWriter, LayoutOfTheBuiltInConfiguration) {
  Data root("root");
  ASSERT_TRUE(LoadString(&root,
                         "preference\n"
                         "    bandwidth\n"
                         "        share_ratio     2.0\n"
                         "        max_conn        20\n"
                         "        max_conn_per_torrent 10\n"
                         "        max_upload_rate -1\n"
                         "        max_download_rate -1\n"
                         "download_method -1\n"
                         "# a comment line\n"
                         "use_64binaries true\n"));
  EXPECT_EQ(Saved(root), Crlf("preference\n"
                              "    bandwidth\n"
                              "        share_ratio 2.0\n"
                              "        max_conn 20\n"
                              "        max_conn_per_torrent 10\n"
                              "        max_upload_rate -1\n"
                              "        max_download_rate -1\n"
                              "download_method -1\n"
                              "# a comment line\n"
                              "use_64binaries\n"  // a node with a comment is never compact
                              "    true\n"));
  // The short form of the example: bandwidth fits on one line.
  Data small("root");
  ASSERT_TRUE(LoadString(&small, "preference\n    bandwidth\n        share_ratio     2.0\n        max_conn        20\n"));
  EXPECT_EQ(Saved(small), Crlf("preference\n    bandwidth ( share_ratio 2.0, max_conn 20 )\n"));
}

struct LayoutCase {
  const char* name;
  std::string in;
  std::string out;  // LF line ends here; written with CR LF
};

TEST(DataWriter, CompactAndMultiLineForms) {
  const LayoutCase cases[] = {
      {"chain of three", "a b c", "a b c\n"},
      {"chain of four is too deep", "a b c d", "a\n    b c d\n"},
      {"list", "a (b, c)", "a ( b, c )\n"},
      {"list with chains", "a (b c, d)", "a ( b c, d )\n"},
      {"one child with a list", "a b (c, d)", "a b ( c, d )\n"},
      {"list below a list is too deep", "a (b (c d))", "a\n    b c d\n"},
      {"siblings", "a\nb 1\nc (x, y)", "a\nb 1\nc ( x, y )\n"},
      {"comment makes it multi-line", "a\n    b # note\n", "a\n    b # note\n"},
      {"pre-comment makes it multi-line", "a\n    # note\n    b\n", "a\n    # note\n    b\n"},
      {"multi-line value", "a \\\n  line1\n  line2\n", "a\n    \"line1\nline2\n\"\n"},
      {"line break in a compact candidate", "a \"x\ny\"", "a\n    \"x\ny\"\n"},
      {"quoted values in compact form", "a (\"b c\", \"\")", "a ( \"b c\", \"\" )\n"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Data root("root");
    ASSERT_TRUE(LoadString(&root, c.in));
    EXPECT_EQ(Saved(root), Crlf(c.out));
  }
}

// Builds a node "a" whose 20 children carry values of `total` bytes in all.
Data* TwentyChildren(int total) {
  Data* a = new Data("a");
  for (int i = 0; i < 20; ++i) {
    int len = total / 20 + (i < total % 20 ? 1 : 0);
    a->Add(new Data(std::string(static_cast<size_t>(len), static_cast<char>('a' + i)).c_str()));
  }
  return a;
}

TEST(DataWriter, CompactLengthBoundary) {
  // Compact length: 1 ("a") + 3 + 2 * 19 + 2 (separators) + the children's values.
  for (int total : {33, 34}) {
    SCOPED_TRACE(total);
    Data root("root");
    root.Add(TwentyChildren(total));
    std::string text = Saved(root);
    const int compact_length = 1 + 3 + 2 * 19 + 2 + total;
    if (compact_length < 78) {
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
      EXPECT_EQ(text.size(), static_cast<size_t>(compact_length) + 2);
    } else {
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
    }
  }
  // One-child chains: each link counts one blank.
  for (int len : {73, 74}) {
    SCOPED_TRACE(len);
    Data root("root");
    Data* k = new Data("key");
    k->Add(new Data(std::string(static_cast<size_t>(len), 'v').c_str()));
    root.Add(k);
    // 3 + 1 + len: compact below 78.
    EXPECT_EQ(Saved(root), 3 + 1 + len < 78 ? "key " + std::string(static_cast<size_t>(len), 'v') + "\r\n"
                                            : "key\r\n    " + std::string(static_cast<size_t>(len), 'v') + "\r\n");
  }
  // The quotes of a value do not count.
  Data root("root");
  Data* k = new Data("k");
  k->Add(new Data(std::string(70, ' ').c_str()));
  root.Add(k);
  EXPECT_EQ(Saved(root), "k \"" + std::string(70, ' ') + "\"\r\n");
}

struct QuoteCase {
  std::string value;
  std::string written;
};

TEST(DataWriter, ValuesAreBareOrQuoted) {
  const QuoteCase cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"with blank", "\"with blank\""},
      {"a,b", "\"a,b\""},
      {"(x)", "\"(x)\""},
      {"tab\there", "\"tab\there\""},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      {"a\"b", "a\"b"},  // quotes inside a bare token are ordinary
      {"it's", "it's"},
      {"a\\b", "a\\b"},
      {"x;y=z", "x;y=z"},
      {"a\x7F", "a\x7F"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\\\slash here", "\"back\\\\\\slash here\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"q \\' x", "\"q \\\\' x\""},
      {"two\nlines", "\"two\r\nlines\""},
      {"cr\rlf", "\"cr\r\nlf\""},
      // Values the reader would take for something else are quoted.
      {"#ff0000", "\"#ff0000\""},
      {"#?", "\"#?\""},
      {"\"quoted", "\"\\\"quoted\""},
      {"'apostrophe", "\"'apostrophe\""},
      {"\\", "\"\\\\\""},
      {"\\n", "\"\\n\""},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.value);
    Data node(c.value.c_str());
    char buf[128];
    int length = sizeof(buf);
    EXPECT_TRUE(node.SavePrettyValue(buf, &length));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), c.written);
    EXPECT_EQ(buf[length], '\0');

    // Read back: the same value (line ends become LF).
    Data root("root");
    Data* k = new Data("k");
    k->Add(new Data(c.value.c_str()));
    root.Add(k);
    Data back("root");
    ASSERT_TRUE(LoadString(&back, Saved(root)));
    std::string expect = c.value;
    for (char& ch : expect) {
      if (ch == '\r') ch = '\n';
    }
    ASSERT_NE(back.Attribute("k"), nullptr);
    EXPECT_EQ(std::string(back.Attribute("k")->StrValue()), expect);
  }
}

TEST(DataWriter, SavePrettyValueCutsAndTerminates) {
  Data node("with blank");  // written "\"with blank\"": 12 bytes
  char buf[16];
  int length = 13;
  EXPECT_TRUE(node.SavePrettyValue(buf, &length));
  EXPECT_EQ(length, 12);
  length = 12;
  memset(buf, 'Z', sizeof(buf));
  EXPECT_FALSE(node.SavePrettyValue(buf, &length));
  EXPECT_EQ(length, 11);
  EXPECT_STREQ(buf, "\"with blank");
  length = 0;
  EXPECT_FALSE(node.SavePrettyValue(buf, &length));
  EXPECT_EQ(length, 0);
}

TEST(DataWriter, Comments) {
  Data root("root");
  root.SetPreComment("# head\n# second\n");
  root.SetPostComment("# tail\n");
  Data* a = new Data("a");
  a->SetPostComment("# behind a");
  Data* b = new Data("b");
  b->SetPreComment("# about b\n# more\n");
  b->Add(new Data("1"));
  a->Add(b);
  root.Add(a);
  // A commented node is never compact.
  EXPECT_EQ(Saved(root), "# head\r\n# second\r\n"
                         "a # behind a\r\n"
                         "    # about b\r\n    # more\r\n    b\r\n        1\r\n"
                         "# tail\r\n");

  // The text read back carries the same comments.
  Data back("root");
  ASSERT_TRUE(LoadString(&back, Saved(root)));
  EXPECT_STREQ(back.PreComment(), "# head\n# second\n");
  EXPECT_STREQ(back.PostComment(), "# tail\n");
  EXPECT_STREQ(back.Find("a")->PostComment(), "# behind a");
  EXPECT_STREQ(back.Find("a.b")->PreComment(), "# about b\n# more\n");
}

TEST(DataWriter, MetaNodeComesFirst) {
  Data root("root");
  ASSERT_TRUE(LoadString(&root, "# about meta\n#? version 3\n# head\nx 1\n"));
  // The meta node stays on its one line, its comment written only once, in front: on lines of its
  // own its children would read back as top-level entries.
  EXPECT_EQ(Saved(root), "# about meta\r\n#? version 3\r\n\r\n\r\n# head\r\nx 1\r\n");
  // Without a comment it stays on its line and reads back as the meta node.
  Data other("root");
  Data* meta = new Data("#?");
  meta->Add(new Data("v"));
  meta->Add(new Data("w x"));
  other.SetMeta(meta);
  other.Add(new Data("top"));
  EXPECT_EQ(Saved(other), "#? ( v, \"w x\" )\r\n\r\n\r\ntop\r\n");
  Data back("root");
  ASSERT_TRUE(LoadString(&back, Saved(other)));
  ASSERT_NE(back.Meta(), nullptr);
  EXPECT_EQ(Dump(*back.Meta()), "v,w x");
  EXPECT_EQ(Dump(back), "top");
}

TEST(DataWriter, IgnoreSaveTable) {
  Data root("root");
  ASSERT_TRUE(LoadString(&root, "keep 1\nSkip 2\nother (Skip, x)\nOTHER 3\nlast\n"));
  const char* names[] = {"skip", "Other"};
  SetIgnoreSaveTable(names, 2);
  std::string text = Saved(root);
  SetIgnoreSaveTable(nullptr, 0);
  EXPECT_EQ(text, "keep 1\r\nlast\r\n");
  EXPECT_EQ(Saved(root), "keep 1\r\nSkip 2\r\nother ( Skip, x )\r\nOTHER 3\r\nlast\r\n");
  // Only top-level names are left out.
  SetIgnoreSaveTable(names, 1);
  EXPECT_EQ(Saved(root), "keep 1\r\nother ( Skip, x )\r\nOTHER 3\r\nlast\r\n");
  SetIgnoreSaveTable(names, 0);
  EXPECT_EQ(Saved(root), "keep 1\r\nSkip 2\r\nother ( Skip, x )\r\nOTHER 3\r\nlast\r\n");
}

TEST(DataWriter, SaveToBufferReportsCutOutput) {
  Data root("root");
  ASSERT_TRUE(LoadString(&root, "alpha 1\nbeta 2\n"));
  const std::string full = "alpha 1\r\nbeta 2\r\n";  // 17 bytes
  std::vector<char> buf(64, 'Z');
  EXPECT_TRUE(root.SaveToBuffer(buf.data(), static_cast<int>(full.size()) + 1));
  EXPECT_EQ(std::string(buf.data()), full);
  std::fill(buf.begin(), buf.end(), 'Z');
  EXPECT_FALSE(root.SaveToBuffer(buf.data(), static_cast<int>(full.size())));
  EXPECT_EQ(std::string(buf.data()), full.substr(0, full.size() - 1));  // terminated over the last byte
  EXPECT_EQ(buf[full.size()], 'Z');
  EXPECT_FALSE(root.SaveToBuffer(buf.data(), 5));
  EXPECT_EQ(std::string(buf.data()), "alph");
  EXPECT_FALSE(root.SaveToBuffer(buf.data(), 0));
  EXPECT_FALSE(root.SaveToBuffer(nullptr, 10));
  // An empty document fits any buffer with room for the terminator.
  Data empty("root");
  char one[1] = {'Z'};
  EXPECT_TRUE(empty.SaveToBuffer(one, 1));
  EXPECT_EQ(one[0], '\0');
}

class DataSaveFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  cvtest::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(DataSaveFileTest, SaveWritesTheSameBytesAsTheBuffer) {
  Data root("root");
  ASSERT_TRUE(LoadString(&root, "# c\na (b, c)\n    d\n\"e f\" g\n"));
  std::string path = dir_ + "/out.g";
  ASSERT_TRUE(root.Save(path.c_str(), true));
  Data back("other");
  bool not_found = true;
  ASSERT_TRUE(back.LoadFromFile(path.c_str(), &not_found, nullptr, 0));
  EXPECT_FALSE(not_found);
  back.SetValue("root");
  EXPECT_TRUE(back == root);
  int fd = open(path.c_str(), O_RDONLY);
  std::string bytes(4096, '\0');
  ssize_t n = read(fd, bytes.data(), bytes.size());
  close(fd);
  bytes.resize(static_cast<size_t>(n));
  EXPECT_EQ(bytes, Saved(root));
  // Saving again replaces the file.
  Data small("root");
  small.Add(new Data("only"));
  ASSERT_TRUE(small.Save(path.c_str(), true));
  fd = open(path.c_str(), O_RDONLY);
  n = read(fd, bytes.data(), bytes.size());
  close(fd);
  EXPECT_EQ(n, 6);
}

TEST_F(DataSaveFileTest, WithoutComments) {
  Data root("root");
  root.SetPreComment("# head\n");
  Data* a = new Data("a");
  a->SetPostComment("# behind a");
  a->Add(new Data("1"));
  root.Add(a);
  root.Add(new Data("b"));
  std::string path = dir_ + "/out.g";
  ASSERT_TRUE(root.Save(path.c_str(), false));
  int fd = open(path.c_str(), O_RDONLY);
  std::string bytes(4096, '\0');
  ssize_t n = read(fd, bytes.data(), bytes.size());
  close(fd);
  bytes.resize(static_cast<size_t>(n));
  // No comment is written, but the commented node keeps its multi-line form.
  EXPECT_EQ(bytes, "a\r\n    1\r\nb\r\n");
}

TEST_F(DataSaveFileTest, FailedWritesAreReported) {
  Data root("root");
  ASSERT_TRUE(LoadString(&root, "a 1\nb 2\n"));
  // The folder does not exist.
  EXPECT_FALSE(root.Save((dir_ + "/missing/out.g").c_str(), true));
  EXPECT_FALSE(root.Save(nullptr, true));
  // A folder without write permission (root may write anyway: then there is nothing to show).
  std::string ro = dir_ + "/ro";
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  if (geteuid() != 0) {
    EXPECT_FALSE(root.Save((ro + "/out.g").c_str(), true));
  }
  // A full disk: small documents fail when the stream is flushed, large ones while writing.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_FALSE(root.Save("/dev/full", true));
    Data big("root");
    for (int i = 0; i < 20000; ++i) {
      Data* key = new Data("key");
      key->Add(new Data(std::to_string(i).c_str()));
      big.Add(key);
    }
    EXPECT_FALSE(big.Save("/dev/full", true));
  }
}

// Texts already in the writer's form come back byte for byte; every construct of the format is in
// one of them.
TEST(DataRoundTrip, CanonicalTextsAreWrittenBackUnchanged) {
  const char* corpus[] = {
      "preference\n"
      "    bandwidth\n"
      "        share_ratio 2.0\n"
      "        max_conn 20\n"
      "        max_conn_per_torrent 10\n"
      "        max_upload_rate -1\n"
      "        max_download_rate -1\n"
      "    dht ( port 6881, enabled true )\n"
      "download_method -1\n",

      "# file head\n"
      "# second line\n"
      "server\n"
      "    name \"main server\"\n"
      "    # the port\n"
      "    port # default\n"
      "        8080\n"
      "    path \"C:\\Program Files\\Game\\\\\"\n"
      "    empty \"\"\n"
      "    quote \"say \\\"hi\\\"\"\n"
      "    raw a\"b\n"
      "# tail\n",

      "#? version 2\n"
      "\n"
      "\n"
      "strips\n"
      "    strip ( file disc1.z, size 1024, disc 1 )\n"
      "    strip ( file disc2.z, size 2048, disc 2 )\n"
      "    \"text\n"
      "with two lines\"\n",

      "a b c\n"
      "a ( b c, d )\n"
      "a b ( c, d )\n"
      "a\n"
      "    b c d\n"
      "\"#not a comment\" \"\\\\\"\n"
      "\"\xC3\xA9t\xC3\xA9\" x\n",
  };
  for (const char* text : corpus) {
    SCOPED_TRACE(text);
    const std::string canonical = Crlf(text);
    Data root("root");
    cvtest::LogRecorder log;
    ASSERT_TRUE(LoadString(&root, canonical));
    EXPECT_TRUE(log.entries.empty());
    const std::string written = Saved(root);
    EXPECT_EQ(written, canonical);
    Data back("root");
    ASSERT_TRUE(LoadString(&back, written));
    EXPECT_TRUE(back == root);
    EXPECT_EQ(Saved(back), canonical);
  }
}

// Texts in other forms: read, write, read gives the same tree, and the second writing is stable.
TEST(DataRoundTrip, OtherFormsReadBackToTheSameTree) {
  const char* corpus[] = {
      "a\n  b\n  c\n d\n",
      "a b, c d\n",
      "(a, b) c\n",
      "a (b,\n   c)\nd\n",
      "k \\\n    one\n      two\n\n    three\n",
      "x 'single \\'quoted\\''\n",
      "k\r\n\tnot reached\r\n",
      "# only a comment",
      "a\r  b\r    c\r",
      "a,,b ((c))\n",
      "v \"tab\tinside\" \"line\nbreak\"\n",
      "#? meta (a, b)\n# c\nx # post\n  y\n",
  };
  for (const char* text : corpus) {
    SCOPED_TRACE(text);
    Data root("root");
    cvtest::LogRecorder log;
    LoadString(&root, text);
    const std::string once = Saved(root);
    Data back("root");
    ASSERT_TRUE(LoadString(&back, once));
    EXPECT_TRUE(back == root) << Dump(back) << " vs " << Dump(root);
    EXPECT_EQ(Saved(back), once);
  }
}

// Generated trees of random shape and values (every byte but NUL and CR) survive the round trip.
TEST(DataRoundTrip, GeneratedTrees) {
  std::mt19937 rng(12345);
  const std::string alphabet =
      std::string("abcxyz019_-.#\"'\\(),; ={}[]\t\n\x01\x7F\xC3\xA9") + std::string(1, static_cast<char>(0xFF));
  auto random_value = [&]() {
    std::string v;
    int len = static_cast<int>(rng() % 8);
    for (int i = 0; i < len; ++i) v.push_back(alphabet[rng() % alphabet.size()]);
    return v;
  };
  for (int round = 0; round < 200; ++round) {
    Data root("root");
    std::vector<Data*> nodes = {&root};
    int count = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      Data* parent = nodes[rng() % nodes.size()];
      Data* n = new Data(random_value().c_str());
      parent->Add(n);
      nodes.push_back(n);
    }
    const std::string text = Saved(root);
    Data back("root");
    cvtest::LogRecorder log;
    ASSERT_TRUE(LoadString(&back, text)) << text;
    ASSERT_TRUE(back == root) << text;
    EXPECT_EQ(Saved(back), text);
  }
}

}  // namespace
