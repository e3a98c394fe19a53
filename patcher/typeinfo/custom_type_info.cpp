// The fixed-point byte and the ranged floats.
#include "patcher/typeinfo/custom_type_info.h"

#include <cmath>

using typeinfo_text::Load;
using typeinfo_text::Store;

namespace {
// NaN is the one float value that is unequal to itself, so this needs IEEE comparison; a build
// with fast-math options may fold it to false.
bool IsNan(float v) { return v != v; }
}  // namespace

unsigned char FixedByteFromFloat(float x) {
  // The cast trims the product to float precision before rounding, so the result does not depend
  // on wider intermediate arithmetic.
  const float v = std::round(static_cast<float>(x * 255.0f));
  // Both range tests must come before the cast, because converting an out-of-range float to
  // unsigned char is undefined. 0.5 gives 127.5 and becomes 128, 1.2 gives 306 and becomes 255,
  // and -0.1 becomes 0. A NaN would pass both tests, hence the callers' IsNan checks.
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<unsigned char>(v);
}

// ----- fixed-point byte -------------------------------------------------------------------------

TFixed<unsigned char, 1, 255>::CCustomInfo::CCustomInfo() : TProxyTypeInfo("TFixed<>", 1, TypeInfoOf<float>()) {}

// The byte also answers to whatever the float description answers to, although its storage is one
// byte. A positive answer is therefore no licence to read the data as a float; go through ToValue
// and FromValue.
bool TFixed<unsigned char, 1, 255>::CCustomInfo::IsType(const CTypeInfo& other) const {
  return &other == this || proxied_.IsType(other);
}

CryString TFixed<unsigned char, 1, 255>::CCustomInfo::ToString(const void* data, unsigned flags,
                                                                const void* defaultData) const {
  const unsigned char b = Load<unsigned char>(data);
  if (flags & SkipDefault) {
    // Without a default, byte 0 counts as the default.
    const unsigned char def = defaultData != nullptr ? Load<unsigned char>(defaultData) : 0;
    if (b == def) return CryString();
  }
  // The fewest digits that come back to the same byte; 5 (2 + the digits of 255) always do.
  const float x = static_cast<float>(b) / 255.0f;
  char buf[64];
  int n = 0;
  // Each try is read back exactly as FromString would read it. Byte 127 is about 0.49804: one or
  // two digits give 0.5, which reads back as 128, while three give 0.498, which is 126.99 and
  // rounds to 127.
  for (int p = 1; p <= 5; ++p) {
    n = typeinfo_text::FloatDigits(x, p, buf, sizeof buf);
    float back;
    if (typeinfo_text::ReadFloat(buf, &back) && !IsNan(back) && FixedByteFromFloat(back) == b) break;
  }
  CryString s;
  s.AssignChars(buf, n);
  return s;
}

bool TFixed<unsigned char, 1, 255>::CCustomInfo::FromString(void* data, const char* text, unsigned flags) const {
  if (text == nullptr || text[0] == 0) {
    // Null and empty text are treated alike: either the byte is kept and false returned, or it
    // becomes 0.
    if (flags & KeepOnEmpty) return false;
    Store<unsigned char>(data, 0);
    return true;
  }
  float x;
  if (!typeinfo_text::ReadFloat(text, &x) || IsNan(x)) return false;
  // The byte is written only after a successful read. A number outside 0..1 is clamped and still
  // returns true, unlike in the ranged floats below.
  Store<unsigned char>(data, FixedByteFromFloat(x));
  return true;
}

bool TFixed<unsigned char, 1, 255>::CCustomInfo::ToValue(const void* data, void* value,
                                                          const CTypeInfo& valueType) const {
  // Between two values of this same description the byte is copied as it is, without a trip
  // through float.
  if (&valueType == this) {
    Store<unsigned char>(value, Load<unsigned char>(data));
    return true;
  }
  const float x = static_cast<float>(Load<unsigned char>(data)) / 255.0f;
  return proxied_.ToValue(&x, value, valueType);
}

