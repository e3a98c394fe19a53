/*
 * Implements strings that share a counted block until one of them is edited. An edit either writes
 * in place, when the string is the sole holder and the capacity suffices, or fills a fresh block
 * from AllocBuffer or ConcatBuffers and then gives up the old one with FreeBlock. That order
 * matters, because the source characters may lie in the old block and neither allocating method
 * releases it. MakeUnique detaches a shared string first but can leave an empty one on the static
 * block, so the edits that follow it must not write there.
 */
#include "base/cry_string.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/memory/cry_memory.h"
#include "common/memory/size_class_allocator.h"
#include "common/text/code_page.h"
#include "common/text/string_utils.h"

namespace {

// This module's empty string: a static block that is never counted, freed or written.
struct EmptyBlock {
  // The terminator has to follow the header directly: Chars() points just past the header, and
  // that is where an empty string reads its NUL.
  CryString::Header header;
  char terminator;
};
// Capacity 0 sends every non-empty write to a new block, so the in-place paths cannot reach this
// one. Constant initialization makes it usable by strings constructed during static
// initialization.
constinit EmptyBlock gEmpty = {{-1, 0, 0}, 0};

// Bytes held by the string blocks this module allocated minus those it released.
constinit std::atomic<int> gStringBytes{0};

constexpr int kBlockOverhead = 13;  // the three header fields and the terminator

// The longest text a block can hold: its length is a signed 32-bit field and capacity + 13 must stay
// one too (the string-byte counter). A longer result cannot be represented, so it takes the memory
// manager's failure path like any other allocation that cannot be served, never a wrapped length
// and a short block.
constexpr int64_t kMaxLength = INT32_MAX - kBlockOverhead;

// Lengths are added in 64 bits by the callers and narrowed here, so a sum beyond the int range is
// still seen as too long. The failure path is told the full size the block would have needed.
inline int CheckedLength(int64_t n) {
  if (n > kMaxLength) {
    CryAllocationFailed(static_cast<size_t>(n) + kBlockOverhead + SizeClassAllocator::kHeaderSize);
  }
  return static_cast<int>(n);
}

// A negative count marks a static block, 1 a block its holder may write, and 2 or more a block
// that must be copied before a write.
inline int LoadRefs(const CryString::Header* h) { return __atomic_load_n(&h->refs, __ATOMIC_RELAXED); }

// strcmp and strncmp promise only the sign of their result, while the comparisons here return
// exactly -1, 0 or 1.
inline int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

}  // namespace

int StrLenOrZero(const char* text) { return text != nullptr ? static_cast<int>(std::strlen(text)) : 0; }

// Searching for 0 finds the terminator, as strchr does, so the result is then the end of the text
// and not null.
const char* StrChrOrNull(const char* text, int c) { return text != nullptr ? std::strchr(text, c) : nullptr; }

const char* StrStrOrNull(const char* text, const char* pattern) {
  return text != nullptr && pattern != nullptr ? std::strstr(text, pattern) : nullptr;
}

// fetch_add returns the value before the addition, hence the second + n. Releases pass a negative
// n.
int AddStringBytes(int n) { return gStringBytes.fetch_add(n, std::memory_order_relaxed) + n; }

int GetStringBytes() { return gStringBytes.load(std::memory_order_relaxed); }

template <class T>
void CryStringT<T>::SetEmpty() {
  data_ = reinterpret_cast<T*>(gEmpty.header.Chars());
}

template <class T>
CryStringT<T>::CryStringT(const T* text) {
  SetEmpty();
  int n = StrLenOrZero(text);
  if (n > 0) {
    AllocBuffer(n);
    std::memcpy(data_, text, n);
  }
}

template <class T>
CryStringT<T>::CryStringT(const T* begin, const T* end) {
  SetEmpty();
  if (begin != nullptr && end > begin) {
    int n = static_cast<int>(end - begin);
    AllocBuffer(n);
    std::memcpy(data_, begin, n);
  }
}

// The block changes hands with its count untouched. The source must go to the empty string, or its
// destructor would give up a reference it no longer has.
template <class T>
CryStringT<T>::CryStringT(CryStringT&& other) noexcept : data_(other.data_) {
  other.SetEmpty();
}

template <class T>
CryStringT<T>& CryStringT<T>::operator=(CryStringT&& other) noexcept {
  if (this != &other) {
    // If both strings share one block, this drops only the count held here and the block lives on
    // through other. For the same object it could free the block about to be taken, which is why
    // that case is excluded above.
    Release();
    data_ = other.data_;
    other.SetEmpty();
  }
  return *this;
}

