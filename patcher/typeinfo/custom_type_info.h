// Custom float descriptions: a float stored as a fixed-point byte (TFixed, the byte b standing for
// b / 255) and floats restricted to a range (TRangedType). Both read and write through the float
// description and refuse a NaN: it has no byte and no place in a range.
#pragma once

#include <climits>

#include "patcher/typeinfo/basic_type_info.h"

// A description that stands for its value through another description (the float a byte encodes).
class TProxyTypeInfo : public CTypeInfo {
 public:
  TProxyTypeInfo(const char* name, size_t size, const CTypeInfo& proxied) : CTypeInfo(name, size), proxied_(proxied) {}
  int ElementCount() const override { return proxied_.ElementCount(); }
  const char* ElementName(int index) const override { return proxied_.ElementName(index); }

 protected:
  const CTypeInfo& proxied_;
};

// A value of nMAX steps between 0 and nLIMIT, stored in TStore.
template <class TStore, int nLIMIT, int nMAX>
struct TFixed {
  TStore m_Store;
  class CCustomInfo;
};
using UnitFixedByte = TFixed<unsigned char, 1, 255>;

template <>
class TFixed<unsigned char, 1, 255>::CCustomInfo : public TProxyTypeInfo {
 public:
  CCustomInfo();
  bool IsType(const CTypeInfo& other) const override;
  CryString ToString(const void* data, unsigned flags, const void* defaultData) const override;
  bool FromString(void* data, const char* text, unsigned flags) const override;
  bool ToValue(const void* data, void* value, const CTypeInfo& valueType) const override;
  bool FromValue(void* data, const void* value, const CTypeInfo& valueType) const override;
  unsigned GetLimits(float& min, float& max, float& step) const override;
};

// The byte of a float: x * 255 rounded half away from zero, held to 0..255 (x must not be a NaN).
unsigned char FixedByteFromFloat(float x);

// A float in [nMIN, nMAX]; kNoRangeMax: no upper bound.
inline constexpr int kNoRangeMax = INT_MAX;
template <class T, int nMIN, int nMAX = kNoRangeMax, int nDEFAULT = 0>
struct TRangedType {
  T Value;
};

// The description shared by the ranged floats: named "float", reading through the float description
// and clamping into the range.
class CRangedFloatInfo : public TTypeInfo<float> {
 public:
  CRangedFloatInfo(float min, float max, bool hasMax);
  bool IsType(const CTypeInfo& other) const override;
  bool ToValue(const void* data, void* value, const CTypeInfo& valueType) const override;
  bool FromString(void* data, const char* text, unsigned flags) const override;
  bool FromValue(void* data, const void* value, const CTypeInfo& valueType) const override;
  unsigned GetLimits(float& min, float& max, float& step) const override;

 private:
  // Clamps v into the range and stores it; false when clamping happened.
  bool StoreClamped(void* data, float v) const;

  const float min_;
  const float max_;
  const bool has_max_;
};

const CTypeInfo& TypeInfo(const UnitFixedByte*);
const CTypeInfo& TypeInfo(const TRangedType<float, 0>*);
const CTypeInfo& TypeInfo(const TRangedType<float, 0, 1>*);
const CTypeInfo& TypeInfo(const TRangedType<float, -180, 180>*);
const CTypeInfo& TypeInfo(const TRangedType<float, 0, 180>*);
const CTypeInfo& TypeInfo(const TRangedType<float, 0, 360>*);
