// The configuration tree: construction, destruction, navigation, values and attributes.
//
// Subtree walks use the parent and sibling links instead of recursion: a document read from outside
// (a hostile manifest.g) can hold a chain of any depth on one line.
#include "common/config/data.h"

#include <cstring>

#include "common/memory/cry_memory.h"
#include "common/text/format.h"
#include "common/text/number_text.h"
#include "common/text/string_utils.h"

// A null text is stored as an empty string, so value_ is never null and the strcmp and strlen
// calls on it need no check.
char* Data::CopyText(const char* text) {
  if (text == nullptr) text = "";
  return CopyText(text, strlen(text));
}

// Takes exactly `length` bytes, so the source needs no terminator. With length 0 the memcpy is
// skipped and `text` is not read at all.
char* Data::CopyText(const char* text, size_t length) {
  size_t allocated = 0;
  char* copy = static_cast<char*>(CryMalloc(length + 1, allocated));
  if (length > 0) memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

void Data::FreeText(char* text) {
  if (text != nullptr) CryFree(text);
}

Data::Data(const char* value) : value_(CopyText(value)) {}

// Must only run on a block with length + 1 bytes behind the node, which NewWithValue provides:
// value_ is the first byte past the object itself.
Data::Data(InlineValueTag, const char* text, size_t length, int line)
    : value_(reinterpret_cast<char*>(this + 1)), line_(line), inline_value_(true) {
  if (length > 0) memcpy(value_, text, length);
  value_[length] = '\0';
}

Data* Data::NewWithValue(const char* text, size_t length, int line) {
  // A plain new would reserve sizeof(Data) alone. For the text "speed" (length 5) the block is
  // sizeof(Data) + 6 bytes: node, five characters, terminator. Deleting the node gives back both
  // together.
  void* block = CvLibraryObject::operator new(sizeof(Data) + length + 1);
  return new (block) Data(InlineValueTag{}, text, length, line);
}

Data::~Data() {
  Clear();
  // Inline text is not an allocation of its own, so passing it to CryFree would hand over an
  // address inside the node's block.
  if (!inline_value_) FreeText(value_);
  FreeText(pre_comment_);
  FreeText(post_comment_);
}

void Data::Clear() {
  // Every child subtree and the meta subtree are taken apart bottom-up: descend to a node without
  // children or meta node, delete it, continue with its next sibling or its parent. A meta node is
  // first moved into the child list of its owner so it is walked like any child.
  Data* meta = meta_;
  // The links of this node are cut before anything is deleted, so it is already an empty node
  // while the walk runs and can be filled again afterwards.
  meta_ = nullptr;
  if (meta != nullptr) {
    meta->parent_ = this;
    meta->prev_ = nullptr;
    meta->next_ = first_child_;
    if (first_child_ != nullptr) first_child_->prev_ = meta;
    first_child_ = meta;
    if (last_child_ == nullptr) last_child_ = meta;
  }
  Data* node = first_child_;
  first_child_ = nullptr;
  last_child_ = nullptr;
  while (node != nullptr) {
    if (node->meta_ != nullptr) {
      Data* m = node->meta_;
      // Cleared so that the node is not seen to have a meta node again when the walk comes back to
      // it.
      node->meta_ = nullptr;
      m->parent_ = node;
      m->prev_ = nullptr;
      m->next_ = node->first_child_;
      if (node->first_child_ != nullptr) node->first_child_->prev_ = m;
      node->first_child_ = m;
      if (node->last_child_ == nullptr) node->last_child_ = m;
    }
    if (node->first_child_ != nullptr) {
      Data* child = node->first_child_;
      // Cutting the child links marks the node as opened. When the walk climbs back from its last
      // child, it finds no children and deletes the node. For children A(A1, A2) and B the order
      // is A1, A2, A, B.
      node->first_child_ = nullptr;
      node->last_child_ = nullptr;
      node = child;
      continue;
    }
    // Both links must be read before the delete, as the node's memory is gone after it.
    Data* next = node->next_;
    Data* up = node->parent_;
    delete node;  // no children and no meta node left: the destructor does not walk
    if (next != nullptr) {
      node = next;
    } else {
      // Reaching this node ends the walk; it is the caller's to keep or, from the destructor,
      // already being destroyed.
      node = (up == this) ? nullptr : up;
    }
  }
}

Data* Data::Clone() const {
  // The third argument is the line number: copies get 0, like other nodes made in code.
  Data* root = NewWithValue(value_, strlen(value_), 0);
  // `from` walks this subtree in document order; `to` is always the clone of from's parent.
  const Data* from = first_child_;
  Data* to = root;
  while (from != nullptr) {
    Data* copy = NewWithValue(from->value_, strlen(from->value_), 0);
    to->Add(copy);
    if (from->first_child_ != nullptr) {
      to = copy;
      from = from->first_child_;
      continue;
    }
    // Climb until an ancestor has a next sibling, moving `to` up one level with each step. The
    // test against `this` comes before `to` moves, because at that point `to` is already the root
    // and has no parent to go to.
    while (from->next_ == nullptr) {
      from = from->parent_;
      if (from == this) return root;
      to = to->parent_;
    }
    from = from->next_;
  }
  return root;
}

// Counts by walking the list, and ChildAt walks it too, so a loop over indexes costs quadratic
// time; FirstChild and Next visit the same nodes in one pass.
int Data::Size() const {
  int n = 0;
  for (const Data* c = first_child_; c != nullptr; c = c->next_) ++n;
  return n;
}

Data* Data::ChildAt(int i) const {
  if (i < 0) return nullptr;
  Data* c = first_child_;
  while (c != nullptr && i > 0) {
    c = c->next_;
    --i;
  }
  return c;
}

// Counts the earlier siblings, so a first child and a node without a parent both give 0.
int Data::Index() const {
  int n = 0;
  for (const Data* p = prev_; p != nullptr; p = p->prev_) ++n;
  return n;
}

// The result points at the child's own text, not a copy; it lasts until that child gets a new
// value or is deleted.
const char* Data::ValueAt(int i, const char* default_value) const {
  Data* c = ChildAt(i);
  return c != nullptr ? c->value_ : default_value;
}

Data* Data::ChildWithValue(const char* value) const {
  for (Data* c = first_child_; c != nullptr; c = c->next_) {
    if (CvCompareString(c->value_, value) == 0) return c;
  }
  return nullptr;
}

// The search starts behind this node, so ChildWithValue followed by repeated NextWithValue calls
// visits every child with the same value once, in order.
Data* Data::NextWithValue(const char* value) const {
  for (Data* c = next_; c != nullptr; c = c->next_) {
    if (CvCompareString(c->value_, value) == 0) return c;
  }
  return nullptr;
}

Data* Data::PrevWithValue(const char* value) const {
  for (Data* c = prev_; c != nullptr; c = c->prev_) {
    if (CvCompareString(c->value_, value) == 0) return c;
  }
  return nullptr;
}

bool Data::operator==(const Data& other) const {
  if (strcmp(value_, other.value_) != 0) return false;
  // Both subtrees are walked in step; any difference in shape or value ends the walk.
  const Data* a = first_child_;
  const Data* b = other.first_child_;
  while (a != nullptr && b != nullptr) {
    if (strcmp(a->value_, b->value_) != 0) return false;
    // One side having children while the other has none is already a difference in shape.
    if (a->first_child_ != nullptr || b->first_child_ != nullptr) {
      if (a->first_child_ == nullptr || b->first_child_ == nullptr) return false;
      a = a->first_child_;
      b = b->first_child_;
      continue;
    }
    // Both sides climb together and so stay at the same depth. If only one of them has a next
    // sibling, the child counts differ. When `a` arrives at this node, `b` is at `other` and
    // everything has matched.
    while (a->next_ == nullptr || b->next_ == nullptr) {
      if (a->next_ != nullptr || b->next_ != nullptr) return false;
      a = a->parent_;
      b = b->parent_;
      if (a == this) return true;
    }
    a = a->next_;
    b = b->next_;
  }
  // Reached only when at least one of the two top nodes has no children, since the loop otherwise
  // returns by itself; the nodes are then equal only if both have none.
  return a == nullptr && b == nullptr;
}

bool Data::operator!=(const Data& other) const { return !(*this == other); }

Data* Data::Parent() const { return parent_; }
Data* Data::FirstChild() const { return first_child_; }
Data* Data::LastChild() const { return last_child_; }
Data* Data::Next() const { return next_; }
Data* Data::Prev() const { return prev_; }
Data* Data::Meta() const { return meta_; }
const char* Data::PreComment() const { return pre_comment_; }
const char* Data::PostComment() const { return post_comment_; }
int Data::Line() const { return line_; }

const char* Data::StrValue() const { return value_; }
int Data::IntValue() const { return CvAtoI32(value_, nullptr, 10); }
int64_t Data::Int64Value() const { return CvAtoI64(value_, nullptr, 10); }
float Data::FloatValue() const { return CvAtoF32(value_, nullptr); }
double Data::DoubleValue() const { return CvAtoF64(value_, nullptr); }
bool Data::BoolValue() const { return CvAtoBool(value_, nullptr); }

void Data::SetValue(const char* value) {
  char* copy = CopyText(value);  // value may point into the old text
  if (!inline_value_) FreeText(value_);
  value_ = copy;
  // From here on the value is a separate allocation that the destructor must free. A former inline
  // text stays unused in the node's block until the node is deleted.
  inline_value_ = false;
}

void Data::SetValue(bool value) { SetValue(value ? "true" : "false"); }

void Data::SetValue(int value) {
  // The longest int text, "-2147483648", takes 11 characters and a terminator.
  char buf[16];
  CvFormatString(buf, sizeof(buf), "%d", value);
  SetValue(buf);
}

// "%g" keeps six significant digits: 1234567 is stored as "1.23457e+06" and reads back as 1234570.
void Data::SetValue(float value) {
  char buf[16];
  CvFormatString(buf, sizeof(buf), "%g", static_cast<double>(value));
  SetValue(buf);
}

void Data::SetValue(double value) {
  // The format engine refuses "%lg" (no length letter with floating-point conversions), which would
  // store an empty text: "%g" takes the double as it is.
  char buf[32];
  CvFormatString(buf, sizeof(buf), "%g", value);
  SetValue(buf);
}

// In a tree where node "speed" has the child "5", the path "speed" gives the node "5". A missing
// node and a node without children both give null, so the typed readers below treat them alike.
Data* Data::Attribute(const char* path) const {
  Data* node = Find(path);
  return node != nullptr ? node->first_child_ : nullptr;
}

// The default stands in only for a missing attribute. One that is present but holds no number
// gives the parser's result instead.
int Data::IntAttribute(const char* path, int default_value) const {
  Data* a = Attribute(path);
  return a != nullptr ? a->IntValue() : default_value;
}

int64_t Data::Int64Attribute(const char* path, int64_t default_value) const {
  Data* a = Attribute(path);
  return a != nullptr ? a->Int64Value() : default_value;
}

float Data::FloatAttribute(const char* path, float default_value) const {
  Data* a = Attribute(path);
  return a != nullptr ? a->FloatValue() : default_value;
}

double Data::DoubleAttribute(const char* path, double default_value) const {
  Data* a = Attribute(path);
  return a != nullptr ? a->DoubleValue() : default_value;
}

// Returns either the caller's own default pointer or text inside the tree, which is deleted once
// SetAttribute replaces that attribute.
const char* Data::StrAttribute(const char* path, const char* default_value) const {
  Data* a = Attribute(path);
  return a != nullptr ? a->value_ : default_value;
}

bool Data::BoolAttribute(const char* path, bool default_value) const {
  Data* a = Attribute(path);
  return a != nullptr ? a->BoolValue() : default_value;
}

// On false `out` is left untouched, so a caller can preset it; passing null only asks whether the
// attribute exists.
bool Data::HasBoolAttribute(const char* path, bool* out) const {
  Data* a = Attribute(path);
  if (a == nullptr) return false;
  if (out != nullptr) *out = a->BoolValue();
  return true;
}

bool Data::HasIntAttribute(const char* path, int* out) const {
  Data* a = Attribute(path);
  if (a == nullptr) return false;
  if (out != nullptr) *out = a->IntValue();
  return true;
}

bool Data::HasInt64Attribute(const char* path, int64_t* out) const {
  Data* a = Attribute(path);
  if (a == nullptr) return false;
  if (out != nullptr) *out = a->Int64Value();
  return true;
}

bool Data::HasFloatAttribute(const char* path, float* out) const {
  Data* a = Attribute(path);
  if (a == nullptr) return false;
  if (out != nullptr) *out = a->FloatValue();
  return true;
}

bool Data::HasDoubleAttribute(const char* path, double* out) const {
  Data* a = Attribute(path);
  if (a == nullptr) return false;
  if (out != nullptr) *out = a->DoubleValue();
  return true;
}

bool Data::HasStrAttribute(const char* path, const char** out) const {
  Data* a = Attribute(path);
  if (a == nullptr) return false;
  if (out != nullptr) *out = a->value_;
  return true;
}

// Unlike the Has forms, these overloads write `out` in every case, so a preset value does not
// survive a missing attribute.
void Data::GetAttribute(const char* path, bool& out) const { out = BoolAttribute(path, false); }
void Data::GetAttribute(const char* path, int& out) const { out = IntAttribute(path, 0); }
void Data::GetAttribute(const char* path, unsigned int& out) const {
  // A negative value wraps around: "-1" becomes 4294967295.
  out = static_cast<unsigned int>(IntAttribute(path, 0));
}
void Data::GetAttribute(const char* path, long& out) const { out = IntAttribute(path, 0); }
void Data::GetAttribute(const char* path, unsigned char& out) const {
  // Only the low eight bits remain, so "300" becomes 44.
  out = static_cast<unsigned char>(IntAttribute(path, 0));
}
void Data::GetAttribute(const char* path, short& out) const {
  out = static_cast<short>(IntAttribute(path, 0));
}
void Data::GetAttribute(const char* path, unsigned short& out) const {
  out = static_cast<unsigned short>(IntAttribute(path, 0));
}
void Data::GetAttribute(const char* path, float& out) const { out = FloatAttribute(path, 0.0f); }
void Data::GetAttribute(const char* path, double& out) const { out = DoubleAttribute(path, 0.0); }

void Data::SetAttribute(const char* name, Data* value) {
  Data* key = ChildWithValue(name);
  if (key != nullptr) {
    // The key node itself is reused and keeps its place among its siblings, its comments and its
    // line. Since its old children are deleted here, `value` must not be one of them.
    key->Clear();
  } else {
    key = new Data(name);
    Add(key);
  }
  // A null value leaves the key without children, and reading the attribute then gives the
  // default.
  if (value != nullptr) key->Add(value);
}

void Data::SetAttribute(const char* name, bool value) {
  SetAttribute(name, new Data(value ? "true" : "false"));
}

void Data::SetAttribute(const char* name, int value) {
  char buf[16];
  CvFormatString(buf, sizeof(buf), "%d", value);
  SetAttribute(name, new Data(buf));
}

void Data::SetAttribute(const char* name, unsigned int value) {
  char buf[16];
  CvFormatString(buf, sizeof(buf), "%u", value);
  SetAttribute(name, new Data(buf));
}

void Data::SetAttribute(const char* name, float value) {
  char buf[16];
  CvFormatString(buf, sizeof(buf), "%g", static_cast<double>(value));
  SetAttribute(name, new Data(buf));
}

void Data::SetAttribute(const char* name, double value) {
  char buf[32];
  CvFormatString(buf, sizeof(buf), "%g", value);  // see SetValue(double)
  SetAttribute(name, new Data(buf));
}

void Data::SetAttribute(const char* name, int64_t value) {
  char buf[32];
  // int64_t is plain long on some platforms, so the cast makes the argument match "%lld".
  CvFormatString(buf, sizeof(buf), "%lld", static_cast<long long>(value));
  SetAttribute(name, new Data(buf));
}

// The new node copies the text before the old value is deleted, so `value` may come from
// StrAttribute on the same name.
void Data::SetAttribute(const char* name, const char* value) { SetAttribute(name, new Data(value)); }

// The child's links are overwritten without a look at their old contents. A node still hanging
// elsewhere would leave its former siblings pointing at it, so it has to be removed there first.
void Data::Add(Data* child) {
  if (child == nullptr) return;
  child->parent_ = this;
  child->next_ = nullptr;
  child->prev_ = last_child_;
  if (last_child_ != nullptr) {
    last_child_->next_ = child;
  } else {
    first_child_ = child;
  }
  last_child_ = child;
}

void Data::Unlink() {
  // A node without a parent is in no child list, so there is nothing to undo and a second call
  // does no harm.
  if (parent_ == nullptr) return;
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    // Without a previous sibling the node was the first child, so the parent's own link has to
    // move; the last child is handled the same way below.
    parent_->first_child_ = next_;
  }
  if (next_ != nullptr) {
    next_->prev_ = prev_;
  } else {
    parent_->last_child_ = prev_;
  }
  // With its links cleared, the node can be passed to Add again.
  parent_ = nullptr;
  next_ = nullptr;
  prev_ = nullptr;
}

void Data::Remove() { Unlink(); }

void Data::SetMeta(Data* meta) {
  // Setting the same meta node again must stop here, or the delete below would destroy the node
  // that was just kept.
  if (meta == meta_) return;
  Data* old = meta_;
  meta_ = meta;
  delete old;
}

void Data::SetPreComment(const char* text) {
  // The copy is made before the old comment is freed, so `text` may point into it. Null removes
  // the comment, while an empty text is stored as an empty comment.
  char* copy = text != nullptr ? CopyText(text) : nullptr;
  FreeText(pre_comment_);
  pre_comment_ = copy;
}

void Data::SetPostComment(const char* text) {
  char* copy = text != nullptr ? CopyText(text) : nullptr;
  FreeText(post_comment_);
  post_comment_ = copy;
}
