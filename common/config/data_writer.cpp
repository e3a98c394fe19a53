// Writer of the configuration text format: Data::Save, Data::SaveToBuffer, Data::SavePrettyValue
// and the ignore-save table.
//
// Each node goes on a line of its own, indented by four blanks per level, lines ending in CR LF;
// a small subtree (two levels at most, no comments, short enough) goes on one line in its compact
// form "a b" or "a ( b, c )". Values are written bare when that reads back as the same value, in
// double quotes otherwise. The tree is walked without recursion.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/config/data.h"
#include "common/stream/file_stream.h"
#include "common/stream/output_stream.h"
#include "common/stream/text_stream.h"
#include "common/text/string_utils.h"

namespace {

const char** g_ignore_names = nullptr;
int g_ignore_count = 0;

constexpr size_t kCompactLimit = 78;

// Deepest level that still goes on lines of its own: a line at level k takes the reader's level
// stack entry k + 1, and once a line has taken the stack's last entry the reader refuses every
// further line.
constexpr int kDeepestLineLevel = CV_DATA_LEVEL_STACK - 3;

bool IsIgnored(const char* value) {
  for (int i = 0; i < g_ignore_count; ++i) {
    if (g_ignore_names[i] != nullptr && CvCompareStringI(value, g_ignore_names[i]) == 0) return true;
  }
  return false;
}

}  // namespace

class DataWriter {
 public:
  DataWriter(OutputStream* out, bool with_comments) : out_(out), comments_(with_comments) {}

  // Hands the buffered bytes to the stream. Returns false when the stream took fewer bytes than it
  // was given, now or before (a cut buffer, a failed write).
  bool Flush() {
    if (used_ > 0) {
      int64_t taken = out_->Write(buf_, static_cast<int>(used_));
      if (taken != static_cast<int64_t>(used_)) short_ = true;
      used_ = 0;
    }
    return !short_;
  }

  void WriteDocument(const Data* root) {
    const char* root_pre = comments_ ? root->pre_comment_ : nullptr;
    const char* root_post = comments_ ? root->post_comment_ : nullptr;
    // A one-line comment of the root itself is read behind a ',' that returns a top-level line to
    // the root, or behind a meta line closed inside a group.
    const bool post_single = root_post != nullptr && !EndsWithLineEnd(root_post);
    const bool post_behind_entry = post_single && FindTrailerChain(root);
    const bool post_behind_meta = post_single && !post_behind_entry && root->meta_ != nullptr;
    if (post_behind_entry) chain_root_post_ = root_post;
    if (post_behind_meta) {
      // An empty meta line carries it; the real meta line then replaces that meta node.
      Put("( #? ) ", 7);
      Put(root_post, strlen(root_post));
      Put("\r\n", 2);
    }
    if (root->meta_ != nullptr) {
      const Data* meta = root->meta_;
      if (comments_ && meta->pre_comment_ != nullptr) WriteComment(meta->pre_comment_, 0);
      // A comment block that a reader can only have taken from inside the meta line (the document
      // has no entry it could stand before) goes back there, in front of the meta node's first child.
      const char* inner_pre = nullptr;
      if (root_pre != nullptr && root->first_child_ == nullptr && meta->first_child_ != nullptr) {
        inner_pre = root_pre;
        root_pre = nullptr;
      }
      WriteLine(meta, true, inner_pre);
      EndLine();
      Put("\r\n\r\n", 4);
    }
    if (root_pre != nullptr) WriteComment(root_pre, 0);
    for (const Data* c = root->first_child_; c != nullptr && !short_; c = c->next_) {
      if (IsIgnored(c->value_)) continue;
      WriteSubtree(c, 0);
    }
    if (root_post != nullptr && !post_behind_meta && !post_behind_entry) WriteComment(root_post, 0);
  }

  void WriteValue(const char* value, bool bare_meta = false) {
    size_t n = strlen(value);
    if (IsBare(value, n, bare_meta)) {
      Put(value, n);
      return;
    }
    PutChar('"');
    for (size_t i = 0; i < n; ++i) {
      char c = value[i];
      if (c == '\r' || c == '\n') {
        Put("\r\n", 2);
      } else if (c == '"') {
        Put("\\\"", 2);
      } else if (c == '\\') {
        char next = value[i + 1];
        // A backslash in front of a quote, an apostrophe or a backslash would read as an escape, and
        // one at the very end would escape the closing quote: both are doubled.
        if (next == '"' || next == '\'' || next == '\\' || next == '\0') {
          Put("\\\\", 2);
        } else {
          PutChar('\\');
        }
      } else {
        PutChar(c);
      }
    }
    PutChar('"');
  }