bool TFixed<unsigned char, 1, 255>::CCustomInfo::FromValue(void* data, const void* value,
                                                            const CTypeInfo& valueType) const {
  if (&valueType == this) {
    Store<unsigned char>(data, Load<unsigned char>(value));
    return true;
  }
  float x;
  // The order matters: x is uninitialized until the float description has filled it, so IsNan may
  // look at it only after success.
  if (!proxied_.FromValue(&x, value, valueType) || IsNan(x)) return false;
  Store<unsigned char>(data, FixedByteFromFloat(x));
  return true;
}

unsigned TFixed<unsigned char, 1, 255>::CCustomInfo::GetLimits(float& min, float& max, float& step) const {
  min = 0;
  max = 1;
  step = 1.0f / 255.0f;
  return LimitMin | LimitMax | LimitStep;
}

// There is one instance, built on the first call. The address comparisons in IsType, ToValue and
// FromValue rely on that.
const CTypeInfo& TypeInfo(const UnitFixedByte*) {
  static const UnitFixedByte::CCustomInfo info;
  return info;
}

// ----- ranged floats ----------------------------------------------------------------------------

CRangedFloatInfo::CRangedFloatInfo(float min, float max, bool hasMax)
    : TTypeInfo<float>("float"), min_(min), max_(max), has_max_(hasMax) {}

// Compares addresses, so a float with another range is not accepted, even though it is also named
// "float".
bool CRangedFloatInfo::IsType(const CTypeInfo& other) const {
  return &other == this || &other == &TypeInfoOf<float>();
}

bool CRangedFloatInfo::ToValue(const void* data, void* value, const CTypeInfo& valueType) const {
  return TypeInfoOf<float>().ToValue(data, value, valueType);
}

// False does not mean that nothing was stored: with the range 0..180, 200 stores 180 and returns
// false. A NaN fails both comparisons and would be stored unchanged, so callers must reject it
// first.
bool CRangedFloatInfo::StoreClamped(void* data, float v) const {
  bool fits = true;
  if (v < min_) {
    v = min_;
    fits = false;
  } else if (has_max_ && v > max_) {
    v = max_;
    fits = false;
  }
  Store<float>(data, v);
  return fits;
}

bool CRangedFloatInfo::FromString(void* data, const char* text, unsigned flags) const {
  // Reading works on a copy of the current value, so data stays untouched if the text is refused
  // or yields a NaN.
  float v = Load<float>(data);
  const bool ok = TypeInfoOf<float>().FromString(&v, text, flags);
  if (!ok || IsNan(v)) return false;
  return StoreClamped(data, v);
}

bool CRangedFloatInfo::FromValue(void* data, const void* value, const CTypeInfo& valueType) const {
  float v;
  if (!TypeInfoOf<float>().FromValue(&v, value, valueType) || IsNan(v)) return false;
  return StoreClamped(data, v);
}

// Without an upper bound max is left unwritten, and step is never written; callers must go by the
// returned flags.
unsigned CRangedFloatInfo::GetLimits(float& min, float& max, float& step) const {
  (void)step;
  min = min_;
  if (!has_max_) return LimitMin;
  max = max_;
  return LimitMin | LimitMax;
}

namespace {
template <int nMIN, int nMAX>
const CTypeInfo& RangedInfo() {
  // Each pair of bounds has its own static description. With kNoRangeMax the maximum is still
  // converted to float, but has_max_ is false and it is never compared.
  static const CRangedFloatInfo info(nMIN, nMAX, nMAX != kNoRangeMax);
  return info;
}
}  // namespace

const CTypeInfo& TypeInfo(const TRangedType<float, 0>*) { return RangedInfo<0, kNoRangeMax>(); }
const CTypeInfo& TypeInfo(const TRangedType<float, 0, 1>*) { return RangedInfo<0, 1>(); }
const CTypeInfo& TypeInfo(const TRangedType<float, -180, 180>*) { return RangedInfo<-180, 180>(); }
const CTypeInfo& TypeInfo(const TRangedType<float, 0, 180>*) { return RangedInfo<0, 180>(); }
const CTypeInfo& TypeInfo(const TRangedType<float, 0, 360>*) { return RangedInfo<0, 360>(); }
