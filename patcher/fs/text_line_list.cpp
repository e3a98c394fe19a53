/*
 * Holds one heap copy of a text and cuts it into NUL-terminated lines without copying them. Both
 * loaders fill the buffer, append a NUL and hand over to Split, which records where each line
 * starts. Line pointers lead into that buffer, so they die with the next successful load, Clear or
 * the destructor.
 */
#include "patcher/fs/text_line_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/file/file_utils.h"
#include "common/log/log.h"

void TextLineList::Clear() {
  std::free(text_);
  text_ = nullptr;
  length_ = 0;
  lineOffsets_.clear();
  lineOffsets_.shrink_to_fit();
}

// Runs once per load, since it overwrites the line ends it searches for. Only the first end byte
// after a line becomes NUL: "ab\r\n\ncd\n" gives offsets 0 and 5, with NULs at 2 and 7.
bool TextLineList::Split() {
  bool atLineStart = true;
  int32_t openLine = 0;
  for (int32_t i = 0; i < length_; ++i) {
    char c = text_[i];
    if (c == '\r' || c == '\n') {
      if (!atLineStart) {
        text_[i] = '\0';
        lineOffsets_.push_back(openLine);
      }
      atLineStart = true;
    } else if (atLineStart) {
      openLine = i;
      atLineStart = false;
    }
  }
  return true;
}

bool TextLineList::LoadFromMemory(const char* data, int32_t size) {
  // The largest int32_t is refused because length_ counts the appended NUL and would overflow. A
  // refusal here keeps the text held before.
  if (size < 0 || (data == nullptr && size > 0) || size == std::numeric_limits<int32_t>::max()) return false;
  // Frees the old buffer before the copy, so data must not point into this list's own text.
  Clear();
  text_ = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (text_ == nullptr) return false;
  if (size > 0) std::memcpy(text_, data, static_cast<size_t>(size));
  text_[size] = '\0';
  length_ = size + 1;
  return Split();
}

bool TextLineList::LoadFromFile(const char* path) {
  HANDLE file = CvOpenFile(path ? path : "", 0, 0644);
  if (file == INVALID_HANDLE_VALUE || file == nullptr) {
    K7Log(K7LOG_WARNING, "can't open file: %s!", path ? path : "");
    return false;
  }
  int64_t size = CvGetFileSize(file);
  // The list's offsets are 32-bit: a text that does not fit (or a size that cannot be read) is
  // refused instead of being cut.
  if (size < 0 || size >= std::numeric_limits<int32_t>::max()) {
    CvCloseFile(file);
    return false;
  }
  Clear();
  text_ = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (text_ == nullptr) {
    CvCloseFile(file);
    return false;
  }
  int64_t got = 0;
  while (got < size) {
    unsigned n = CvReadFile(file, text_ + got, static_cast<unsigned>(size - got));
    if (n == 0xFFFFFFFFu || n == 0) break;
    got += n;
  }
  CvCloseFile(file);
  text_[got] = '\0';
  length_ = static_cast<int32_t>(got) + 1;
  return Split();
}

bool TextLineList::AddLinesToSet(int32_t length, const char* text, std::set<std::string>* set, const char* name) {
  if (text == nullptr || length <= 0 || set == nullptr) return false;
  TextLineList list;
  if (!list.LoadFromMemory(text, length)) {
    K7Log(K7LOG_WARNING, "can't parse data %s!", name != nullptr ? name : "");
    return false;
  }
  // The set stores its own strings, which outlive the local list.
  for (int32_t i = 0; i < list.Count(); ++i) set->insert(list.Line(i));
  return true;
}

void TextLineList::SelfTest() {
  static const char kSample[] =
      "/bin32/Lumenfield.exe\r\n/bin32/crynetwork.dll\n/bin32/some space inside/crynetwork.dll\r\n"
      "/bin32/cryphysics.dll\r\n";
  TextLineList list;
  // The literal's own NUL is left out, as loading appends one.
  list.LoadFromMemory(kSample, static_cast<int32_t>(sizeof kSample - 1));
  for (int32_t i = 0; i < list.Count(); ++i) std::printf("line(%d): %s\n", i, list.Line(i));
}
