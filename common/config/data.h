// Data: the node type of the library's configuration tree.
//
// Every node carries one text value, an ordered list of child nodes and optional comments. A whole
// document is a root node whose children are the top-level entries; an "attribute" x of a node n is
// the first child of n whose value is x, and the attribute's value is that child's first child.
// The patcher reads patch.g (or its built-in default text) and the disc manifest manifest.g into
// such trees; the indented text format itself is read and written by data_reader.cpp and
// data_writer.cpp (see data_text.h for the diagnostics and the ignore-save table).
//
// A node owns its value, its comments, its meta node and all its children; destroying a node
// destroys its whole subtree. Nodes come from the library's allocator (CvLibraryObject) and their
// texts from CryMalloc, so a node made in one module may be deleted in another. Every operation
// that walks a subtree (destruction, Clear, Clone, ==, Save) does so without recursion, so trees of
// any depth are safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/config/data_text.h"
#include "common/cvcommon_api.h"
#include "common/memory/library_object.h"

class CVCOMMON_API Data : public CvLibraryObject {
 public:
  explicit Data(const char* value = "__none__");
  // Deletes the subtree (Clear), then the value and both comments. A node that still hangs in a
  // tree must be Remove()d first.
  ~Data();
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  // Deletes every child with its subtree and the meta node; value and comments stay.
  void Clear();
  // A new node with a copy of the value and clones of all children in order; comments, meta node
  // and lines are not copied.
  Data* Clone() const;

  // Navigation. Indexes are 0-based; an index out of range (negative included) finds nothing.
  int Size() const;
  Data* ChildAt(int i) const;
  int Index() const;
  const char* ValueAt(int i, const char* default_value) const;
  Data* ChildWithValue(const char* value) const;  // case-sensitive
  Data* NextWithValue(const char* value) const;
  Data* PrevWithValue(const char* value) const;
  // Values equal and children pairwise equal, in order and number; comments, meta nodes and lines
  // are not compared.
  bool operator==(const Data& other) const;
  bool operator!=(const Data& other) const;

  // Links and the node's own record.
  Data* Parent() const;
  Data* FirstChild() const;
  Data* LastChild() const;
  Data* Next() const;
  Data* Prev() const;
  Data* Meta() const;
  const char* PreComment() const;   // null when none
  const char* PostComment() const;  // null when none
  int Line() const;                 // 1-based line of the token read; 0 for nodes made in code

  // Values, converted with the library's number parsers (a text that is no number gives what the
  // parser gives, 0 as a rule; only "true" is true).
  const char* StrValue() const;
  int IntValue() const;
  int64_t Int64Value() const;
  float FloatValue() const;
  double DoubleValue() const;
  bool BoolValue() const;
  void SetValue(const char* value);
  void SetValue(bool value);    // "true" / "false"
  void SetValue(int value);     // "%d"
  void SetValue(float value);   // "%g"
  void SetValue(double value);  // "%g"

  // Attribute reading. `path` is a Find path: parts separated by '.', names (in quotes when they
  // hold '.', '[' or blanks), [n] for the n-th child of that name (or, without a name, the n-th
  // child), [] for the first of all children of that name.
  Data* Find(const char* path) const;
  Data* Attribute(const char* path) const;  // first child of Find(path)
  int IntAttribute(const char* path, int default_value) const;
  int64_t Int64Attribute(const char* path, int64_t default_value) const;
  float FloatAttribute(const char* path, float default_value) const;
  double DoubleAttribute(const char* path, double default_value) const;
  const char* StrAttribute(const char* path, const char* default_value) const;
  bool BoolAttribute(const char* path, bool default_value) const;
  // False when the node or its first child is missing; otherwise true and the value through `out`
  // (when not null).
  bool HasBoolAttribute(const char* path, bool* out) const;
  bool HasIntAttribute(const char* path, int* out) const;
  bool HasInt64Attribute(const char* path, int64_t* out) const;
  bool HasFloatAttribute(const char* path, float* out) const;
  bool HasDoubleAttribute(const char* path, double* out) const;
  bool HasStrAttribute(const char* path, const char** out) const;
  // The typed attribute with the default 0 (false); the narrower integer forms take the int
  // attribute narrowed to their type.
  void GetAttribute(const char* path, bool& out) const;
  void GetAttribute(const char* path, int& out) const;
  void GetAttribute(const char* path, unsigned int& out) const;
  void GetAttribute(const char* path, long& out) const;
  void GetAttribute(const char* path, unsigned char& out) const;
  void GetAttribute(const char* path, short& out) const;
  void GetAttribute(const char* path, unsigned short& out) const;
  void GetAttribute(const char* path, float& out) const;
  void GetAttribute(const char* path, double& out) const;

