// CryInlineStringT<char, N>: a string with an inline buffer of N characters for short-lived texts
// (service reply fields, names in loops). A text of at most N - 1 characters lives in the object;
// a longer one moves to a heap buffer (new[] / delete[], never the memory manager), which stays with
// the object until Reset or destruction. Not shared, not reference-counted: every object owns its
// storage. Copy and move are defined (never bitwise), so returns by value are safe.
// Used with N = 32, 64, 128, 256 and 4096.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

template <class T, int N>
class CryInlineStringT {
  static_assert(N >= 2, "room for one character and the terminator");

 public:
  CryInlineStringT() { SetInlineEmpty(); }
  CryInlineStringT(const T* text) {
    SetInlineEmpty();
    if (text != nullptr && text[0] != 0) {
      int n = static_cast<int>(std::strlen(text));
      AllocBuffer(n);
      std::memcpy(data_, text, n);
    }
  }
  CryInlineStringT(const T* chars, int n) {
    SetInlineEmpty();
    if (chars != nullptr && n > 0) {
      AllocBuffer(n);
      std::memcpy(data_, chars, n);
    }
  }
  CryInlineStringT(const CryInlineStringT& other) : CryInlineStringT(other.data_, other.length_) {}
  CryInlineStringT(CryInlineStringT&& other) noexcept {
    SetInlineEmpty();
    TakeFrom(other);
  }
  ~CryInlineStringT() { FreeHeapBuffer(data_); }

  CryInlineStringT& operator=(const CryInlineStringT& other) {
    if (this != &other) AssignChars(other.data_, other.length_);
    return *this;
  }
  CryInlineStringT& operator=(CryInlineStringT&& other) noexcept {
    if (this != &other) {
      Reset();
      TakeFrom(other);
    }
    return *this;
  }
  CryInlineStringT& operator=(const T* text) {
    AssignChars(text, text != nullptr ? static_cast<int>(std::strlen(text)) : 0);
    return *this;
  }

  int GetLength() const { return length_; }
  int GetCapacity() const { return capacity_; }
  bool IsEmpty() const { return length_ == 0; }
  bool IsInline() const { return data_ == inline_; }
  const T* c_str() const { return data_; }
  operator const T*() const { return data_; }
  // Writable characters (after AllocBuffer).
  T* GetData() { return data_; }

  // n = 0: the empty inline text. n + 1 <= N: the inline buffer. Otherwise a heap buffer of n + 1
  // characters. Length n, terminator at n; the caller fills the characters. A heap buffer held
  // before is given back (its text is not kept).
  void AllocBuffer(int n) {
    T* old = TakeStorage(n);
    if (old != data_) FreeHeapBuffer(old);
  }

  // Deletes p unless it is this object's inline buffer (or null).
  void FreeHeapBuffer(T* p) {
    if (p != inline_ && p != nullptr) delete[] p;
  }

  void Reset() {
    FreeHeapBuffer(data_);
    SetInlineEmpty();
  }

  // Reuses a buffer that is large enough (capacity never shrinks here); else exact new storage.
  void AssignChars(const T* chars, int n) {
    if (n < 0 || chars == nullptr) n = 0;
    if (capacity_ < n) {
      Reset();
      AllocBuffer(n);
      std::memcpy(data_, chars, n);
    } else {
      if (n > 0) std::memmove(data_, chars, n);
      length_ = n;
      data_[n] = 0;
    }
  }

  void AppendChars(const T* chars, int n) {
    if (n <= 0 || chars == nullptr) return;
    if (static_cast<int64_t>(length_) + n <= capacity_) {
      std::memmove(data_ + length_, chars, n);
      length_ += n;
      data_[length_] = 0;
    } else {
      Concatenate(data_, length_, chars, n);
    }
  }
  void Append(const T* text) {
    if (text != nullptr) AppendChars(text, static_cast<int>(std::strlen(text)));
  }

