// Enumeration descriptions.
#include "patcher/typeinfo/enum_info.h"

#include <cstring>

#include "common/text/string_utils.h"
#include "patcher/typeinfo/basic_type_info.h"

using typeinfo_text::Load;
using typeinfo_text::Store;

bool StoreIntBySize(void* data, size_t size, int32_t v) {
  __int128 clamped;
  switch (size) {
    case 1: {
      // The clamped value is stored even when the result is false: 200 in one byte stores 127.
      // Storage is signed, so one byte cannot hold 128..255.
      bool fits = ClampInteger(v, INT8_MIN, INT8_MAX, &clamped);
      Store<int8_t>(data, static_cast<int8_t>(clamped));
      return fits;
    }
    case 2: {
      bool fits = ClampInteger(v, INT16_MIN, INT16_MAX, &clamped);
      Store<int16_t>(data, static_cast<int16_t>(clamped));
      return fits;
    }
    case 4: Store<int32_t>(data, v); return true;
    default: return false;
  }
}

namespace {

// The counterpart of StoreIntBySize: small sizes are sign-extended, so a byte 0xFF reads as -1. An
// unsupported size reads as 0.
int32_t LoadBySize(const void* data, size_t size) {
  switch (size) {
    case 1: return Load<int8_t>(data);
    case 2: return Load<int16_t>(data);
    case 4: return Load<int32_t>(data);
    default: return 0;
  }
}

}  // namespace

// Only the element records are copied. The name strings are still pointed to, so they must outlive
// the description.
CEnumInfo::CEnumInfo(const char* name, size_t size, size_t count, const EnumElement* elements)
    : CTypeInfo(name, size), elements_(elements, elements + count) {
  // The prefix all non-empty full names share, cut back to just after its last '_'.
  const char* prefix = nullptr;
  size_t prefixLength = 0;
  for (size_t i = 0; i < elements_.size(); ++i) {
    const EnumElement& e = elements_[i];
    // Stays true only while element i has the value i, which lets ToString use the value as an
    // index.
    if (e.Value != static_cast<int32_t>(i)) sequential_ = false;
    // The first element seeds both bounds; otherwise a list starting at 5 would keep 0 as its
    // minimum.
    if (i == 0 || e.Value < min_) min_ = e.Value;
    if (i == 0 || e.Value > max_) max_ = e.Value;
    // An unnamed element still counts for the bounds but must not shorten the prefix to nothing.
    if (e.FullName == nullptr || e.FullName[0] == 0) continue;
    if (prefix == nullptr) {
      prefix = e.FullName;
      prefixLength = strlen(prefix);
    } else {
      size_t k = 0;
      while (k < prefixLength && e.FullName[k] == prefix[k]) ++k;
      prefixLength = k;
    }
  }
  while (prefixLength > 0 && prefix[prefixLength - 1] != '_') --prefixLength;
  for (EnumElement& e : elements_) {
    if (e.FullName == nullptr) e.FullName = "";
    // The short name points into the full name. "A_Low" and "A_Last" share "A_L", which is cut
    // back to "A_", leaving "Low" and "Last". Without a shared '_' both names are the same.
    e.ShortName = e.FullName[0] != 0 ? e.FullName + prefixLength : e.FullName;
  }
}

CryString CEnumInfo::ToString(const void* data, unsigned flags, const void* defaultData) const {
  const int32_t v = LoadBySize(data, Size);
  if (flags & SkipDefault) {
    if (defaultData != nullptr ? memcmp(data, defaultData, Size) == 0 : v == 0) return CryString();
  }
  if (sequential_) {
    if (v >= 0 && v < ElementCount()) return CryString(elements_[static_cast<size_t>(v)].ShortName);
  } else {
    // If several elements have the same value, the first one listed gives the text.
    for (const EnumElement& e : elements_)
      if (e.Value == v) return CryString(e.ShortName);
  }
  return typeinfo_text::IntText(v);
}

bool CEnumInfo::FromString(void* data, const char* text, unsigned flags) const {
  if (text == nullptr || text[0] == 0) {
    if (flags & KeepOnEmpty) return false;
    StoreIntBySize(data, Size, 0);
    return true;
  }
  // Names are tried before numbers, and the first match in list order wins.
  for (const EnumElement& e : elements_) {
    if (CvCompareStringI(e.ShortName, text) == 0 || CvCompareStringI(e.FullName, text) == 0)
      return StoreIntBySize(data, Size, e.Value);
  }
  int32_t v = 0;
  const bool found = TypeInfoOf<int>().FromString(&v, text, flags);
  const bool fits = StoreIntBySize(data, Size, v);
  return found && fits;
}

bool CEnumInfo::ToValue(const void* data, void* value, const CTypeInfo& valueType) const {
  // Only targets that answer to int or unsigned int are served; valueType.Size then decides how
  // many bytes are written.
  if (!valueType.IsType(TypeInfoOf<int>()) && !valueType.IsType(TypeInfoOf<unsigned int>())) return false;
  return StoreIntBySize(value, valueType.Size, LoadBySize(data, Size));
}

bool CEnumInfo::FromValue(void* data, const void* value, const CTypeInfo& valueType) const {
  __int128 v;
  if (!LoadIntegerValue(value, valueType, &v)) return false;
  __int128 clamped;
  // Unlike FromString, a value outside the listed bounds is refused and data stays as it was: with
  // elements 0..3, 4 fails. A gap between listed values is not detected.
  if (!ClampInteger(v, min_, max_, &clamped)) return false;
  return StoreIntBySize(data, Size, static_cast<int32_t>(clamped));
}

// The index is a position in the list, not an enumeration value.
const char* CEnumInfo::ElementName(int index) const {
  if (index < 0 || index >= ElementCount()) return nullptr;
  return elements_[static_cast<size_t>(index)].ShortName;
}
