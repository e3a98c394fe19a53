// Round trips of whole documents, comments and meta node included: whatever the reader builds, the
// writer writes as a text that reads back to the same document and is written again byte for byte.
// Trees far deeper than the reader's level stack, meta lines of one and several names, comments on
// every kind of node, quoting and empty values.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/config/data.h"
#include "support/data_compare.h"
#include "support/log_recorder.h"

namespace {

std::string Saved(const Data& root) {
  std::vector<char> buf(1 << 20);
  EXPECT_TRUE(root.SaveToBuffer(buf.data(), static_cast<int>(buf.size())));
  return std::string(buf.data());
}

bool LoadString(Data* root, const std::string& text) {
  return root->Load(text.data(), static_cast<int>(text.size()));
}

// Saves, loads the text back and saves again: the document must be the same and the second text
// identical to the first.
void ExpectRoundTrip(const Data& root) {
  const std::string once = Saved(root);
  Data back("root");
  cvtest::LogRecorder log;
  ASSERT_TRUE(LoadString(&back, once)) << once;
  std::string why;
  ASSERT_TRUE(cvtest::SameDocument(root, back, &why)) << why << "\n" << once;
  ASSERT_EQ(Saved(back), once);
}

// Texts the reader accepts whose documents the writer used to lose on the way back.
TEST(DataDocumentRoundTrip, TextsOfKnownBreaks) {
  std::string chain130;
  for (int i = 0; i < 130; ++i) chain130 += "n" + std::to_string(i) + " ";
  std::string deep_lines;  // 125 lines, each one level deeper, then one more on the deepest level
  for (int i = 0; i < 125; ++i) deep_lines += std::string(static_cast<size_t>(i), ' ') + "d" + std::to_string(i) + "\n";
  deep_lines += std::string(125, ' ') + "tail x y z\n";
  const std::string cases[] = {
      chain130 + "\n",
      "top\n    " + chain130 + "\nnext 1\n",
      deep_lines,
      "#? a b c\nx 1\n",
      "#? a b c\n",
      "#? a ( b c, d e f ) g\nx\n",
      "#? #alone\nx\n",
      "#? ( #behind the meta node\n a b )\nx\n",
      "#? x ( y #behind y\n, z )\nentry\n",
      "#? (\n#taken by the root\n a, b )\n",
      "( #? m ) #behind the root\nx\n",
      "a , #behind the root\nb\n",
      "x #own\n    child , #own of x\n        grandchild\nx2 , #behind the root\n",
      "x #own\ny #own too , #behind the root\n",
      "x , #behind the root\n    b #own of b\n    c , #own of x\n",
      "a ( b #behind b\n , c ( #behind c\n d ) )\n",
      "a (\n#before b\n b c d e )\n",
      "# head\n#? v\n# before x\nx \"\" '' \"a b\" \"#q\" \"\\\\\"\n# tail\n",
      "a \\\n    one\n      two\n\n    three\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Data root("root");
    cvtest::LogRecorder log;
    ASSERT_TRUE(LoadString(&root, text));
    ExpectRoundTrip(root);
  }
}

// The texts the writer gives the deep and the meta cases: a chain too deep for lines of its own stays
// on the deepest line; the meta node keeps its line; the canonical texts of the shallow forms stay.
TEST(DataDocumentRoundTrip, FormsOfTheDeepAndMetaLines) {
  Data root("root");
  Data* at = &root;
  for (int i = 0; i < 128; ++i) {
    Data* n = new Data(i == 127 ? "leaf" : "n");
    n->SetPostComment(i == 126 ? "# last but one" : nullptr);
    at->Add(n);
    at = n;
  }
  const std::string text = Saved(root);
  const std::string deepest(125 * 4, ' ');
  EXPECT_NE(text.find("\r\n" + deepest + "n n ( # last but one\r\nleaf )\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\r\n" + deepest + "    "), std::string::npos);

  Data meta_doc("root");
  ASSERT_TRUE(LoadString(&meta_doc, "#? a b c\nx 1\n"));
  EXPECT_EQ(Saved(meta_doc), "#? a b c\r\n\r\n\r\nx 1\r\n");
}

// Random documents in the shapes the reader makes: comment blocks stand before any node but the
// first of the document and the first of the meta node (the reader gives those to the document);
// behind-comments are single lines; values hold every byte but NUL and CR.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(uint32_t seed) : rng_(seed) {}