  // Attribute writing. `name` is the value of a direct child (not a path). When such a child
  // exists, its children and meta node are deleted and `value` becomes its only child; otherwise a
  // child `name` is appended with `value` under it. The node takes ownership of `value`.
  void SetAttribute(const char* name, Data* value);
  void SetAttribute(const char* name, bool value);          // "true" / "false"
  void SetAttribute(const char* name, int value);           // "%d"
  void SetAttribute(const char* name, unsigned int value);  // "%u"
  void SetAttribute(const char* name, float value);         // "%g"
  void SetAttribute(const char* name, double value);        // "%g"
  void SetAttribute(const char* name, int64_t value);       // "%lld"
  void SetAttribute(const char* name, const char* value);

  // Structure changes. Add takes a node without parent and siblings and appends it as the last
  // child (ownership passes to this node); Remove unlinks a node from its parent (the caller owns
  // it then); SetMeta replaces (and deletes) the meta node, null clears it.
  void Add(Data* child);
  void Remove();
  void SetMeta(Data* meta);

  // Comments are stored as given ('#' included, each pre-comment line ending in '\n').
  void SetPreComment(const char* text);
  void SetPostComment(const char* text);

  // The node's Find path from the top level down, cut to `size` bytes and terminated.
  void Path(char* buf, int size) const;

  // Reading the text format. Load parses `length` bytes (no terminator needed) into this node,
  // replacing its children and meta node (a length below 1 changes nothing and returns true); false
  // when a diagnostic was reported, the nodes read before it staying in the tree.
  bool Load(const char* text, int length);
  // Sets the value to `path` and loads the file. A file that is missing, unreadable or empty sets
  // *not_found and leaves the mapping's message in `error` (cut to error_size bytes and terminated);
  // the tree is then unchanged and the result false.
  bool LoadFromFile(const char* path, bool* not_found = nullptr, char* error = nullptr,
                    int error_size = 0);

  // Writing the text format (CR LF line ends, four blanks per level). Save is false when the file
  // cannot be created or a write fails (full disk included); SaveToBuffer and SavePrettyValue are
  // false when the text did not fit the buffer (it is cut and terminated then).
  bool Save(const char* path, bool with_comments) const;
  bool SaveToBuffer(char* buf, int size) const;
  // Only this node's value, bare or quoted as the writer writes it; *length gives the buffer size
  // and receives the bytes written (terminator not counted).
  bool SavePrettyValue(char* buf, int* length) const;

 private:
  // A node whose value text lives in the same block, right behind the node: one allocation for the
  // reader's and Clone's nodes instead of two.
  static Data* NewWithValue(const char* text, size_t length, int line);
  struct InlineValueTag {};
  Data(InlineValueTag, const char* text, size_t length, int line);
  void Unlink();
  static char* CopyText(const char* text);
  static char* CopyText(const char* text, size_t length);
  static void FreeText(char* text);

  char* value_;
  Data* first_child_ = nullptr;
  Data* next_ = nullptr;
  Data* prev_ = nullptr;
  Data* parent_ = nullptr;
  char* pre_comment_ = nullptr;
  char* post_comment_ = nullptr;
  Data* meta_ = nullptr;
  int line_ = 0;
  bool inline_value_ = false;  // value_ points behind the node, into the node's own block
  // Not part of the document: kept so that appending a child (what the reader does for every node)
  // costs O(1) instead of a walk over the siblings.
  Data* last_child_ = nullptr;

  friend class DataReader;
  friend class DataWriter;
};
