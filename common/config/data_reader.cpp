// Reader of the configuration text format: Data::Load and Data::LoadFromFile.
//
// One pass over the lines. A line's indentation picks its parent from the level stack (the nearest
// earlier line, still on the stack, that is indented less); the line's items then hang under that
// parent as a chain ("a b c") or, after commas, as siblings ("a b, c d"); parentheses group a list
// under the node before them. Groups and meta lines nest through an explicit frame stack rather than
// recursion, so no input, however deeply nested, can exhaust the thread's stack; the indentation
// levels are bounded by the level stack itself.
//
// The diagnostic texts are fixed (data_text.h). The first diagnostic stops the reading; the nodes
// read before it stay in the tree.
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "common/config/data.h"
#include "common/file/memory_map.h"
#include "common/log/log.h"
#include "common/text/format.h"

namespace {

// Bytes that may stand in a bare token: above 0x20 and none of '(' ')' ','.
struct BareTable {
  bool ok[256];
  constexpr BareTable() : ok() {
    for (int i = 0; i < 256; ++i) ok[i] = i > 0x20 && i != '(' && i != ')' && i != ',';
  }
};
constexpr BareTable kBare;

inline bool IsLineEnd(int c) { return c == '\r' || c == '\n'; }

}  // namespace

class DataReader {
 public:
  DataReader(Data* root, const unsigned char* text, size_t length)
      : p_(text), end_(text + length), begin_(text), root_(root), current_(root) {
    indent_[0] = -1;
    level_node_[0] = root;
  }

  ~DataReader() { DropFrames(); }

  bool Run() {
    Load();
    for (;;) {
      ReadLine();
      if (c_ < 0 || error_) break;
      if (IsLineEnd(c_)) {
        Advance();
      } else {
        Report(CV_DATA_MSG_EXPECTING_NEWLINE, c_);
        break;
      }
    }
    if (has_pending_) root_->SetPostComment(pending_.c_str());
    return !error_;
  }

 private:
  enum FrameKind { kTop, kGroup, kMeta };
  struct Frame {
    FrameKind kind;
    Data* list_parent;  // the node current when the list began (the meta node for a meta line)
    Data* first;        // first node the list made
    int open_line;      // line of the '(' of a group
    Data* saved_current;  // current node before a meta line
  };

  // --- characters -------------------------------------------------------------------------------

  // Makes the byte at p_ the current character.
  void Load() {
    if (p_ >= end_) {
      c_ = -1;
      return;
    }
    c_ = *p_++;
    if (c_ == '\t' && tab_check_ && !error_) Report(CV_DATA_MSG_TABS);
  }

  // Moves past the current character. CR LF is one line end; a lone CR or LF is one too.
  void Advance() {
    if (c_ < 0) return;
    if (c_ == '\r') {
      if (p_ < end_ && *p_ == '\n') ++p_;
      ++line_;
      at_line_start_ = true;
    } else if (c_ == '\n') {
      ++line_;
      at_line_start_ = true;
    } else if (kBare.ok[c_]) {
      at_line_start_ = false;
    }
    Load();
  }

  int Peek() const { return p_ < end_ ? *p_ : -1; }

  // Moves past blanks (spaces); returns how many. Blanks leave the at-line-start flag as it is.
  int SkipSpaces() {
    int n = 0;
    while (c_ == ' ') {
      ++n;
      c_ = p_ < end_ ? *p_++ : -1;
    }
    if (c_ == '\t' && tab_check_ && !error_) Report(CV_DATA_MSG_TABS);
    return n;
  }

  // Blanks; inside parentheses line ends count as blanks too.
  void SkipBlanks() {
    for (;;) {
      if (c_ == ' ') {
        SkipSpaces();
      } else if (depth_ > 0 && IsLineEnd(c_)) {
        Advance();
      } else {
        return;
      }
    }
  }

  // --- messages ---------------------------------------------------------------------------------

  void Report(const char* fmt, ...) {
    char text[4096];
    va_list args;
    va_start(args, fmt);
    cv_vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    K7Warning(VALIDATOR_MODULE_SYSTEM, VALIDATOR_WARNING, "%s", text);
    error_ = true;
  }

  // --- token buffer -----------------------------------------------------------------------------

  void BeginToken() {
    token_len_ = 0;
  }

