// Basic descriptions: text forms, parsers and the accessors of the basic types.
#include "patcher/typeinfo/basic_type_info.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/text/number_text.h"
#include "common/text/string_utils.h"

namespace typeinfo_text {

namespace {

// The digits are gathered as an unsigned magnitude of the same width as T and the sign is applied
// at the end. Signed overflow therefore never occurs, and the minimum of T, whose magnitude is one
// above the maximum, is still reachable. Parsing stops at the first non-digit without failing, so
// "12abc" gives 12 and true.
template <class T>
bool ParseDecimalT(const char* text, T* out) {
  using U = std::make_unsigned_t<T>;
  // A null text is treated as an empty one, which fails the digit test below and gives 0 and
  // false.
  const char* p = text != nullptr ? text : "";
  bool negative = false;
  if (*p == '-') {
    if constexpr (std::is_unsigned_v<T>) {
      *out = 0;
      return false;
    }
    negative = true;
    ++p;
  }
  if (*p < '0' || *p > '9') {
    *out = 0;
    return false;
  }
  // The magnitude may reach that of the minimum for a negative number.
  const U limit = std::is_signed_v<T> ? static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + (negative ? 1 : 0))
                                      : std::numeric_limits<U>::max();
  U value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const U digit = static_cast<U>(*p - '0');
    // The test runs before the multiplication, so value itself never wraps. For int8_t with limit
    // 127 and value 12, digit 7 gives (127 - 7) / 10 = 12 and is accepted as 127; digit 8 gives
    // 119 / 10 = 11, which is below 12, and saturates. With a minus sign the limit is 128, so
    // "-128" passes. The smallest limit is 127, so limit - digit cannot go below zero.
    if (value > (limit - digit) / 10) {
      if constexpr (std::is_signed_v<T>)
        *out = negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
      else
        *out = std::numeric_limits<T>::max();
      return false;
    }
    // Narrow unsigned types are promoted to int in this arithmetic, hence the cast back to U. The
    // check above guarantees that the result fits.
    value = static_cast<U>(value * 10 + digit);
  }
  *out = negative ? static_cast<T>(static_cast<U>(0 - value)) : static_cast<T>(value);
  return true;
}

// Indexed by the digit count p in FloatDigits, so p must stay within 0 to 10.
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};

// Significant digits of the shortest text that reads back to v (finite v).
int ShortestDigits(float v) {
  char buf[64];
  // Without a precision, to_chars picks the shortest digits that read back exactly. It writes no
  // terminator, so the scan below is bounded by r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  int digits = 0;
  // Stopping at 'e' keeps the exponent digits out of the count: 0.1f becomes "1e-01" and counts as
  // 1. Infinity and NaN have no digits and count as 0.
  for (const char* p = buf; p < r.ptr && *p != 'e'; ++p) digits += (*p >= '0' && *p <= '9');
  return digits;
}

}  // namespace

bool ParseDecimal(const char* text, int8_t* out) { return ParseDecimalT(text, out); }
bool ParseDecimal(const char* text, uint8_t* out) { return ParseDecimalT(text, out); }
bool ParseDecimal(const char* text, int16_t* out) { return ParseDecimalT(text, out); }
bool ParseDecimal(const char* text, uint16_t* out) { return ParseDecimalT(text, out); }
bool ParseDecimal(const char* text, int32_t* out) { return ParseDecimalT(text, out); }
bool ParseDecimal(const char* text, uint32_t* out) { return ParseDecimalT(text, out); }
bool ParseDecimal(const char* text, int64_t* out) { return ParseDecimalT(text, out); }
bool ParseDecimal(const char* text, uint64_t* out) { return ParseDecimalT(text, out); }

int FloatDigits(float v, int p, char* buf, size_t size) {
  // std::to_chars writes printf's "%.0f" and "%.*g" texts, in the C locale and without a format
  // string to interpret.
  std::to_chars_result r;
  // The comparison is signed, so only positive values take the fixed form. With p = 7, 12345678 is
  // written in full, while -12345678 goes through the general form and becomes "-1.234568e+07".
  if (kPowersOfTen[p] <= static_cast<double>(v))
    r = std::to_chars(buf, buf + size - 1, v, std::chars_format::fixed, 0);
  else
    r = std::to_chars(buf, buf + size - 1, v, std::chars_format::general, p);
  // Both calls hold back one byte for the terminator. If the text does not fit, the buffer becomes
  // an empty string and the length is 0.
  if (r.ec != std::errc()) {
    buf[0] = 0;
    return 0;
  }
  *r.ptr = 0;
  return static_cast<int>(r.ptr - buf);
}

