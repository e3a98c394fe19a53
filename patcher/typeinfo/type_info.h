// Run-time type descriptions of the engine's basic and math types.
//
// A description (a CTypeInfo) is one immutable object per described type: it knows the type's name
// and size and converts a value of the type to and from text, to and from values of other described
// types, reports numeric limits, swaps byte order and lists members (structures) or elements
// (enumerations). Each description is made by its accessor TypeInfo(const T*) on first use and lives
// until the process ends; the pointer argument only selects the type.
//
// Values are addressed by untyped pointers that need not be aligned: scalars move by memcpy. Nothing
// in the patch run calls into this module; it is a library of its own for tools and developers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cry_string.h"

struct MemberInfo;

// Receives the memory a value holds beyond its own bytes (ReportUsage).
class ITypeUsageVisitor {
 public:
  virtual ~ITypeUsageVisitor() = default;
  virtual void AddBlock(const void* address, size_t bytes) = 0;
};

class CTypeInfo {
 public:
  // Text flags of ToString and FromString.
  enum : unsigned {
    SkipDefault = 1,         // ToString: empty text when the value equals the default
    TrimTrailingCommas = 2,  // structure text loses its trailing commas
    KeepOnEmpty = 4,         // FromString: empty text fails and leaves the value alone
    InlineBase = 8,          // set by a structure for a member that is an inlined base
  };
  // Limit flags of GetLimits: which outputs are valid.
  enum : unsigned { LimitMin = 1, LimitMax = 2, LimitStep = 4 };

  CTypeInfo(const char* name, size_t size, bool holdsAddress = false)
      : Name(name), Size(static_cast<uint32_t>(size)), holds_address_(holdsAddress) {}
  CTypeInfo(const CTypeInfo&) = delete;
  CTypeInfo& operator=(const CTypeInfo&) = delete;
  virtual ~CTypeInfo() = default;

  // Whether a value described by this can be treated as a value of type `other`.
  virtual bool IsType(const CTypeInfo& other) const { return this == &other; }
  virtual CryString ToString(const void* data, unsigned flags = 0, const void* defaultData = nullptr) const;
  virtual bool FromString(void* data, const char* text, unsigned flags = 0) const;
  // This value into a value of valueType / this value from a value of valueType.
  virtual bool ToValue(const void* data, void* value, const CTypeInfo& valueType) const;
  virtual bool FromValue(void* data, const void* value, const CTypeInfo& valueType) const;
  virtual unsigned GetLimits(float& min, float& max, float& step) const;
  // Reverses the byte order of `count` consecutive values in place. `writing` tells a structure
  // with bitfields which way its bits go: true turns native values into the other order.
  virtual void SwapEndian(void* data, size_t count, bool writing = false) const;
  virtual void ReportUsage(ITypeUsageVisitor& visitor, const void* data) const;
  virtual const MemberInfo* NextSubVar(const MemberInfo* previous) const;
  virtual const MemberInfo* FindSubVar(const char* name) const;
  virtual int ElementCount() const { return 0; }
  virtual const char* ElementName(int index) const;

  // A value that is an address (a pointer, an engine string) has no byte order of its own to
  // restore: swapping leaves it alone and structures skip such members.
  bool HoldsAddress() const { return holds_address_; }
  bool HasSubVars() const { return NextSubVar(nullptr) != nullptr; }

  const char* const Name;
  const uint32_t Size;

 private:
  const bool holds_address_;
};

// Byte reversal of `count` values of `size` bytes (2, 4 or 8; other sizes change nothing).
void SwapValueBytes(void* data, size_t count, size_t size);

// Accessors of the basic types. "wchar_t" describes the 2-byte UTF-16 unit; "string" the engine
// string, "void*" an untyped pointer (8 bytes on this platform, as is the one-pointer engine string).
const CTypeInfo& TypeInfo(const bool*);
const CTypeInfo& TypeInfo(const char*);
const CTypeInfo& TypeInfo(const char16_t*);
const CTypeInfo& TypeInfo(const signed char*);
const CTypeInfo& TypeInfo(const unsigned char*);
const CTypeInfo& TypeInfo(const short*);
const CTypeInfo& TypeInfo(const unsigned short*);
const CTypeInfo& TypeInfo(const int*);
const CTypeInfo& TypeInfo(const unsigned int*);
const CTypeInfo& TypeInfo(const long*);
const CTypeInfo& TypeInfo(const unsigned long*);
const CTypeInfo& TypeInfo(const long long*);
const CTypeInfo& TypeInfo(const unsigned long long*);
const CTypeInfo& TypeInfo(const float*);
const CTypeInfo& TypeInfo(const double*);
const CTypeInfo& TypeInfo(const CryString*);
const CTypeInfo& TypeInfo(void* const*);

static_assert(sizeof(long) == 8 && sizeof(long long) == 8, "int64 and uint64 are the 8-byte types");

// The description of T, for templates: TypeInfoOf<T>().
template <class T>
const CTypeInfo& TypeInfoOf() {
  return TypeInfo(static_cast<const T*>(nullptr));
}