  // False (after the report) when the token no longer fits with its terminator.
  bool Put(const unsigned char* bytes, size_t n) {
    if (token_len_ + n >= CV_DATA_TOKEN_BUFFER) {
      Report(CV_DATA_MSG_TOKEN_TOO_LARGE);
      return false;
    }
    memcpy(token_ + token_len_, bytes, n);
    token_len_ += n;
    return true;
  }

  bool Put(unsigned char c) { return Put(&c, 1); }

  // --- nodes ------------------------------------------------------------------------------------

  // Hangs a new node under the current node and makes it current.
  Data* MakeNode(const char* text, size_t length, int line) {
    Data* node = Data::NewWithValue(text, length, line);
    if (has_pending_) {
      // The first node of a document loaded into a root leaves its comment block to the root.
      if (current_->parent_ != nullptr || current_->first_child_ != nullptr) {
        node->SetPreComment(pending_.c_str());
      } else {
        root_->SetPreComment(pending_.c_str());
      }
      pending_.clear();
      has_pending_ = false;
    }
    current_->Add(node);
    current_ = node;
    return node;
  }

  // --- lines ------------------------------------------------------------------------------------

  void ReadLine() {
    if (level_ >= CV_DATA_LEVEL_STACK - 1) {
      K7Log(K7LOG_ERROR, CV_DATA_LOG_LEVEL_OVERFLOW);
      error_ = true;
      return;
    }
    const int a = SkipSpaces();
    int level;
    if (a > indent_[level_]) {
      level = level_ + 1;
    } else {
      level = level_;
      while (indent_[level - 1] >= a) --level;
    }
    current_ = level_node_[level - 1];
    line_level_ = level;
    Data* first = ReadList();
    if (first != nullptr) {
      indent_[level] = a;
      level_node_[level] = first;
      level_ = level;
    }
  }

  // A list with its groups and meta lines; returns the first node it made.
  // Frames left open by an error: their meta nodes were never attached anywhere.
  void DropFrames() {
    if (frames_.empty()) return;
    for (const Frame& f : frames_) {
      if (f.kind == kMeta) delete f.list_parent;
    }
    frames_.clear();
  }

  Data* ReadList() {
    DropFrames();
    frames_.reserve(16);
    frames_.push_back(Frame{kTop, current_, nullptr, 0, nullptr});
    bool need_item = true;
    while (!error_) {
      if (need_item) {
        need_item = false;
        if (c_ == '(') {
          int open_line = line_;
          Advance();
          ++depth_;
          frames_.push_back(Frame{kGroup, current_, nullptr, open_line, nullptr});
          need_item = true;
          continue;
        }
        if (c_ == '#' && Peek() == '?') {
          Data* meta = new Data("#?");
          meta->line_ = line_;
          if (has_pending_) {
            meta->SetPreComment(pending_.c_str());
            pending_.clear();
            has_pending_ = false;
          }
          Advance();
          Advance();
          frames_.push_back(Frame{kMeta, meta, nullptr, 0, current_});
          current_ = meta;
          need_item = true;
          continue;
        }
        Data* made = ReadItem();
        if (made != nullptr && frames_.back().first == nullptr) frames_.back().first = made;
        continue;
      }
      SkipBlanks();
      if (error_) break;
      bool list_end = c_ < 0 || c_ == ')' || (depth_ == 0 && IsLineEnd(c_));
      if (!list_end) {
        if (c_ == ',') {
          Advance();
          current_ = frames_.back().list_parent;
        }
        need_item = true;
        continue;
      }
      if (frames_.size() == 1) break;
      Frame f = frames_.back();
      frames_.pop_back();
      if (f.kind == kGroup) {
        --depth_;
        if (c_ != ')') {
          Report(CV_DATA_MSG_EXPECTING_CLOSE, ')', f.open_line);
          break;
        }
        Advance();
        // The group stands for the first node of its list; the current node stays the last node
        // made inside it.
        if (f.first != nullptr && frames_.back().first == nullptr) frames_.back().first = f.first;
      } else {
        current_ = f.saved_current;
        if (line_level_ < 2) {
          root_->SetMeta(f.list_parent);
        } else {
          delete f.list_parent;
          Report(CV_DATA_MSG_META_NOT_TOP);
          break;
        }
      }
    }
    Data* first = frames_.front().first;
    // What is left after an error are open groups and meta lines.
    if (frames_.size() == 1) {
      frames_.clear();
    } else {
      frames_.erase(frames_.begin());
    }
    depth_ = 0;
    return first;
  }