 private:
  // Bare: not empty, every byte in 0x21..0x7F and none of '(' ')' ','. A value whose first byte would
  // make the reader see a comment or meta line ('#'), a quoted token ('"', '\'') or a "\" value is
  // quoted as well, so that it reads back as itself; only the document's meta node keeps its "#?"
  // bare, as that is what marks the meta line.
  static bool IsBare(const char* value, size_t n, bool meta) {
    if (n == 0) return false;
    char first = value[0];
    if ((first == '#' && !meta) || first == '"' || first == '\'' || first == '\\') return false;
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(value[i]);
      if (c < 0x21 || c > 0x7F || c == '(' || c == ')' || c == ',') return false;
    }
    return true;
  }

  // Length of a value for the compact test; SIZE_MAX when it holds a CR or LF. Stops counting once
  // the value alone is too long for a compact line.
  static size_t CompactValueLength(const char* value) {
    size_t n = 0;
    for (; value[n] != '\0'; ++n) {
      if (value[n] == '\r' || value[n] == '\n') return SIZE_MAX;
      if (n >= kCompactLimit) return n;
    }
    return n;
  }

  static bool HasNotes(const Data* n) {
    return n->pre_comment_ != nullptr || n->post_comment_ != nullptr || n->meta_ != nullptr;
  }

  // Separators of a compact list of m children: " " for one, " ( ", ", " and " )" for several.
  static size_t Structure(size_t m) { return m == 0 ? 0 : (m == 1 ? 1 : 2 * m + 3); }

  // Compact: no comments or meta node in the subtree, no node more than two levels below, no line
  // break in any value, and a compact length below 78. Looks at no more nodes than the limit allows.
  static bool IsCompact(const Data* node) {
    if (HasNotes(node)) return false;
    size_t len = CompactValueLength(node->value_);
    if (len >= kCompactLimit) return false;
    size_t m = 0;
    for (const Data* c = node->first_child_; c != nullptr; c = c->next_) {
      ++m;
      if (HasNotes(c)) return false;
      size_t cl = CompactValueLength(c->value_);
      if (cl >= kCompactLimit) return false;
      len += cl;
      size_t g = 0;
      for (const Data* gc = c->first_child_; gc != nullptr; gc = gc->next_) {
        ++g;
        if (HasNotes(gc) || gc->first_child_ != nullptr) return false;
        size_t gl = CompactValueLength(gc->value_);
        if (gl >= kCompactLimit) return false;
        len += gl;
        if (len + Structure(g) + Structure(m) >= kCompactLimit) return false;
      }
      len += Structure(g);
      if (len + Structure(m) >= kCompactLimit) return false;
    }
    len += Structure(m);
    return len < kCompactLimit;
  }

  // Two levels at most, so the recursion is bounded.
  void WriteCompact(const Data* node, bool bare_meta) {
    WriteValue(node->value_, bare_meta);
    const Data* first = node->first_child_;
    if (first == nullptr) return;
    if (first->next_ == nullptr) {
      PutChar(' ');
      WriteCompact(first, false);
      return;
    }
    Put(" ( ", 3);
    for (const Data* c = first; c != nullptr; c = c->next_) {
      if (c != first) Put(", ", 2);
      WriteCompact(c, false);
    }
    Put(" )", 2);
  }

  // Writes `top` and its subtree at `level`, in document order, without recursion. Once the stream
  // has refused bytes (a full buffer, a failed write) the rest is not walked: the result is failure
  // anyway, and a deep tree would otherwise cost its whole indentation for nothing.
  void WriteSubtree(const Data* top, int level) {
    const Data* n = top;
    int k = level;
    while (!short_) {
      bool descend = WriteNodeLine(n, k);
      if (descend) {
        n = n->first_child_;
        ++k;
        continue;
      }
      while (n != top && n->next_ == nullptr) {
        n = n->parent_;
        --k;
      }
      if (n == top) return;
      n = n->next_;
    }
  }

  // One node's line; true when its children follow on lines of their own.
  bool WriteNodeLine(const Data* n, int k) {
    // On the trailer chain a line ends in ", " and the comment of the line's parent (the root's for
    // a top-level entry), and the node's own comment moves to its first child's line.
    const bool on_chain = static_cast<size_t>(k) < chain_.size() && chain_[static_cast<size_t>(k)] == n;
    const char* trailer = nullptr;
    if (on_chain) trailer = k == 0 ? chain_root_post_ : chain_[static_cast<size_t>(k) - 1]->post_comment_;
    const bool own_post_moved = on_chain && static_cast<size_t>(k) + 1 < chain_.size();
    Indent(k);
    if (IsCompact(n)) {
      WriteCompact(n, false);
      WriteTrailer(trailer);
      Put("\r\n", 2);
      return false;
    }
    if (comments_ && n->pre_comment_ != nullptr) WriteComment(n->pre_comment_, k);
    if (k >= kDeepestLineLevel && n->first_child_ != nullptr) {
      // The reader's level stack ends here: the rest of the subtree stays on this line.
      WriteLine(n, false, nullptr);
      EndLine();
      return false;
    }
    WriteValue(n->value_, false);
    if (comments_ && n->post_comment_ != nullptr && !own_post_moved) {
      PutChar(' ');
      Put(n->post_comment_, strlen(n->post_comment_));
    }
    WriteTrailer(trailer);
    Put("\r\n", 2);
    return n->first_child_ != nullptr;
  }

  void WriteTrailer(const char* comment) {
    if (comment == nullptr) return;
    Put(" , ", 3);
    Put(comment, strlen(comment));
  }

  // The lines that carry the root's one-line comment: a top-level entry's line ends in ", " and
  // that comment, which needs a line without a comment of its own. An entry that has one hands it
  // on to the line of one of its children in the same way (", " returns any child line to its
  // parent), and so on down to a node without one. Fills chain_ (one node per level, the entry
  // first); false when no entry leads to such a node on lines of their own.
  bool FindTrailerChain(const Data* root) {
    chain_.clear();
    std::vector<std::pair<const Data*, int>> stack;
    for (const Data* entry = root->first_child_; entry != nullptr; entry = entry->next_) {
      if (IsIgnored(entry->value_)) continue;
      const Data* found = nullptr;
      if (!HasOwnPost(entry)) {
        found = entry;
      } else {
        stack.assign(1, {entry, 0});
        while (found == nullptr && !stack.empty()) {
          auto [n, k] = stack.back();
          stack.pop_back();
          if (k + 1 >= kDeepestLineLevel) continue;
          for (const Data* c = n->first_child_; c != nullptr && found == nullptr; c = c->next_) {
            if (!HasOwnPost(c)) {
              found = c;
            } else if (c->first_child_ != nullptr) {
              stack.push_back({c, k + 1});
            }
          }
        }
      }
      if (found != nullptr) {
        for (const Data* n = found; n != entry->parent_; n = n->parent_) chain_.push_back(n);
        std::reverse(chain_.begin(), chain_.end());
        return true;
      }
    }
    return false;
  }

  bool HasOwnPost(const Data* n) const { return comments_ && n->post_comment_ != nullptr; }

  // Whether the children of `n` go into a group "( a, b )" on a line written by WriteLine: always for
  // several, and for one child when a comment has to stand between the node and it, as the line
  // breaks a comment needs are blanks only inside parentheses.
  bool Grouped(const Data* n, const char* first_pre) const {
    const Data* first = n->first_child_;
    if (first == nullptr) return false;
    if (first->next_ != nullptr || first_pre != nullptr) return true;
    return comments_ && (n->post_comment_ != nullptr || first->pre_comment_ != nullptr);
  }

  // Writes `top` (its pre-comment excepted) and its whole subtree as the items of one line: a child
  // follows its only parent as "a b", several children are grouped as "a ( b, c )"; comments break
  // the line only inside a group. Without comments and two levels deep at most this is the compact
  // text. `first_pre` is a comment block written in front of the first child of `top`. No recursion.
  void WriteLine(const Data* top, bool is_meta, const char* first_pre) {
    const Data* n = top;
    for (;;) {
      if (n != top && comments_ && n->pre_comment_ != nullptr) WriteCommentBlock(n->pre_comment_);
      WriteValue(n->value_, is_meta && n == top);
      const char* pre = n == top ? first_pre : nullptr;
      const bool group = Grouped(n, pre);
      if (group) Put(" ( ", 3);
      if (comments_ && n->post_comment_ != nullptr) {
        if (!group) PutChar(' ');
        Put(n->post_comment_, strlen(n->post_comment_));
        Put("\r\n", 2);
      }
      if (pre != nullptr) WriteCommentBlock(pre);
      if (n->first_child_ != nullptr) {
        if (!group) PutChar(' ');
        n = n->first_child_;
        continue;
      }
      for (;;) {
        if (n == top || short_) return;
        const Data* parent = n->parent_;
        if (Grouped(parent, parent == top ? first_pre : nullptr)) {
          if (n->next_ != nullptr) {
            Put(", ", 2);
            n = n->next_;
            break;
          }
          Put(" )", 2);
        }
        n = parent;
      }
    }
  }

  // A pre-comment inside a group: its lines must begin lines of their own.
  void WriteCommentBlock(const char* text) {
    if (last_ != '\n') Put("\r\n", 2);
    WriteComment(text, 0);
    if (last_ != '\n') Put("\r\n", 2);
  }

  void EndLine() {
    if (last_ != '\n') Put("\r\n", 2);
  }

  static bool EndsWithLineEnd(const char* text) {
    size_t n = strlen(text);
    return n > 0 && text[n - 1] == '\n';
  }

  // Every '\n' becomes CR LF followed by the indentation of the level, so a stored pre-comment
  // leaves the cursor where the node's value goes.
  void WriteComment(const char* text, int k) {
    const char* run = text;
    for (const char* p = text; *p != '\0'; ++p) {
      if (*p != '\n') continue;
      Put(run, static_cast<size_t>(p - run));
      Put("\r\n", 2);
      Indent(k);
      run = p + 1;
    }
    Put(run, strlen(run));
  }

  void Indent(int k) {
    static const char kBlanks[] = "                                                                ";
    size_t n = static_cast<size_t>(k) * 4;
    while (n > 0) {
      size_t piece = n < sizeof(kBlanks) - 1 ? n : sizeof(kBlanks) - 1;
      Put(kBlanks, piece);
      n -= piece;
    }
  }

  void PutChar(char c) {
    if (used_ == sizeof(buf_)) Flush();
    buf_[used_++] = c;
    last_ = c;
  }

  void Put(const char* s, size_t n) {
    if (n > 0) last_ = s[n - 1];
    while (n > 0) {
      if (used_ == sizeof(buf_)) Flush();
      size_t room = sizeof(buf_) - used_;
      size_t piece = n < room ? n : room;
      memcpy(buf_ + used_, s, piece);
      used_ += piece;
      s += piece;
      n -= piece;
    }
  }

  OutputStream* out_;
  bool comments_;
  bool short_ = false;
  size_t used_ = 0;
  char last_ = '\n';  // last byte written
  std::vector<const Data*> chain_;  // trailer chain, top-level entry first (FindTrailerChain)
  const char* chain_root_post_ = nullptr;
  char buf_[8192];
};

