// A text cut into lines in place: one owned copy of the whole text, line ends overwritten with
// NUL, and the start offset of every line. The delete lists of patch paks and the file lists of
// bulk copies are read through it.
//
// Lines end at CR or LF; runs of line-end bytes produce no empty lines, and a last line without a
// line end is not listed.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class TextLineList {
 public:
  TextLineList() = default;
  ~TextLineList() { Clear(); }
  TextLineList(const TextLineList&) = delete;
  TextLineList& operator=(const TextLineList&) = delete;

  void Clear();
  // Cuts the held text into lines; always true.
  bool Split();
  // Copies size bytes (a NUL is appended) and splits them. A negative size or a null pointer with
  // a non-zero size is refused (false).
  bool LoadFromMemory(const char* data, int32_t size);
  // Reads a whole host file and splits it; logs "can't open file: %s!" and gives false when the
  // file cannot be opened (or read).
  bool LoadFromFile(const char* path);
  int32_t Count() const { return static_cast<int32_t>(lineOffsets_.size()); }
  // No bounds check: index stays below Count().
  const char* Line(int32_t index) const { return text_ + lineOffsets_[index]; }
  // Splits length bytes of text into lines and adds each to *set (a line present already is not
  // added twice). False for a null or empty text; name only names the text in a log line.
  static bool AddLinesToSet(int32_t length, const char* text, std::set<std::string>* set, const char* name);
  // Prints the lines of a fixed sample text to standard output.
  static void SelfTest();

 private:
  char* text_ = nullptr;
  int32_t length_ = 0;  // bytes of text_, the appended NUL included
  std::vector<int32_t> lineOffsets_;
};