template <class T>
CryStringT<T>& CryStringT<T>::Assign(const CryStringT& other) {
  // Equal pointers mean the same object or two sharers of one block; the count is already right in
  // both cases.
  if (data_ == other.data_) return *this;
  Header* source = other.GetHeader();
  // A static block is not shared by pointer: this string falls back to its own module's empty
  // block, whichever static block other points at.
  if (LoadRefs(source) < 0) {
    Release();
    SetEmpty();
  } else {
    __atomic_fetch_add(&source->refs, 1, __ATOMIC_RELAXED);
    Release();
    data_ = other.data_;
  }
  return *this;
}

template <class T>
CryStringT<T>& CryStringT<T>::Assign(const T* text) {
  AssignChars(text, StrLenOrZero(text));
  return *this;
}

// Writes in place only when the block is unshared and large enough, and then keeps its capacity
// even for a shorter text. Otherwise it takes a block of exactly n characters, or the static empty
// one for n = 0. Null or a negative n clears the string.
template <class T>
void CryStringT<T>::AssignChars(const T* chars, int n) {
  if (chars == nullptr || n < 0) n = 0;
  Header* h = GetHeader();
  int refs = LoadRefs(h);
  if (refs > 1 || h->capacity < n) {
    // The characters may lie in the old block: copy before releasing it.
    AllocBuffer(n);
    if (n > 0) std::memcpy(data_, chars, n);
    FreeBlock(h);
    return;
  }
  if (refs < 0) return;  // the static empty string and n == 0: nothing to write
  // memmove, because the source may be a part of this same string.
  if (n > 0) std::memmove(data_, chars, n);
  h->length = n;
  data_[n] = 0;
}

template <class T>
void CryStringT<T>::Reset() {
  Release();
  SetEmpty();
}

template <class T>
int CryStringT<T>::GetRefCount() const {
  return LoadRefs(GetHeader());
}

template <class T>
int CryStringT<T>::Compare(const CryStringT& other) const {
  return Sign(std::strcmp(data_, other.data_));
}

template <class T>
int CryStringT<T>::Compare(const T* other) const {
  return Sign(std::strcmp(data_, other != nullptr ? other : ""));
}

// Compares at most the first n characters of this string with otherLength characters of other;
// when the common part is equal, the shorter side sorts first. For "abc" against "abcd" with
// otherLength 4 and n = 2, m is 2, the first two characters match, and 2 < 4 gives -1.
template <class T>
int CryStringT<T>::CompareN(const T* other, int otherLength, int n) const {
  int length = GetLength();
  int m = n < length ? n : length;
  if (m < 0) m = 0;
  if (otherLength < 0) otherLength = 0;
  if (m != 0 && other != nullptr) {
    int r = std::strncmp(data_, other, m < otherLength ? m : otherLength);
    if (r != 0) return Sign(r);
  }
  if (m < otherLength) return -1;
  if (m > otherLength) return 1;
  return 0;
}

template <class T>
bool CryStringT<T>::Equals(const T* other) const {
  if (other == nullptr) return IsEmpty();
  size_t length = static_cast<size_t>(GetLength());
  // The lengths must match before memcmp, which would otherwise read past the shorter text. A
  // string with an embedded NUL therefore equals no C string, although Compare, which stops at the
  // NUL, may return 0 for the pair.
  return std::strlen(other) == length && std::memcmp(data_, other, length) == 0;
}

template <class T>
bool CryStringT<T>::Equals(const CryStringT& other) const {
  int length = GetLength();
  return length == other.GetLength() && std::memcmp(data_, other.data_, length) == 0;
}

// A start equal to the length is allowed and searches the empty rest, where only an empty pattern
// is found. The search ends at the first NUL after start.
template <class T>
int CryStringT<T>::FindString(const T* pattern, int start) const {
  if (pattern == nullptr || start < 0 || start > GetLength()) return -1;
  const T* found = std::strstr(data_ + start, pattern);
  return found != nullptr ? static_cast<int>(found - data_) : -1;
}

template <class T>
int CryStringT<T>::FindChar(T c, int start) const {
  if (start < 0 || start > GetLength()) return -1;
  const T* found = std::strchr(data_ + start, c);
  return found != nullptr ? static_cast<int>(found - data_) : -1;
}

template <class T>
int CryStringT<T>::FindLastSlash() const {
  const T* found = std::strrchr(data_, '/');
  return found != nullptr ? static_cast<int>(found - data_) : -1;
}

