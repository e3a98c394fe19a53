// Descriptions of the basic types: TTypeInfo<T> converts a value to and from text and copies it
// between equal descriptions; TIntTypeInfo<T> adds integer identity, limits and clamped conversion
// between integer descriptions of any width and signedness. The text helpers below are shared with
// the fixed-point and ranged descriptions (custom_type_info.h).
//
// Reading text: a non-empty text that does not parse fails under any flag; what the value holds then
// is what the parser left (0 or the saturated limit for integers, untouched for bool and floats).
// An empty text gives zero and success, or with KeepOnEmpty fails and keeps the value.
#pragma once

#include <cstring>
#include <limits>
#include <type_traits>

#include "patcher/typeinfo/type_info.h"

namespace typeinfo_text {

template <class T>
inline T Load(const void* data) {
  if constexpr (std::is_same_v<T, bool>) {
    // A bool is read as its byte: any non-zero byte is true.
    unsigned char b;
    std::memcpy(&b, data, 1);
    return b != 0;
  } else {
    T v;
    std::memcpy(&v, data, sizeof(T));
    return v;
  }
}
template <class T>
inline void Store(void* data, T v) {
  std::memcpy(data, &v, sizeof(T));
}

// Decimal integer parsers: an optional '-' (a failure for unsigned types, writing 0), at least one
// digit (else 0 and false), digits up to the first non-digit. Leaving the range writes the limit on
// the side of the sign (all ones for unsigned types) and fails. `out` is always written.
bool ParseDecimal(const char* text, int8_t* out);
bool ParseDecimal(const char* text, uint8_t* out);
bool ParseDecimal(const char* text, int16_t* out);
bool ParseDecimal(const char* text, uint16_t* out);
bool ParseDecimal(const char* text, int32_t* out);
bool ParseDecimal(const char* text, uint32_t* out);
bool ParseDecimal(const char* text, int64_t* out);
bool ParseDecimal(const char* text, uint64_t* out);

// Floating-point texts, always in the C locale. A float is written with the fewest of 7, 8 or 9
// significant digits that read back to the same float (values of at least 10^digits without
// exponent or fraction); a double with 16 digits, or 17 when 16 do not read back.
CryString FloatText(float v);
CryString DoubleText(double v);
// The same texts written into a buffer of kTextBufferSize bytes; return the length.
inline constexpr int kTextBufferSize = 64;
int FloatTextTo(float v, char* buf);
int DoubleTextTo(double v, char* buf);
// The text of a float, int or double value as its description's ToString gives it, written into a
// buffer of kTextBufferSize bytes without making a string; -1 for any other description.
int BasicTextTo(const CTypeInfo& type, const void* data, unsigned flags, const void* defaultData, char* buf);
// `v` with p significant digits by the float rule into buf (64 bytes are enough); returns the length.
int FloatDigits(float v, int p, char* buf, size_t size);
// Reads a number as "%g" scanning does (leading blanks, sign, decimal or hex digits, inf, nan);
// false when nothing was read, the output untouched.
bool ReadFloat(const char* text, float* out);
bool ReadDouble(const char* text, double* out);
// strtof / strtod in the C locale.
float CLocaleStrtof(const char* text, char** end);
double CLocaleStrtod(const char* text, char** end);

// Integer decimal texts.
CryString IntText(int64_t v);
CryString UIntText(uint64_t v);

}  // namespace typeinfo_text

// The value's text and its parser, by type.
CryString BasicValueText(bool v);
CryString BasicValueText(float v);
CryString BasicValueText(double v);
bool BasicParseText(const char* text, bool* out);
bool BasicParseText(const char* text, float* out);
bool BasicParseText(const char* text, double* out);

template <class T>
CryString BasicValueText(T v)
  requires std::is_integral_v<T>
{
  if constexpr (std::is_signed_v<T>)
    return typeinfo_text::IntText(static_cast<int64_t>(v));
  else
    return typeinfo_text::UIntText(static_cast<uint64_t>(v));
}
template <class T>
bool BasicParseText(const char* text, T* out)
  requires std::is_integral_v<T>
{
  using Fixed = std::conditional_t<
      std::is_signed_v<T>,
      std::conditional_t<sizeof(T) == 1, int8_t,
                         std::conditional_t<sizeof(T) == 2, int16_t, std::conditional_t<sizeof(T) == 4, int32_t, int64_t>>>,
      std::conditional_t<sizeof(T) == 1, uint8_t,
                         std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>>;
  Fixed v;
  bool ok = typeinfo_text::ParseDecimal(text, &v);
  *out = static_cast<T>(v);
  return ok;
}