int FloatTextTo(float v, char* buf) {
  int n = 0;
  // A text with fewer digits than the shortest one that reads back cannot read back, so the
  // search starts there.
  int first = 7;
  // NaN is excluded by v == v. Values from 1e7 up skip the search because FloatDigits writes them
  // in fixed form at p = 7, and floats of that size are whole numbers, so the first text already
  // reads back.
  if (v == v && static_cast<double>(v) < kPowersOfTen[7]) {
    const int shortest = ShortestDigits(v);
    if (shortest > first) first = shortest > 9 ? 9 : shortest;
  }
  // Nine significant digits are enough for any finite float, so a finite value leaves through the
  // break. NaN never equals itself, so it runs through all passes and keeps the last text.
  for (int p = first; p <= 9; ++p) {
    n = FloatDigits(v, p, buf, kTextBufferSize);
    float back;
    if (ReadFloat(buf, &back) && back == v) break;
  }
  return n;
}

int DoubleTextTo(double v, char* buf) {
  auto r = std::to_chars(buf, buf + kTextBufferSize - 1, v, std::chars_format::general, 16);
  *r.ptr = 0;
  double back;
  // 0.1 + 0.2 shows the need for the second attempt: 16 digits give "0.3", which reads back as a
  // different double, so 17 digits are written, "0.30000000000000004". The v == v test spares NaN
  // a pointless retry.
  if (!(ReadDouble(buf, &back) && back == v) && v == v) {
    r = std::to_chars(buf, buf + kTextBufferSize - 1, v, std::chars_format::general, 17);
    *r.ptr = 0;
  }
  return static_cast<int>(r.ptr - buf);
}

CryString FloatText(float v) {
  char buf[kTextBufferSize];
  CryString s;
  // FloatTextTo fills buf while the arguments are evaluated, so the characters are in place before
  // AssignChars reads them.
  s.AssignChars(buf, FloatTextTo(v, buf));
  return s;
}

CryString DoubleText(double v) {
  char buf[kTextBufferSize];
  CryString s;
  s.AssignChars(buf, DoubleTextTo(v, buf));
  return s;
}

int BasicTextTo(const CTypeInfo& type, const void* data, unsigned flags, const void* defaultData, char* buf) {
  const bool skip = (flags & CTypeInfo::SkipDefault) != 0;
  // Descriptions are recognised by address, which works because each accessor returns one static
  // object.
  if (&type == &TypeInfoOf<float>()) {
    const float v = Load<float>(data);
    // The assignment terminates the buffer and also yields the returned length 0. A caller can
    // thus tell a skipped default (0) from an unsupported description (-1). A null defaultData
    // means that zero is the default.
    if (skip && v == (defaultData != nullptr ? Load<float>(defaultData) : 0.0f)) return buf[0] = 0;
    return FloatTextTo(v, buf);
  }
  if (&type == &TypeInfoOf<int>()) {
    const int v = Load<int>(data);
    if (skip && v == (defaultData != nullptr ? Load<int>(defaultData) : 0)) return buf[0] = 0;
    CvI32toA_ns(v, buf, kTextBufferSize, 10);
    return static_cast<int>(strlen(buf));
  }
  if (&type == &TypeInfoOf<double>()) {
    const double v = Load<double>(data);
    if (skip && v == (defaultData != nullptr ? Load<double>(defaultData) : 0.0)) return buf[0] = 0;
    return DoubleTextTo(v, buf);
  }
  return -1;
}

namespace {

// A plain decimal number ("-12.5e3", ".5") is read by std::from_chars, which rounds as correctly
// as the C library and needs no locale; any other text (blanks, '+', hex, inf, nan, out of range)
// goes to the C library in the C locale.
bool IsPlainDecimal(const char* text) {
  const char* p = text[0] == '-' ? text + 1 : text;
  // from_chars would read "0x10" as 0 and stop at the 'x', so hex texts are left to the C library.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return false;
  return (*p >= '0' && *p <= '9') || (*p == '.' && p[1] >= '0' && p[1] <= '9');
}

}  // namespace

bool ReadFloat(const char* text, float* out) {
  if (IsPlainDecimal(text)) {
    float v;
    auto r = std::from_chars(text, text + strlen(text), v);
    // On an out-of-range number from_chars reports an error and leaves v unset, so control falls
    // through to the C library call, which supplies the overflow or underflow result.
    if (r.ec == std::errc()) {
      *out = v;
      return true;
    }
  }
  char* end;
  float v = CLocaleStrtof(text, &end);
  // An end pointer still at the start means nothing was converted, and out keeps its old value.
  // Characters after a valid number are ignored on both paths.
  if (end == text) return false;
  *out = v;
  return true;
}