  // One item other than a group or a meta line; returns the node it made, if any.
  Data* ReadItem() {
    int c = c_;
    if (c == '"' || c == '\'') return ReadQuoted();
    if (c == '#') {
      ReadComment();
      return nullptr;
    }
    if (c == '\\') return ReadMultiLine();
    if (c >= 0 && c < 0x20 && c != '\t' && !IsLineEnd(c)) {
      IllegalCharacter();
      return nullptr;
    }
    return ReadBare();
  }

  Data* ReadBare() {
    if (c_ < 0) return nullptr;
    const unsigned char* start = p_ - 1;
    const unsigned char* q = start;
    while (q < end_ && kBare.ok[*q]) ++q;
    size_t length = static_cast<size_t>(q - start);
    if (length == 0) return nullptr;
    if (length >= CV_DATA_TOKEN_BUFFER) {
      Report(CV_DATA_MSG_TOKEN_TOO_LARGE);
      return nullptr;
    }
    Data* node = MakeNode(reinterpret_cast<const char*>(start), length, line_);
    at_line_start_ = false;
    p_ = q;
    Load();
    return node;
  }

  Data* ReadQuoted() {
    const int quote = c_;
    const int line = line_;
    BeginToken();
    tab_check_ = false;
    Advance();
    for (;;) {
      if (c_ < 0) {
        tab_check_ = true;
        Report(CV_DATA_MSG_MISSING_END_QUOTE);
        return nullptr;
      }
      if (c_ == quote) break;
      bool ok;
      if (IsLineEnd(c_)) {
        ok = Put('\n');
      } else if (c_ == '\\') {
        int next = Peek();
        if (next == '"' || next == '\'' || next == '\\') {
          Advance();
          ok = Put(static_cast<unsigned char>(next));
        } else {
          ok = Put('\\');
        }
      } else {
        ok = Put(static_cast<unsigned char>(c_));
      }
      if (!ok) {
        tab_check_ = true;
        return nullptr;
      }
      Advance();
    }
    tab_check_ = true;
    Data* node = MakeNode(token_, token_len_, line);
    Advance();  // the closing quote
    return node;
  }

  void ReadComment() {
    const bool at_start = at_line_start_;
    const unsigned char* start = p_ - 1;
    const unsigned char* q = start;
    while (q < end_ && *q != '\r' && *q != '\n') {
      if (*q == '\t') {
        Report(CV_DATA_MSG_TABS);
        return;
      }
      ++q;
    }
    const char* text = reinterpret_cast<const char*>(start);
    size_t length = static_cast<size_t>(q - start);
    at_line_start_ = false;
    p_ = q;
    Load();
    if (at_start) {
      // Comments are kept as C texts: a NUL byte would end the stored block before its line end, and
      // the writer would then run the next line into the comment.
      pending_.append(text, strnlen(text, length));
      pending_.push_back('\n');
      has_pending_ = true;
    } else {
      std::string comment(text, length);
      current_->SetPostComment(comment.c_str());
    }
  }

  static const unsigned char* AfterLineEnd(const unsigned char* e, const unsigned char* end) {
    if (*e == '\r' && e + 1 < end && e[1] == '\n') return e + 2;
    return e + 1;
  }

  // Indentation of the physical line that holds the byte at `pos`.
  int IndentOfLineAt(const unsigned char* pos) const {
    const unsigned char* b = pos;
    while (b > begin_ && b[-1] != '\r' && b[-1] != '\n') --b;
    int n = 0;
    while (b + n < pos && b[n] == ' ') ++n;
    return n;
  }

