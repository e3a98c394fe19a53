// Find paths of the configuration tree: looking a node up by path (Data::Find) and writing a node's
// path (Data::Path).
//
// A path is read part by part from the front: a quoted name ("..." or '...', which may hold '.',
// '[' and blanks), a lone '.' (separator), an index [n] or the all-of part [], a {...} name (kept
// with its opening brace, without its closing one), or a plain name that runs to the next special
// character. Parts are compared in place against the node values, so a part of any length is
// looked up as written; nothing is copied into a fixed buffer.
#include <cstring>
#include <vector>

#include "common/config/data.h"
#include "common/text/format.h"
#include "common/text/string_utils.h"

namespace {

enum PartKind { kPartName, kPartSeparator, kPartIndex, kPartAllOf, kPartBadIndex };

struct PathPart {
  PartKind kind;
  const char* text;  // name text (not terminated)
  size_t length;
  long long index;  // index parts; -1 when the digits do not fit an int
};

// Bytes that end a plain name.
bool EndsName(char c) {
  switch (c) {
    case '.': case '[': case ']': case '{': case '}': case '"': case '(': case ')': case ',':
    case ';': case ' ': case '\t': case '\0':
      return true;
    default:
      return false;
  }
}

class PathReader {
 public:
  explicit PathReader(const char* path) : p_(path) {}

  // Reads the next part; false at the end of the path.
  bool Next(PathPart* part) {
    part->index = 0;
    if (empty_name_pending_) {
      // A plain name stopped at a byte other than '.' or '[': the rest, starting with that byte,
      // reads as an empty name (the byte is taken with it so the walk always moves on).
      empty_name_pending_ = false;
      part->kind = kPartName;
      part->text = p_;
      part->length = 0;
      ++p_;
      return true;
    }
    char c = *p_;
    if (c == '\0') return false;
    if (c == '"' || c == '\'') {
      const char* start = ++p_;
      while (*p_ != '\0' && *p_ != c) ++p_;
      part->kind = kPartName;
      part->text = start;
      part->length = static_cast<size_t>(p_ - start);
      if (*p_ == c) ++p_;
      return true;
    }
    if (c == '.') {
      ++p_;
      part->kind = kPartSeparator;
      return true;
    }
    if (c == '[') {
      const char* start = ++p_;
      while (*p_ != '\0' && *p_ != ']') ++p_;
      const char* stop = p_;
      if (*p_ == ']') ++p_;
      if (stop == start) {
        part->kind = kPartAllOf;
        return true;
      }
      long long value = 0;
      for (const char* d = start; d < stop; ++d) {
        if (*d < '0' || *d > '9') {
          part->kind = kPartBadIndex;
          return true;
        }
        if (value >= 0) {
          value = value * 10 + (*d - '0');
          if (value > 0x7FFFFFFF) value = -1;  // no node has that many siblings
        }
      }
      part->kind = kPartIndex;
      part->index = value;
      return true;
    }
    if (c == '{') {
      const char* start = p_++;
      while (*p_ != '\0' && *p_ != '}') ++p_;
      part->kind = kPartName;
      part->text = start;  // keeps the opening brace
      part->length = static_cast<size_t>(p_ - start);
      if (*p_ == '}') ++p_;  // loses the closing one
      return true;
    }
    const char* start = p_;
    while (!EndsName(*p_)) ++p_;
    part->kind = kPartName;
    part->text = start;
    part->length = static_cast<size_t>(p_ - start);
    if (*p_ != '\0' && *p_ != '.' && *p_ != '[') {
      if (part->length == 0) {
        ++p_;  // the empty name itself: take the stopping byte
      } else {
        empty_name_pending_ = true;
      }
    }
    return true;
  }

 private:
  const char* p_;
  bool empty_name_pending_ = false;
};

bool ValueIs(const char* value, const PathPart& part) {
  return strncmp(value, part.text, part.length) == 0 && value[part.length] == '\0';
}

}  // namespace

Data* Data::Find(const char* path) const {
  if (path == nullptr) return nullptr;
  Data* current = const_cast<Data*>(this);
  bool have_name = false;
  PathPart name{};
  Data* name_parent = nullptr;  // where the remembered name was looked up
  PathReader reader(path);
  PathPart part;
  while (reader.Next(&part)) {
    switch (part.kind) {
      case kPartName: {
        Data* found = nullptr;
        for (Data* c = current->first_child_; c != nullptr; c = c->next_) {
          if (ValueIs(c->value_, part)) {
            found = c;
            break;
          }
        }
        if (found == nullptr) return nullptr;
        name_parent = current;
        name = part;
        have_name = true;
        current = found;
        break;
      }
      case kPartSeparator:
        have_name = false;
        break;
      case kPartBadIndex:
        return nullptr;
      case kPartIndex: {
        if (part.index < 0) return nullptr;
        long long n = part.index;
        Data* found = nullptr;
        if (have_name) {
          for (Data* c = name_parent->first_child_; c != nullptr; c = c->next_) {
            if (ValueIs(c->value_, name) && n-- == 0) {
              found = c;
              break;
            }
          }
        } else {
          for (Data* c = current->first_child_; c != nullptr; c = c->next_) {
            if (n-- == 0) {
              found = c;
              break;
            }
          }
        }
        if (found == nullptr) return nullptr;
        current = found;
        have_name = false;
        break;
      }
      case kPartAllOf:
        // All children of the name's parent carrying that name; the walk ends with the first of
        // them, which is the node the name itself reached.
        if (!have_name) return nullptr;
        for (Data* c = name_parent->first_child_; c != nullptr; c = c->next_) {
          if (ValueIs(c->value_, name)) return c;
        }
        return nullptr;
    }
  }
  return current;
}

namespace {

// The node's own part: its value (in apostrophes when it holds a '.'), then "[n]" when n earlier
// siblings carry the same value.
void AppendOwnPart(const Data* node, char* buf, int size) {
  int earlier = 0;
  for (const Data* p = node->Prev(); p != nullptr; p = p->Prev()) {
    if (strcmp(p->StrValue(), node->StrValue()) == 0) ++earlier;
  }
  char index[16] = "";
  if (earlier > 0) CvFormatString(index, sizeof(index), "[%d]", earlier);
  int used = static_cast<int>(strnlen(buf, static_cast<size_t>(size)));
  if (used >= size - 1) return;
  const char* fmt = strchr(node->StrValue(), '.') != nullptr ? "'%s'%s" : "%s%s";
  CvFormatString(buf + used, size - used, fmt, node->StrValue(), index);
}

}  // namespace

void Data::Path(char* buf, int size) const {
  if (buf == nullptr || size <= 0) return;
  buf[0] = '\0';
  if (parent_ == nullptr) {
    CvCopyString(buf, size, value_);
    return;
  }
  // From the top-level ancestor (the one whose parent is a root) down to this node.
  std::vector<const Data*> chain;
  for (const Data* n = this; n->parent_ != nullptr; n = n->parent_) chain.push_back(n);
  for (size_t i = chain.size(); i-- > 0;) {
    AppendOwnPart(chain[i], buf, size);
    if (i > 0) CvCatString(buf, size, ".");
  }
}