void SetIgnoreSaveTable(const char** names, int count) {
  g_ignore_names = names;
  g_ignore_count = (names != nullptr && count > 0) ? count : 0;
}

bool Data::Save(const char* path, bool with_comments) const {
  if (path == nullptr) return false;
  OutputStream* stream = CvOpenFileOutputStream(path, "wb");
  if (stream == nullptr) return false;
  DataWriter writer(stream, with_comments);
  writer.WriteDocument(this);
  bool ok = writer.Flush();
  // A full disk or a failed write must not be reported as a saved file.
  return CvCloseFileOutputStream(stream) && ok;
}

bool Data::SaveToBuffer(char* buf, int size) const {
  if (buf == nullptr || size <= 0) return false;
  TerminatingTextStream stream(buf, size);
  DataWriter writer(&stream, true);
  writer.WriteDocument(this);
  bool ok = writer.Flush();
  // The terminator needs a byte of its own; when the text filled the buffer it replaces the last one.
  if (ok && stream.Tell() >= size) ok = false;
  stream.Close();
  return ok;
}

bool Data::SavePrettyValue(char* buf, int* length) const {
  if (buf == nullptr || length == nullptr || *length <= 0) {
    if (length != nullptr) *length = 0;
    return false;
  }
  int size = *length;
  TerminatingTextStream stream(buf, size);
  DataWriter writer(&stream, false);
  writer.WriteValue(value_);
  bool ok = writer.Flush();
  int64_t written = stream.Tell();
  if (written >= size) {
    ok = false;
    written = size - 1;
  }
  stream.Close();
  *length = static_cast<int>(written);
  return ok;
}