  // A value spread over the following lines that are indented deeper than the line of the '\'.
  Data* ReadMultiLine() {
    const int base = IndentOfLineAt(p_ - 1);
    Advance();  // the '\'
    SkipSpaces();
    if (error_) return nullptr;
    if (!IsLineEnd(c_)) {
      Report(CV_DATA_MSG_EXPECTING_NEWLINE, c_);
      return nullptr;
    }
    BeginToken();
    const unsigned char* q = AfterLineEnd(p_ - 1, end_);
    int line = line_ + 1;
    int reference = -1;
    int first_line = 0;
    const unsigned char* last_end = nullptr;  // line end of the last line taken
    int last_line = 0;
    for (;;) {
      const unsigned char* r = q;
      while (r < end_ && *r == ' ') ++r;
      int n = static_cast<int>(r - q);
      if (r < end_ && IsLineEnd(*r)) {  // an empty line belongs to the value wherever it stands
        if (!Put('\n')) return nullptr;
      } else if (r < end_ && n > base) {
        if (reference < 0) {
          reference = n;
          first_line = line;
        }
        const unsigned char* s = r;
        while (s < end_ && !IsLineEnd(*s)) {
          if (*s == '\t') {
            Report(CV_DATA_MSG_TABS);
            return nullptr;
          }
          ++s;
        }
        if (s >= end_) {
          Report(CV_DATA_MSG_EXPECTING_NEWLINE, -1);
          return nullptr;
        }
        for (int i = reference; i < n; ++i) {
          if (!Put(' ')) return nullptr;
        }
        if (!Put(r, static_cast<size_t>(s - r)) || !Put('\n')) return nullptr;
        r = s;
      } else {
        break;
      }
      last_end = r;
      last_line = line;
      q = AfterLineEnd(r, end_);
      ++line;
    }
    if (reference < 0) return nullptr;  // nothing deeper: reading goes on after the '\' line
    Data* node = MakeNode(token_, token_len_, first_line);
    // Resume at the line end of the last line taken.
    p_ = last_end + 1;
    c_ = *last_end;
    line_ = last_line;
    at_line_start_ = false;
    return node;
  }

  void IllegalCharacter() {
    const int left = static_cast<int>(end_ - p_);
    K7Log(K7LOG_ALWAYS, CV_DATA_LOG_ILLEGAL_CHAR, current_->StrValue(), left, c_);
    for (const Data* a = current_->Parent(); a != nullptr; a = a->Parent()) {
      K7Log(K7LOG_ALWAYS, CV_DATA_LOG_ILLEGAL_CHAR_PARENT, a->StrValue(), left, c_);
    }
    Report(CV_DATA_MSG_ILLEGAL_CHAR);
  }

  const unsigned char* p_;  // the byte after the current character
  const unsigned char* end_;
  const unsigned char* begin_;
  int c_ = -1;  // current character, -1 at the end of input
  int line_ = 1;
  bool at_line_start_ = true;
  bool tab_check_ = true;
  bool error_ = false;

  Data* root_;
  Data* current_;
  int depth_ = 0;
  int level_ = 0;
  int line_level_ = 0;
  int indent_[CV_DATA_LEVEL_STACK];
  Data* level_node_[CV_DATA_LEVEL_STACK];
  std::vector<Frame> frames_;

  std::string pending_;
  bool has_pending_ = false;

  char token_[CV_DATA_TOKEN_BUFFER];
  size_t token_len_ = 0;
};

namespace {

bool Parse(Data* root, const unsigned char* text, size_t length) {
  DataReader reader(root, text, length);
  return reader.Run();
}

const unsigned char* SkipByteOrderMark(const unsigned char* text, size_t* length) {
  if (*length >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) {
    *length -= 3;
    return text + 3;
  }
  return text;
}

}  // namespace

bool Data::Load(const char* text, int length) {
  if (text == nullptr || length < 1) return true;
  size_t n = static_cast<size_t>(length);
  const unsigned char* bytes = SkipByteOrderMark(reinterpret_cast<const unsigned char*>(text), &n);
  Clear();
  return Parse(this, bytes, n);
}

bool Data::LoadFromFile(const char* path, bool* not_found, char* error, int error_size) {
  SetValue(path);
  path = value_;  // the caller's text may have been the old value
  if (not_found != nullptr) *not_found = false;
  MemoryMap* map = CvOpenMemoryMap(path, true, 0, error, error_size);
  if (map == nullptr || map->length == 0 || map->data == nullptr) {
    CvCloseMemoryMap(map);
    if (not_found != nullptr) *not_found = true;
    return false;
  }
  // A private copy: the file may change under the mapping while it is read.
  std::vector<unsigned char> copy(static_cast<const unsigned char*>(map->data),
                                  static_cast<const unsigned char*>(map->data) + map->length);
  CvCloseMemoryMap(map);
  size_t n = copy.size();
  const unsigned char* bytes = SkipByteOrderMark(copy.data(), &n);
  Clear();
  return Parse(this, bytes, n);
}
