// Enumeration descriptions: a list of named values. Texts are the elements' short names (the full
// names without the prefix they all share up to its last '_': "GeomType_Physics" is "Physics"), or
// the decimal value when no element has it; reading accepts short names, full names (any letter
// case) and decimal numbers.
#pragma once

#include <vector>

#include "patcher/typeinfo/type_info.h"

struct EnumElement {
  int32_t Value;
  const char* FullName;
  const char* ShortName;  // set when the description is built
};

class CEnumInfo : public CTypeInfo {
 public:
  // size: the storage of the enumeration, 1, 2 or 4 bytes. The elements are copied.
  CEnumInfo(const char* name, size_t size, size_t count, const EnumElement* elements);

  CryString ToString(const void* data, unsigned flags, const void* defaultData) const override;
  bool FromString(void* data, const char* text, unsigned flags) const override;
  bool ToValue(const void* data, void* value, const CTypeInfo& valueType) const override;
  bool FromValue(void* data, const void* value, const CTypeInfo& valueType) const override;
  int ElementCount() const override { return static_cast<int>(elements_.size()); }
  const char* ElementName(int index) const override;

  bool IsSequential() const { return sequential_; }
  int32_t MinValue() const { return min_; }
  int32_t MaxValue() const { return max_; }

 private:
  std::vector<EnumElement> elements_;
  bool sequential_ = true;
  int32_t min_ = 0;
  int32_t max_ = 0;
};

// Stores v into `size` bytes (1: [-128, 127], 2: [-32768, 32767], 4: as is); false when clamped,
// and for any other size (nothing stored).
bool StoreIntBySize(void* data, size_t size, int32_t v);