  void Fill(Data* root) {
    std::vector<Data*> nodes;
    const int shape = Pick(4);
    if (shape == 0) {
      // A chain far past the level stack, with a few branches.
      Data* at = NewChild(root);
      const int depth = 120 + Pick(200);
      for (int i = 0; i < depth; ++i) {
        at = NewChild(at);
        if (Pick(10) == 0) NewChild(at->Parent());
      }
    } else {
      nodes.push_back(root);
      const int count = 1 + Pick(shape == 1 ? 8 : 80);
      for (int i = 0; i < count; ++i) nodes.push_back(NewChild(nodes[static_cast<size_t>(Pick(static_cast<int>(nodes.size())))]));
    }
    if (Pick(2) == 0) {
      Data* meta = new Data("#?");
      if (Pick(3) == 0) meta->SetPreComment(CommentBlock().c_str());
      if (Pick(4) == 0) meta->SetPostComment(BehindComment().c_str());
      std::vector<Data*> inner = {meta};
      const int count = Pick(6);
      for (int i = 0; i < count; ++i) {
        Data* parent = Pick(2) == 0 ? inner.back() : inner[static_cast<size_t>(Pick(static_cast<int>(inner.size())))];
        inner.push_back(NewChild(parent));
      }
      root->SetMeta(meta);
    }
    if ((root->Meta() != nullptr || root->FirstChild() != nullptr) && Pick(6) == 0) {
      root->SetPostComment(BehindComment().c_str());
    }
    const bool has_entries = root->FirstChild() != nullptr || (root->Meta() != nullptr && root->Meta()->FirstChild() != nullptr);
    if (has_entries && Pick(2) == 0) root->SetPreComment(CommentBlock().c_str());
    if (Pick(3) == 0 && (root->PostComment() == nullptr)) root->SetPostComment(CommentBlock().c_str());
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string Value() {
    static const std::string kBytes = std::string("abcxyz019_-.#?\"'\\(),; ={}[]\t\n\x01\x1F\x7F\xC3\xA9") +
                                      std::string(1, static_cast<char>(0xFF));
    static const char* const kWhole[] = {"", "#?", "#", "\\", "'", "\"", "(", ")", ",", "a b", "x\n", "\n"};
    if (Pick(6) == 0) return kWhole[Pick(static_cast<int>(sizeof kWhole / sizeof kWhole[0]))];
    std::string v;
    const int len = Pick(4) == 0 ? Pick(90) : 1 + Pick(6);
    for (int i = 0; i < len; ++i) v.push_back(Pick(3) == 0 ? kBytes[static_cast<size_t>(Pick(static_cast<int>(kBytes.size())))] : static_cast<char>('a' + Pick(26)));
    return v;
  }

  // A comment text as the reader keeps it: '#' and anything but line ends and tabs, never "#?".
  std::string CommentLine() {
    std::string c = "#";
    const int len = Pick(12);
    for (int i = 0; i < len; ++i) {
      char ch = static_cast<char>(0x20 + Pick(0x5F));
      if (i == 0 && ch == '?') ch = '!';
      c.push_back(ch);
    }
    if (Pick(8) == 0) c += "\xC3\xA9\x01";
    return c;
  }

  std::string CommentBlock() {
    std::string block;
    const int lines = 1 + Pick(3);
    for (int i = 0; i < lines; ++i) block += CommentLine() + "\n";
    return block;
  }

  std::string BehindComment() { return CommentLine(); }

  // A new last child of `parent`. The first child of the root or of the meta node cannot keep a
  // comment block.
  Data* NewChild(Data* parent) {
    Data* n = new Data(Value().c_str());
    const bool first_of_document = parent->Parent() == nullptr && parent->FirstChild() == nullptr;
    if (!first_of_document && Pick(5) == 0) n->SetPreComment(CommentBlock().c_str());
    if (Pick(5) == 0) n->SetPostComment(BehindComment().c_str());
    parent->Add(n);
    return n;
  }

  std::mt19937 rng_;
};

TEST(DataDocumentRoundTrip, GeneratedDocuments) {
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    Data root("root");
    DocumentGenerator(seed).Fill(&root);
    ExpectRoundTrip(root);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