bool ReadDouble(const char* text, double* out) {
  // Same two-stage reading as ReadFloat, with double precision throughout; parsing as double and
  // narrowing for floats could round twice.
  if (IsPlainDecimal(text)) {
    double v;
    auto r = std::from_chars(text, text + strlen(text), v);
    if (r.ec == std::errc()) {
      *out = v;
      return true;
    }
  }
  char* end;
  double v = CLocaleStrtod(text, &end);
  if (end == text) return false;
  *out = v;
  return true;
}

CryString IntText(int64_t v) {
  // The longest 64-bit decimal text has 20 characters, as in "-9223372036854775808", so 32 bytes
  // also hold the terminator.
  char buf[32];
  CvI64toA_ns(v, buf, sizeof buf, 10);
  return CryString(buf);
}

CryString UIntText(uint64_t v) {
  char buf[32];
  CvUI64toA_ns(v, buf, sizeof buf, 10);
  return CryString(buf);
}

}  // namespace typeinfo_text

// ----- value texts ------------------------------------------------------------------------------

CryString BasicValueText(bool v) {
  // Shared by every boolean text made.
  static const CryString kTrue("true");
  static const CryString kFalse("false");
  return v ? kTrue : kFalse;
}
CryString BasicValueText(float v) { return typeinfo_text::FloatText(v); }
CryString BasicValueText(double v) { return typeinfo_text::DoubleText(v); }

bool BasicParseText(const char* text, bool* out) {
  // The whole text has to match, so "2" or "1 " fails and leaves out untouched. The text must not
  // be null; TTypeInfo::FromString handles null and empty texts before calling this.
  if (strcmp(text, "0") == 0 || CvCompareStringI(text, "false") == 0) {
    *out = false;
    return true;
  }
  if (strcmp(text, "1") == 0 || CvCompareStringI(text, "true") == 0) {
    *out = true;
    return true;
  }
  return false;
}
bool BasicParseText(const char* text, float* out) { return typeinfo_text::ReadFloat(text, out); }
bool BasicParseText(const char* text, double* out) { return typeinfo_text::ReadDouble(text, out); }

// ----- integers ---------------------------------------------------------------------------------

bool LoadIntegerValue(const void* value, const CTypeInfo& type, __int128* out) {
  using typeinfo_text::Load;
  // Signed integer descriptions answer IsType for int whatever their width, so this test settles
  // the signedness and Size then selects the load. __int128 holds the full range of both int64_t
  // and uint64_t, which lets ClampInteger compare across signedness: 4294967295 from an unsigned
  // int stored into a signed char becomes 127 and reports false.
  if (type.IsType(TypeInfoOf<int>())) {
    switch (type.Size) {
      case 1: *out = Load<int8_t>(value); return true;
      case 2: *out = Load<int16_t>(value); return true;
      case 4: *out = Load<int32_t>(value); return true;
      case 8: *out = Load<int64_t>(value); return true;
      default: return false;
    }
  }
  if (type.IsType(TypeInfoOf<unsigned int>())) {
    switch (type.Size) {
      case 1: *out = Load<uint8_t>(value); return true;
      case 2: *out = Load<uint16_t>(value); return true;
      case 4: *out = Load<uint32_t>(value); return true;
      case 8: *out = Load<uint64_t>(value); return true;
      default: return false;
    }
  }
  return false;
}

// ----- engine string ----------------------------------------------------------------------------

CryString TTypeInfo<CryString>::ToString(const void* data, unsigned flags, const void* defaultData) const {
  const CryString& s = *static_cast<const CryString*>(data);
  // Unlike the numeric types, a null defaultData does not stand for an empty default here; it
  // simply turns the comparison off.
  if ((flags & SkipDefault) && defaultData != nullptr && s == *static_cast<const CryString*>(defaultData))
    return CryString();
  return s;
}

bool TTypeInfo<CryString>::FromString(void* data, const char* text, unsigned flags) const {
  CryString& s = *static_cast<CryString*>(data);
  if (text == nullptr || text[0] == 0) {
    // With KeepOnEmpty, false means the string was left as it was, not that the text was
    // malformed.
    if (flags & KeepOnEmpty) return false;
    s.Reset();
    return true;
  }
  s.AssignChars(text, static_cast<int>(strlen(text)));
  return true;
}