template <class T>
CryStringT<T> CryStringT<T>::Substring(int pos, int count) const {
  int length = GetLength();
  if (pos < 0 || pos >= length || count == 0) return CryStringT();
  // The sum is taken in 64 bits because pos + count may exceed an int. For "abcdef" with pos 4 and
  // count 10, 14 > 6 clips count to 2 and gives "ef"; a negative count means the whole rest.
  if (count < 0 || static_cast<int64_t>(pos) + count > length) count = length - pos;
  return CryStringT(data_ + pos, data_ + pos + count);
}

// The copy shares this string's block, so appending to it finds a count of at least 2 and builds a
// new block. The left operand keeps its text, and appending nothing leaves the two sharing.
template <class T>
CryStringT<T> CryStringT<T>::Concat(const T* right) const {
  CryStringT result(*this);
  result.Append(right);
  return result;
}

template <class T>
CryStringT<T> CryStringT<T>::Concat(const CryStringT& right) const {
  CryStringT result(*this);
  result.Append(right);
  return result;
}

template <class T>
void CryStringT<T>::AppendChars(const T* chars, int n) {
  if (n <= 0 || chars == nullptr) return;
  Header* h = GetHeader();
  // The static empty block passes the count test but fails the capacity test, since n is at least
  // 1 and its capacity is 0.
  if (LoadRefs(h) <= 1 && static_cast<int64_t>(h->length) + n <= h->capacity) {
    std::memmove(data_ + h->length, chars, n);
    h->length += n;
    data_[h->length] = 0;
    return;
  }
  // The old block is released only after the copy, so a string can be appended to itself.
  ConcatBuffers(data_, h->length, chars, n);
  FreeBlock(h);
}

template <class T>
void CryStringT<T>::Append(const T* text) {
  if (text != nullptr) AppendChars(text, static_cast<int>(std::strlen(text)));
}

template <class T>
void CryStringT<T>::Append(const CryStringT& other) {
  AppendChars(other.data_, other.GetLength());
}

template <class T>
void CryStringT<T>::AppendSlash() {
  Header* h = GetHeader();
  if (LoadRefs(h) == 1 && h->length + 1 <= h->capacity) {
    data_[h->length++] = '/';
    data_[h->length] = 0;
    return;
  }
  static const T kSlash[1] = {'/'};
  ConcatBuffers(data_, h->length, kSlash, 1);
  FreeBlock(h);
}

template <class T>
void CryStringT<T>::AppendFill(int n, T c) {
  if (n <= 0) return;
  MakeUnique();
  Header* h = GetHeader();
  // A fill that would use up the capacity exactly also goes to a new block. Unlike AppendChars,
  // that block has just the needed size, with no room for further growth.
  if (static_cast<int64_t>(h->length) + n < h->capacity) {
    std::memset(data_ + h->length, c, n);
    h->length += n;
    data_[h->length] = 0;
    return;
  }
  int oldLength = h->length;
  T* oldChars = data_;
  AllocBuffer(CheckedLength(static_cast<int64_t>(oldLength) + n));
  std::memcpy(data_, oldChars, oldLength);
  std::memset(data_ + oldLength, c, n);
  FreeBlock(h);
}

// Growth is filled with the given character; shrinking only moves the terminator and keeps the
// capacity. An empty string never reaches the shrinking branch, so the static block stays
// unwritten.
template <class T>
void CryStringT<T>::resize(int size, T fill) {
  if (size < 0) size = 0;
  MakeUnique();
  int length = GetLength();
  if (size > length) {
    AppendFill(size - length, fill);
  } else if (size < length) {
    GetHeader()->length = size;
    data_[size] = 0;
  }
}

// Grows the capacity to n, or with n = 0 trims it to the length. Any other n within the capacity
// does nothing, so a shared block stays shared.
template <class T>
void CryStringT<T>::Reserve(int n) {
  Header* h = GetHeader();
  int length = h->length;
  if (n > h->capacity) {
    T* oldChars = data_;
    AllocBuffer(n);
    std::memcpy(data_, oldChars, length);
    // AllocBuffer has set the length to n, so the real length and its terminator must be put back.
    GetHeader()->length = length;
    data_[length] = 0;
    FreeBlock(h);
  } else if (n == 0 && h->capacity != length) {
    T* oldChars = data_;
    AllocBuffer(length);
    if (length > 0) std::memcpy(data_, oldChars, length);
    FreeBlock(h);
  }
}

template <class T>
void CryStringT<T>::ReplaceChar(T from, T to) {
  if (from == to) return;
  MakeUnique();
  int length = GetLength();
  for (int i = 0; i < length; ++i) {
    if (data_[i] == from) data_[i] = to;
  }
}