template <class T>
class TTypeInfo : public CTypeInfo {
 public:
  explicit TTypeInfo(const char* name) : CTypeInfo(name, sizeof(T)) {}

  CryString ToString(const void* data, unsigned flags, const void* defaultData) const override {
    T v = typeinfo_text::Load<T>(data);
    if (flags & SkipDefault) {
      T def = defaultData != nullptr ? typeinfo_text::Load<T>(defaultData) : T();
      if (Same(v, def)) return CryString();
    }
    return BasicValueText(v);
  }

  bool FromString(void* data, const char* text, unsigned flags) const override {
    if (text == nullptr || text[0] == 0) {
      if (flags & KeepOnEmpty) return false;
      typeinfo_text::Store<T>(data, T());
      return true;
    }
    // The integer parsers leave 0 or the saturated limit on failure; the others leave nothing.
    constexpr bool kWritesOnFailure = std::is_integral_v<T> && !std::is_same_v<T, bool>;
    T v{};
    bool ok = BasicParseText(text, &v);
    if (ok || kWritesOnFailure) typeinfo_text::Store<T>(data, v);
    return ok;
  }

  bool ToValue(const void* data, void* value, const CTypeInfo& valueType) const override {
    if (&valueType != this) return false;
    std::memcpy(value, data, sizeof(T));
    return true;
  }
  bool FromValue(void* data, const void* value, const CTypeInfo& valueType) const override {
    if (&valueType != this) return false;
    std::memcpy(data, value, sizeof(T));
    return true;
  }

 private:
  static bool Same(T a, T b) {
    if constexpr (std::is_same_v<T, bool>)
      return (a != 0) == (b != 0);
    else
      return a == b;
  }
};

// Reads an integer of `size` bytes (1, 2, 4 or 8) described by `type` as an exact value; false for
// a type that is no integer description or another size.
bool LoadIntegerValue(const void* value, const CTypeInfo& type, __int128* out);
// The clamped integer conversion: `v` into [min, max]; the stored value and whether it fitted.
inline bool ClampInteger(__int128 v, __int128 min, __int128 max, __int128* out) {
  if (v < min) {
    *out = min;
    return false;
  }
  if (v > max) {
    *out = max;
    return false;
  }
  *out = v;
  return true;
}

template <class T>
class TIntTypeInfo : public TTypeInfo<T> {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);

 public:
  explicit TIntTypeInfo(const char* name) : TTypeInfo<T>(name) {}

  bool IsType(const CTypeInfo& other) const override {
    if (&other == this) return true;
    if constexpr (std::is_signed_v<T>)
      return &other == &TypeInfoOf<int>();
    else
      return &other == &TypeInfoOf<unsigned int>();
  }
  bool ToValue(const void* data, void* value, const CTypeInfo& valueType) const override {
    return valueType.FromValue(value, data, *this);
  }
  bool FromValue(void* data, const void* value, const CTypeInfo& valueType) const override {
    __int128 v;
    if (!LoadIntegerValue(value, valueType, &v)) return false;
    __int128 clamped;
    bool fits = ClampInteger(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &clamped);
    typeinfo_text::Store<T>(data, static_cast<T>(clamped));
    return fits;
  }
  unsigned GetLimits(float& min, float& max, float& step) const override {
    min = static_cast<float>(std::numeric_limits<T>::min());
    max = static_cast<float>(std::numeric_limits<T>::max());
    step = 1.0f;
    return CTypeInfo::LimitMin | CTypeInfo::LimitMax | CTypeInfo::LimitStep;
  }
};

// The engine string: its text is the string itself; the value holds an address, so its bytes are
// never swapped.
template <>
class TTypeInfo<CryString> : public CTypeInfo {
 public:
  explicit TTypeInfo(const char* name) : CTypeInfo(name, sizeof(CryString), true) {}
  CryString ToString(const void* data, unsigned flags, const void* defaultData) const override;
  bool FromString(void* data, const char* text, unsigned flags) const override;
  bool ToValue(const void* data, void* value, const CTypeInfo& valueType) const override;
  bool FromValue(void* data, const void* value, const CTypeInfo& valueType) const override;
  void SwapEndian(void*, size_t, bool) const override {}
  void ReportUsage(ITypeUsageVisitor& visitor, const void* data) const override;
};
