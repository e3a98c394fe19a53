// Structure descriptions: a list of named members, each with its own description, giving a nested
// comma-separated text form ("1,2.5,0", "(0,0,0),(1,1,1)"), member lookup by name, member-wise
// conversion and byte-order swapping driven by a compact layout descriptor, with bitfields.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "base/cry_inline_string.h"
#include "patcher/typeinfo/type_info.h"

struct MemberInfo {
  // The packed word.
  static constexpr uint32_t kCountMask = 0xFFFFF;        // elements, or a bitfield's bit count
  static constexpr uint32_t kBitfield = 1u << 20;
  static constexpr int kBitPosShift = 21;                // 6 bits: position within the unit
  static constexpr uint32_t kBitPosMask = 0x3Fu << 21;
  static constexpr int kUnitShift = 27;                  // 2 bits: log2 of the unit's bytes
  static constexpr uint32_t kUnitMask = 3u << 27;
  static constexpr uint32_t kBaseClass = 1u << 29;       // an inlined base structure
  static constexpr uint32_t kSharesStorage = 1u << 30;   // storage shared with an earlier member

  int32_t Offset;
  const CTypeInfo* Type;
  uint32_t Flags;
  const char* Name;
  const char* Attrs;

  // A member of `elements` values (1 for a plain member).
  static MemberInfo Plain(const char* name, int32_t offset, const CTypeInfo& type, uint32_t elements = 1,
                          const char* attrs = "") {
    return MemberInfo{offset, &type, elements & kCountMask, name, attrs};
  }
  // A bitfield of `bits` bits; its offset, unit and position are found when the structure is built.
  static MemberInfo Bitfield(const char* name, const CTypeInfo& type, uint32_t bits, const char* attrs = "") {
    return MemberInfo{0, &type, (bits & kCountMask) | kBitfield, name, attrs};
  }
  // An inlined base structure at `offset`.
  static MemberInfo Base(const char* name, int32_t offset, const CTypeInfo& type) {
    return MemberInfo{offset, &type, 1u | kBaseClass, name, ""};
  }

  uint32_t ArrayDim() const { return IsBitfield() ? 1 : (Flags & kCountMask); }
  uint32_t BitCount() const { return Flags & kCountMask; }
  bool IsBitfield() const { return (Flags & kBitfield) != 0; }
  int BitPos() const { return static_cast<int>((Flags & kBitPosMask) >> kBitPosShift); }
  uint32_t UnitBytes() const { return 1u << ((Flags & kUnitMask) >> kUnitShift); }
  bool IsBaseClass() const { return (Flags & kBaseClass) != 0; }
  bool SharesStorage() const { return (Flags & kSharesStorage) != 0; }
  // Bytes the member occupies: the unit for a bitfield, 0 for an inlined base without members.
  uint32_t GetSize() const;
  uint32_t GetBits() const { return IsBitfield() ? BitCount() : GetSize() * 8; }

  // Attributes "key;key=value;key=\"quoted\"": keys compare case-insensitively over their whole
  // length; a value runs to the next ';'.
  bool HasAttribute(const char* key) const;
  bool GetAttribute(const char* key, CryString& value) const;
  bool GetAttribute(const char* key, float& value) const;
};

class CStructInfo : public CTypeInfo {
 public:
  // The members are copied; names such as mValue or m_value... become Value (see the .cpp).
  CStructInfo(const char* name, size_t size, size_t count, const MemberInfo* members);

  bool IsType(const CTypeInfo& other) const override;
  CryString ToString(const void* data, unsigned flags, const void* defaultData) const override;
  bool FromString(void* data, const char* text, unsigned flags) const override;
  bool ToValue(const void* data, void* value, const CTypeInfo& valueType) const override;
  bool FromValue(void* data, const void* value, const CTypeInfo& valueType) const override;
  void SwapEndian(void* data, size_t count, bool writing) const override;
  void ReportUsage(ITypeUsageVisitor& visitor, const void* data) const override;
  const MemberInfo* NextSubVar(const MemberInfo* previous) const override;
  const MemberInfo* FindSubVar(const char* name) const override;

  size_t MemberCount() const { return members_.size(); }
  const MemberInfo& Member(size_t i) const { return members_[i]; }
  bool HasBitfields() const { return has_bitfields_; }
  // The byte-order descriptor: bytes (kind << 6) | count, count 1..63; kind 0 skips count bytes,
  // kinds 1, 2, 3 reverse count values of 2, 4, 8 bytes. Built on first use.
  const CryInlineStringT<char, 64>& EndianDesc() const;

 private:
  // Parses members from the cursor; false when a member failed.
  bool ParseMembers(const char*& cursor, const char* end, void* data, unsigned flags, bool& stop) const;
  void BuildEndianDesc() const;
  void MirrorBitfields(unsigned char* data, bool writing) const;

  std::vector<MemberInfo> members_;
  bool has_bitfields_ = false;
  bool is_template_ = false;
  mutable std::once_flag desc_once_;
  mutable CryInlineStringT<char, 64> endian_desc_;
};

// Adds a run of `count` units of `kind` to a byte-order descriptor, merged with its last byte when
// that has the same kind.
void AddEndianRun(CryInlineStringT<char, 64>& desc, int kind, size_t count);
// Bytes a descriptor covers.
size_t EndianDescBytes(const char* desc, size_t length);
// Walks a descriptor over data.
void ApplyEndianDesc(const char* desc, size_t length, unsigned char* data);