// Counts the matches first, so that the final size is known before anything is written and a text
// without a match stays shared. Replacing "." by "--" in "a.b.c" finds 2 matches: 5 + (2 - 1) * 2
// = 7 characters.
template <class T>
void CryStringT<T>::Replace(const T* pattern, const T* with) {
  if (pattern == nullptr || pattern[0] == 0) return;
  if (with == nullptr) with = "";
  const int patternLength = static_cast<int>(std::strlen(pattern));
  const int withLength = static_cast<int>(std::strlen(with));
  int length = GetLength();

  // Non-overlapping occurrences, left to right; an embedded NUL does not end the search.
  int count = 0;
  for (const T* at = data_; at < data_ + length;) {
    const T* found = std::strstr(at, pattern);
    if (found != nullptr) {
      ++count;
      at = found + patternLength;
    } else {
      at += std::strlen(at) + 1;
    }
  }
  if (count == 0) return;
  int newLength = CheckedLength(length + static_cast<int64_t>(withLength - patternLength) * count);

  MakeUnique();
  Header* h = GetHeader();
  if (h->capacity < newLength) {
    T* oldChars = data_;
    AllocBuffer(newLength);
    // The terminator is copied too, because the loop below searches this block with strstr.
    std::memcpy(data_, oldChars, length + 1);
    FreeBlock(h);
  }

  // end follows the text as it grows or shrinks, 5, 6, then 7 in the example above. Each round
  // moves the tail before writing the replacement, which could otherwise overwrite it, and resumes
  // behind the replacement, so inserted text is not searched again.
  T* end = data_ + length;
  for (T* at = data_; at < end;) {
    T* found = std::strstr(at, pattern);
    if (found == nullptr) {
      at += std::strlen(at) + 1;
      continue;
    }
    T* tail = found + patternLength;
    std::memmove(found + withLength, tail, static_cast<size_t>(end - tail) + 1);  // with the terminator
    std::memcpy(found, with, withLength);
    end += withLength - patternLength;
    at = found + withLength;
  }
  GetHeader()->length = newLength;
  data_[newLength] = 0;
}

template <class T>
void CryStringT<T>::EraseFront(int n) {
  int length = GetLength();
  if (n <= 0 || length == 0) return;
  if (n > length) n = length;
  MakeUnique();
  // The + 1 brings the terminator along, so erasing the whole text leaves just a NUL at the front.
  std::memmove(data_, data_ + n, length - n + 1);
  GetHeader()->length = length - n;
}

// Lowers ASCII letters byte by byte and stops at the first NUL, unlike MakeLower, which goes
// through wide characters.
template <class T>
void CryStringT<T>::ToLower() {
  MakeUnique();
  if (LoadRefs(GetHeader()) < 0) return;
  for (T* at = data_; *at != 0; ++at) {
    if (*at >= 'A' && *at <= 'Z') *at = static_cast<T>(*at + 32);
  }
}

template <class T>
void CryStringT<T>::MakeLower() {
  MakeUnique();
  int length = GetLength();
  if (length == 0) return;
  // Both conversions get room for the terminator as well, so that a text never fails for lack of
  // one unit (which would leave the characters unconverted or lost).
  char16_t stackUnits[4096];
  // Texts of up to 4095 characters use the stack arrays; longer ones use heap arrays, which are
  // deleted on both the converted and the fallback path.
  char16_t* units = length + 1 <= 4096 ? stackUnits : new char16_t[length + 1];
  std::memset(units, 0, sizeof(char16_t) * (length + 1));
  int converted = CvMultiToWide2(units, length + 1, data_);
  bool done = false;
  if (converted > 0) {
    for (int i = 0; i < converted; ++i) {
      if (units[i] >= u'A' && units[i] <= u'Z') units[i] = static_cast<char16_t>(units[i] + 32);
    }
    T stackBytes[4096];
    T* bytes = length + 1 <= 4096 ? stackBytes : new T[length + 1];
    int written = CvWide2ToAcp(bytes, length + 1, units);
    // Only a result of the same length goes back: the block holds exactly that many characters.
    if (written == length + 1) {
      std::memcpy(data_, bytes, length);
      done = true;
    }
    if (bytes != stackBytes) delete[] bytes;
  }
  if (units != stackUnits) delete[] units;
  if (!done) {
    // A text the code page does not round-trip: lower the ASCII letters in place, which is what the
    // conversion would have changed.
    for (int i = 0; i < length; ++i) {
      if (data_[i] >= 'A' && data_[i] <= 'Z') data_[i] = static_cast<T>(data_[i] + 32);
    }
  }
}

