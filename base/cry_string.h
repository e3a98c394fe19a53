// CryStringT: the engine's reference-counted copy-on-write string.
//
// The object is one pointer to the characters of a block from the memory manager (CryMalloc) that
// holds, just in front of the characters, the reference count, the length and the capacity (three
// signed 32-bit fields); so the object converts to a NUL-terminated C string without work. A block
// takes capacity + 13 bytes. Copies share the block (one atomic increment); a shared block is never
// written: every modification first takes a block of its own. Empty strings point at the module's
// static empty block (negative count: never counted, freed or written) and cost no allocation.
//
// Each module that compiles the engine base in counts the bytes its string blocks hold (the
// string-byte counter, reported by CryModuleGetMemoryInfo). Strings that share a block may be copied,
// read and destroyed on different threads; one object must not be modified concurrently.
// Only char is in use.
#pragma once

#include <cstddef>
#include <cstdint>

// Format takes the C library's printf directives: g++ checks the arguments of CryStringT<char>
// against them. clang refuses the attribute on a parameter whose type depends on the template
// argument, so there the check is left out.
#if defined(__clang__)
#define CV_STRING_PRINTF_CHECK
#else
#define CV_STRING_PRINTF_CHECK __attribute__((format(printf, 2, 3)))
#endif

template <class T>
class CryStringT {
 public:
  struct Header {
    int32_t refs;      // negative: static block
    int32_t length;
    int32_t capacity;
    T* Chars() { return reinterpret_cast<T*>(this + 1); }
  };
  static_assert(sizeof(Header) == 12, "a block is capacity + 13 bytes");

  CryStringT() { SetEmpty(); }
  CryStringT(const T* text);
  CryStringT(const T* begin, const T* end);
  // Copies share the block: one atomic increment (a static block is not counted).
  CryStringT(const CryStringT& other) : data_(other.data_) {
    Header* h = GetHeader();
    if (__atomic_load_n(&h->refs, __ATOMIC_RELAXED) >= 0) {
      __atomic_fetch_add(&h->refs, 1, __ATOMIC_RELAXED);
    } else {
      SetEmpty();
    }
  }
  CryStringT(CryStringT&& other) noexcept;
  ~CryStringT() { Release(); }

  CryStringT& operator=(const CryStringT& other) { return Assign(other); }
  CryStringT& operator=(CryStringT&& other) noexcept;
  CryStringT& operator=(const T* text) { return Assign(text); }

  CryStringT& Assign(const CryStringT& other);
  CryStringT& Assign(const T* text);
  void AssignChars(const T* chars, int n);
  // Releases the block and becomes the empty string.
  void Reset();
  // Points at the empty string without releasing (for constructors).
  void SetEmpty();

  int GetLength() const { return GetHeader()->length; }
  int GetCapacity() const { return GetHeader()->capacity; }
  bool IsEmpty() const { return GetHeader()->length == 0; }
  int GetRefCount() const;
  const T* c_str() const { return data_; }
  operator const T*() const { return data_; }
  // Writable characters; only for a string that is not shared (after AllocBuffer or MakeUnique).
  T* GetData() { return data_; }

  // Three-way comparison of unsigned bytes up to the first NUL: -1, 0 or 1.
  int Compare(const CryStringT& other) const;
  int Compare(const T* other) const;
  int CompareN(const T* other, int otherLength, int n) const;
  bool Equals(const T* other) const;
  bool Equals(const CryStringT& other) const;
  bool operator==(const CryStringT& other) const { return Equals(other); }
  bool operator==(const T* other) const { return Equals(other); }

  // Character indices; -1 when not found or start is beyond the length.
  int FindString(const T* pattern, int start = 0) const;
  int FindChar(T c, int start = 0) const;
  int FindLastSlash() const;

  CryStringT Substring(int pos, int count = -1) const;
  CryStringT Concat(const T* right) const;
  CryStringT Concat(const CryStringT& right) const;

  void AppendChars(const T* chars, int n);
  void Append(const T* text);
  void Append(const CryStringT& other);
  void AppendSlash();
  void AppendFill(int n, T c);
  void resize(int size, T fill);
  void Reserve(int n);
  void ReplaceChar(T from, T to);
  void Replace(const T* pattern, const T* with);
  void EraseFront(int n);
  void ToLower();
  void MakeLower();
  void TrimRight();
  void Format(const T* format, ...) CV_STRING_PRINTF_CHECK;
  void MakeUnique();

  // n = 0: the empty string. Otherwise a new unshared block of exactly n characters (length n,
  // terminator written) that the caller fills. The previous block is NOT released: callers that hold
  // one release it themselves (FreeBlock).
  void AllocBuffer(int n);
  static void FreeBlock(Header* block);
  // Fills the string with a new block holding a then b (capacity max(2 lenA, lenA + lenB), at least
  // 8) and returns lenA + lenB; both empty: no block, 0. The previous block is not released.
  int ConcatBuffers(const T* a, int lenA, const T* b, int lenB);

  Header* GetHeader() const { return reinterpret_cast<Header*>(data_) - 1; }

 private:
  void Release() {
    Header* h = GetHeader();
    if (__atomic_load_n(&h->refs, __ATOMIC_RELAXED) < 0) return;
    if (__atomic_fetch_sub(&h->refs, 1, __ATOMIC_ACQ_REL) >= 2) return;
    FreeLastReference(h);
  }
  // The count of `block` has just dropped to zero: uncounts and frees it.
  static void FreeLastReference(Header* block);

  T* data_;
};

using CryString = CryStringT<char>;

// True when a sorts before b by unsigned bytes (ordering predicate for containers).
bool StringLess(const CryString& a, const CryString& b);
struct CryStringLess {
  bool operator()(const CryString& a, const CryString& b) const { return StringLess(a, b); }
};
// True when the common library's CvCompareString finds the texts equal.
bool StringEquals(const char* a, const char* b);
// "/" followed by s.
CryString PrependSlash(const CryString& s);

int StrLenOrZero(const char* text);
const char* StrChrOrNull(const char* text, int c);
const char* StrStrOrNull(const char* text, const char* pattern);
// Adds n to this module's string-byte counter and returns the new value.
int AddStringBytes(int n);
// This module's string-byte counter.
int GetStringBytes();

extern template class CryStringT<char>;