bool TTypeInfo<CryString>::ToValue(const void* data, void* value, const CTypeInfo& valueType) const {
  // The copy is a CryString assignment, so value must already point to a constructed string; the
  // identity check keeps other types out.
  if (&valueType != this) return false;
  *static_cast<CryString*>(value) = *static_cast<const CryString*>(data);
  return true;
}

bool TTypeInfo<CryString>::FromValue(void* data, const void* value, const CTypeInfo& valueType) const {
  // TIntTypeInfo::ToValue forwards to the target's FromValue, so an integer offered to a string
  // arrives here and is refused.
  if (&valueType != this) return false;
  *static_cast<CryString*>(data) = *static_cast<const CryString*>(value);
  return true;
}

void TTypeInfo<CryString>::ReportUsage(ITypeUsageVisitor& visitor, const void* data) const {
  const CryString& s = *static_cast<const CryString*>(data);
  // The reported size is the text length without the terminator, and an empty string reports no
  // block.
  if (!s.IsEmpty()) visitor.AddBlock(s.c_str(), static_cast<size_t>(s.GetLength()));
}

// ----- accessors --------------------------------------------------------------------------------

namespace {

// An untyped pointer: every operation at its base behaviour, except that its bytes are an address
// and are never swapped.
class CPointerTypeInfo : public CTypeInfo {
 public:
  CPointerTypeInfo() : CTypeInfo("void*", sizeof(void*), true) {}
  void SwapEndian(void*, size_t, bool) const override {}
};

}  // namespace

// Sizes on this platform, restated: "wchar_t" is the 2-byte UTF-16 unit; "string" is the engine
// string, one pointer (8); "void*" is 8.
static_assert(sizeof(char16_t) == 2 && sizeof(CryString) == 8 && sizeof(void*) == 8);

// The pointer parameter only selects the overload and is never read. The static is built on the
// first call and lives on, so its address can serve as the type's identity in the comparisons
// above.
const CTypeInfo& TypeInfo(const bool*) {
  static const TTypeInfo<bool> info("bool");
  return info;
}
// This is a plain TTypeInfo, not a TIntTypeInfo, so ToValue and FromValue accept only this same
// description, without clamping. Its text is still a decimal number: 'A' is written as "65".
const CTypeInfo& TypeInfo(const char*) {
  static const TTypeInfo<char> info("char");
  return info;
}
const CTypeInfo& TypeInfo(const char16_t*) {
  static const TTypeInfo<char16_t> info("wchar_t");
  return info;
}
const CTypeInfo& TypeInfo(const signed char*) {
  static const TIntTypeInfo<signed char> info("signed char");
  return info;
}
const CTypeInfo& TypeInfo(const unsigned char*) {
  static const TIntTypeInfo<unsigned char> info("unsigned char");
  return info;
}
const CTypeInfo& TypeInfo(const short*) {
  static const TIntTypeInfo<short> info("short");
  return info;
}
const CTypeInfo& TypeInfo(const unsigned short*) {
  static const TIntTypeInfo<unsigned short> info("unsigned short");
  return info;
}
// This object and the unsigned int one also act as family markers, since TIntTypeInfo::IsType
// compares against their addresses.
const CTypeInfo& TypeInfo(const int*) {
  static const TIntTypeInfo<int> info("int");
  return info;
}
const CTypeInfo& TypeInfo(const unsigned int*) {
  static const TIntTypeInfo<unsigned int> info("unsigned int");
  return info;
}
const CTypeInfo& TypeInfo(const long*) {
  static const TIntTypeInfo<int64_t> info("int64");
  return info;
}
const CTypeInfo& TypeInfo(const unsigned long*) {
  static const TIntTypeInfo<uint64_t> info("uint64");
  return info;
}
// long long is a distinct type from long even at equal width. Forwarding gives both one
// description, so identity checks treat them as the same type. This relies on int64_t being long,
// as on 64-bit Linux; if it were long long, the call would come back here.
const CTypeInfo& TypeInfo(const long long*) { return TypeInfoOf<int64_t>(); }
const CTypeInfo& TypeInfo(const unsigned long long*) { return TypeInfoOf<uint64_t>(); }
const CTypeInfo& TypeInfo(const float*) {
  static const TTypeInfo<float> info("float");
  return info;
}
const CTypeInfo& TypeInfo(const double*) {
  static const TTypeInfo<double> info("double");
  return info;
}
const CTypeInfo& TypeInfo(const CryString*) {
  static const TTypeInfo<CryString> info("string");
  return info;
}
const CTypeInfo& TypeInfo(void* const*) {
  static const CPointerTypeInfo info;
  return info;
}