template <class T>
void CryStringT<T>::TrimRight() {
  int length = GetLength();
  if (length <= 1) return;
  // The cast keeps bytes above 127 from reaching isspace as negative values, for which it is
  // undefined. The first character is not tested, so a text of spaces alone keeps one.
  int cursor = length - 1;
  while (cursor > 0 && std::isspace(static_cast<unsigned char>(data_[cursor]))) --cursor;
  // Leaving before MakeUnique keeps the block shared when there is nothing to trim.
  if (cursor == length - 1) return;
  MakeUnique();
  GetHeader()->length = cursor + 1;
  data_[cursor + 1] = 0;
}

// Runs vsnprintf twice, once to measure and once to write. The first pass uses up its argument
// list, so it gets a copy. A formatting error gives the empty string.
template <class T>
void CryStringT<T>::Format(const T* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) n = 0;
  // A new block is filled before the old one goes: the arguments may point into this string.
  Header* old = GetHeader();
  AllocBuffer(n);
  if (n > 0) std::vsnprintf(data_, static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  FreeBlock(old);
}

template <class T>
void CryStringT<T>::MakeUnique() {
  Header* h = GetHeader();
  // Sole holders and the static block are left alone. A shared block is replaced by one of exactly
  // the text's length, so spare capacity does not carry over, and a shared block of length 0 gives
  // way to the static one.
  if (LoadRefs(h) < 2) return;
  // Copy first, release afterwards: once released, the other sharers may free the block at any time.
  int length = h->length;
  T* oldChars = data_;
  AllocBuffer(length);
  if (length > 0) std::memcpy(data_, oldChars, length + 1);
  FreeBlock(h);
}

template <class T>
void CryStringT<T>::AllocBuffer(int n) {
  if (n <= 0) {
    SetEmpty();
    return;
  }
  CheckedLength(n);
  size_t allocated = 0;
  auto* h = static_cast<Header*>(CryMalloc(static_cast<size_t>(n) + kBlockOverhead, allocated));
  // Must match the amount FreeLastReference subtracts, so the capacity set below must not change
  // while the block lives. Five characters count as 18 bytes.
  AddStringBytes(n + kBlockOverhead);
  h->refs = 1;
  h->length = n;
  h->capacity = n;
  data_ = h->Chars();
  data_[n] = 0;
}

template <class T>
void CryStringT<T>::FreeBlock(Header* block) {
  if (block == nullptr || LoadRefs(block) < 0) return;
  // fetch_sub returns the count before the decrement, so 2 or more means other holders remain. The
  // acquire-release order makes their finished accesses visible to the thread that frees the
  // block.
  if (__atomic_fetch_sub(&block->refs, 1, __ATOMIC_ACQ_REL) >= 2) return;
  FreeLastReference(block);
}

template <class T>
void CryStringT<T>::FreeLastReference(Header* block) {
  // The capacity is stored in the block itself, so it has to be read before the block is freed.
  AddStringBytes(-(block->capacity + kBlockOverhead));
  CryFree(block);
}

template <class T>
int CryStringT<T>::ConcatBuffers(const T* a, int lenA, const T* b, int lenB) {
  if (lenA < 0) lenA = 0;
  if (lenB < 0) lenB = 0;
  int total = CheckedLength(static_cast<int64_t>(lenA) + lenB);
  if (total == 0) return 0;
  // Doubling stops at the longest text a block can hold.
  int64_t capacity = 2 * static_cast<int64_t>(lenA) > total ? 2 * static_cast<int64_t>(lenA) : total;
  if (capacity > kMaxLength) capacity = kMaxLength;
  if (capacity < 8) capacity = 8;
  AllocBuffer(static_cast<int>(capacity));
  if (lenA > 0) std::memcpy(data_, a, lenA);
  if (lenB > 0) std::memcpy(data_ + lenA, b, lenB);
  // AllocBuffer set the length to the whole capacity; this cuts it back to the characters actually
  // written.
  GetHeader()->length = total;
  data_[total] = 0;
  return total;
}

// The member definitions are visible only here, so other files link against this instance, which
// the header declares extern.
template class CryStringT<char>;

bool StringLess(const CryString& a, const CryString& b) { return a.Compare(b) < 0; }

bool StringEquals(const char* a, const char* b) {
  return CvCompareString(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

CryString PrependSlash(const CryString& s) {
  CryString result;
  int length = s.GetLength();
  // At least one character is requested even for an empty s, so the slash always has a writable
  // block.
  result.AllocBuffer(length + 1);
  char* out = result.GetData();
  out[0] = '/';
  std::memcpy(out + 1, s.c_str(), length);
  return result;
}