  // New storage of max(2 lenA, lenA + lenB), at least 8, holding a then b; the old heap buffer is
  // given back once the characters are copied (a and b may point into it).
  void Concatenate(const T* a, int lenA, const T* b, int lenB) {
    if (lenA == 0 && lenB == 0) return;
    int total = CheckedLength(static_cast<int64_t>(lenA) + lenB);
    // Doubling stops at the longest text the length field can hold.
    int64_t grown = 2 * static_cast<int64_t>(lenA) > total ? 2 * static_cast<int64_t>(lenA) : total;
    int capacity = grown > kMaxLength ? kMaxLength : static_cast<int>(grown);
    if (capacity < 8) capacity = 8;
    if (capacity + 1 <= N) {
      // Only reachable from outside AppendChars: keep the text in a temporary while the inline
      // buffer is rewritten.
      T temp[N];
      std::memcpy(temp, a, lenA);
      std::memcpy(temp + lenA, b, lenB);
      T* old = data_;
      std::memcpy(inline_, temp, lenA + lenB);
      FreeHeapBuffer(old);
      data_ = inline_;
      capacity_ = N - 1;
    } else {
      T* fresh = new T[static_cast<size_t>(capacity) + 1];
      std::memcpy(fresh, a, lenA);
      std::memcpy(fresh + lenA, b, lenB);
      FreeHeapBuffer(data_);
      data_ = fresh;
      capacity_ = capacity;
    }
    length_ = lenA + lenB;
    data_[length_] = 0;
  }

  void AppendFill(int n, T c) {
    if (n <= 0) return;
    if (static_cast<int64_t>(length_) + n < capacity_) {
      std::memset(data_ + length_, c, n);
      length_ += n;
      data_[length_] = 0;
      return;
    }
    int oldLength = length_;
    T* old = TakeStorage(CheckedLength(static_cast<int64_t>(oldLength) + n));
    if (old != data_) {
      std::memcpy(data_, old, oldLength);
      FreeHeapBuffer(old);
    }
    std::memset(data_ + oldLength, c, n);
  }

  // Removes count characters at pos (count clipped to the rest).
  void Erase(int pos, int count) {
    if (pos < 0 || pos >= length_) return;
    if (count > length_ - pos || count < 0) count = length_ - pos;
    if (count == 0) return;
    std::memmove(data_ + pos, data_ + pos + count, length_ - pos - count + 1);
    length_ -= count;
  }

  CryInlineStringT Substring(int pos, int count = -1) const {
    if (pos < 0 || pos >= length_) return CryInlineStringT();
    if (count < 0 || count > length_ - pos) count = length_ - pos;
    return CryInlineStringT(data_ + pos, count);
  }

  int FindString(const T* pattern, int start = 0) const {
    if (start < 0 || start > length_ || pattern == nullptr) return -1;
    const T* found = std::strstr(data_ + start, pattern);
    return found != nullptr ? static_cast<int>(found - data_) : -1;
  }

  bool operator==(const T* other) const { return other != nullptr && std::strcmp(data_, other) == 0; }

 private:
  // The length is a signed 32-bit field: a longer text cannot be held, and is refused the way new[]
  // refuses storage it cannot give (std::bad_alloc), before anything changes.
  static constexpr int kMaxLength = INT32_MAX - 1;
  static int CheckedLength(int64_t n) {
    if (n > kMaxLength) throw std::bad_alloc();
    return static_cast<int>(n);
  }

  void SetInlineEmpty() {
    length_ = 0;
    capacity_ = N - 1;
    data_ = inline_;
    inline_[0] = 0;
  }

  // Points the object at storage for n characters (length n, terminator written) and returns the
  // storage it held before, which the caller copies from and then gives back.
  T* TakeStorage(int n) {
    T* old = data_;
    if (n <= 0) {
      if (old != inline_) {
        data_ = inline_;
      }
      length_ = 0;
      capacity_ = N - 1;
      inline_[0] = 0;
      return old;
    }
    if (n < N) {
      data_ = inline_;
      capacity_ = N - 1;
    } else {
      data_ = new T[static_cast<size_t>(n) + 1];
      capacity_ = n;
    }
    length_ = n;
    data_[n] = 0;
    return old;
  }

  void TakeFrom(CryInlineStringT& other) {
    if (other.data_ == other.inline_) {
      std::memcpy(inline_, other.inline_, other.length_ + 1);
      length_ = other.length_;
    } else {
      data_ = other.data_;
      length_ = other.length_;
      capacity_ = other.capacity_;
    }
    other.SetInlineEmpty();
  }

  int length_;
  int capacity_;
  T* data_;
  T inline_[N];
};

// True when the common library's CvCompareStringI finds the texts equal (ASCII case ignored).
bool StringEqualsNoCase(const char* a, const char* b);
