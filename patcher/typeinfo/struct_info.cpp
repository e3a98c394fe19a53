// Structure descriptions: layout of bitfields, text form, member lookup, conversion and byte order.
#include "patcher/typeinfo/struct_info.h"

#include <cstring>

#include "common/text/string_utils.h"
#include "patcher/typeinfo/basic_type_info.h"

// ----- members ----------------------------------------------------------------------------------

uint32_t MemberInfo::GetSize() const {
  // Bitfields that share a unit each report the whole unit, so adding up member sizes can count
  // the same bytes more than once.
  if (IsBitfield()) return UnitBytes();
  // An empty C++ class still has a nonzero sizeof. Counting it would push the constructor's
  // running end past a first member at the same offset and mark that member as sharing storage.
  if (IsBaseClass() && !Type->HasSubVars()) return 0;
  return ArrayDim() * Type->Size;
}

namespace {

// Finds the entry of `key` in an attribute text; value points after its '=' (or at the entry's end).
bool FindAttribute(const char* attrs, const char* key, const char** value, const char** valueEnd, bool* hasValue) {
  if (attrs == nullptr || key == nullptr) return false;
  const size_t keyLength = strlen(key);
  const char* p = attrs;
  while (*p != 0) {
    const char* entryEnd = strchr(p, ';');
    if (entryEnd == nullptr) entryEnd = p + strlen(p);
    const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(entryEnd - p)));
    const char* keyEnd = eq != nullptr ? eq : entryEnd;
    // The length test comes first so that "min" does not match an entry "minimum"; the prefix
    // compare then covers the whole key.
    if (static_cast<size_t>(keyEnd - p) == keyLength && CvComparePrefixI(p, key, static_cast<int>(keyLength)) == 0) {
      *hasValue = eq != nullptr;
      *value = eq != nullptr ? eq + 1 : entryEnd;
      *valueEnd = entryEnd;
      return true;
    }
    // On the last entry this lands on the terminator and ends the loop; otherwise it steps past
    // the ';'.
    p = *entryEnd == ';' ? entryEnd + 1 : entryEnd;
  }
  return false;
}

}  // namespace

bool MemberInfo::HasAttribute(const char* key) const {
  const char *v, *e;
  bool has;
  return FindAttribute(Attrs, key, &v, &e, &has);
}

// A key without '=' succeeds with an empty value, while a missing key returns false and leaves
// value as it was.
bool MemberInfo::GetAttribute(const char* key, CryString& value) const {
  const char *v, *e;
  bool has;
  if (!FindAttribute(Attrs, key, &v, &e, &has)) return false;
  if (v < e && *v == '"') {
    ++v;
    if (e - v >= 2 && e[-1] == '"') --e;
  }
  value.AssignChars(v, static_cast<int>(e - v));
  return true;
}

// Presence and number are separate: "min=2.5" gives 2.5, a bare "min" or an unreadable number
// gives true with 0, and a missing key gives false with value untouched.
bool MemberInfo::GetAttribute(const char* key, float& value) const {
  const char *v, *e;
  bool has;
  if (!FindAttribute(Attrs, key, &v, &e, &has)) return false;
  value = 0;
  if (has) {
    // The value ends at a ';' rather than a terminator, so it is copied out before it is read as a
    // number.
    CryInlineStringT<char, 64> text(v, static_cast<int>(e - v));
    float f;
    if (typeinfo_text::ReadFloat(text.c_str(), &f)) value = f;
  }
  return true;
}

// ----- building ---------------------------------------------------------------------------------

namespace {

// mValue and m_Value are used as Value.
const char* ShortMemberName(const char* name) {
  const char* p = name;
  while ((*p >= 'a' && *p <= 'z') || *p == '_') ++p;
  // The prefix goes only when an upper-case letter follows it: "m_lValue" becomes "Value", while
  // "x" and "m_0" stay whole. The result points into the given string, which must therefore
  // outlive the description.
  return (p > name && *p >= 'A' && *p <= 'Z') ? p : name;
}

// The result is capped at 3 so that it fits the two unit bits of the packed word; 0 and 1 give 0,
// 5 gives 2, and 16 gives 3.
uint32_t Log2Floor(uint32_t v) {
  uint32_t l = 0;
  while ((2u << l) <= v && l < 3) ++l;
  return l;
}

}  // namespace

// Copies the members, then walks them once in list order to shorten names, mark overlapping
// storage and place the bitfields. Plain members bring their own offsets and should be listed by
// rising offset, because one that starts before the end reached so far is taken as an overlap. In
// a union of a float and an int at offset 0, the second is marked as sharing storage.
CStructInfo::CStructInfo(const char* name, size_t size, size_t count, const MemberInfo* members)
    : CTypeInfo(name, size), members_(members, members + count) {
  int32_t d = 0;      // bytes laid out so far
  uint32_t u = 0;     // bits used in the open bitfield unit (0: none open)
  int32_t unitOffset = 0;
  uint32_t unitBytes = 0;
  for (size_t i = 0; i < members_.size(); ++i) {
    MemberInfo& m = members_[i];
    m.Name = ShortMemberName(m.Name);
    if (!m.IsBitfield()) {
      // A plain member closes the open unit, so a bitfield after it starts a new one.
      u = 0;
      if (m.Offset < d)
        m.Flags |= MemberInfo::kSharesStorage;
      else
        d = m.Offset + static_cast<int32_t>(m.GetSize());
      continue;
    }
    has_bitfields_ = true;
    const uint32_t bits = m.BitCount();
    // Position, unit and sharing are worked out here, so whatever the incoming word held for them
    // is cleared first.
    m.Flags &= ~(MemberInfo::kBitPosMask | MemberInfo::kUnitMask | MemberInfo::kSharesStorage);
    // A field joins the open unit only if it fits whole. In a 4-byte unit, widths 10, 20 and 5 put
    // the first two at bits 0 and 10; the third would end at bit 35, so it opens another unit.
    if (u > 0 && u + bits <= unitBytes * 8) {
      m.Flags |= MemberInfo::kSharesStorage;
    } else {
      // When a unit has just overflowed, the new one follows it directly; otherwise it starts
      // where the last plain member ended.
      const int32_t start = u > 0 ? unitOffset + static_cast<int32_t>(unitBytes) : d;
      // The run of bitfields is bounded by the next plain member, or by the end of the structure
      // if none follows.
      int32_t next = static_cast<int32_t>(size);
      for (size_t j = i + 1; j < members_.size(); ++j) {
        if (!members_[j].IsBitfield()) {
          next = members_[j].Offset;
          break;
        }
      }
      int64_t room = static_cast<int64_t>(next) - start;
      uint32_t bytes = m.Type->Size;
      // The unit shrinks to the space there is: a 4-byte type with 2 bytes left before the next
      // plain member gets a 2-byte unit.
      if (room > 0 && room < bytes) bytes = static_cast<uint32_t>(room);
      unitOffset = start;
      unitBytes = 1u << Log2Floor(bytes == 0 ? 1 : bytes);
      u = 0;
      // The whole gap counts as used, so the plain member that begins exactly at next is not
      // marked as sharing.
      d = next;
    }
    m.Offset = unitOffset;
    m.Flags |= (Log2Floor(unitBytes) << MemberInfo::kUnitShift) |
               ((static_cast<uint32_t>(u) << MemberInfo::kBitPosShift) & MemberInfo::kBitPosMask);
    u += bits;
  }
  const size_t n = strlen(name);
  is_template_ = n > 0 && name[n - 1] == '>';
}

// A type matches itself, a template instance of the same name even if described by another object,
// or a type that one of its bases matches. The loop stops at the first member that is not a base,
// so bases must head the member list.
bool CStructInfo::IsType(const CTypeInfo& other) const {
  if (&other == this) return true;
  if (is_template_ && strcmp(other.Name, Name) == 0) return true;
  for (const MemberInfo& m : members_) {
    if (!m.IsBaseClass()) break;
    if (m.Type->IsType(other)) return true;
  }
  return false;
}

// ----- bitfield values --------------------------------------------------------------------------

namespace {

// The bytes land at the low end of raw, which yields the unit's value on a little-endian host.
// memcpy also allows an unaligned unit; bytes must not exceed 8.
uint64_t LoadUnit(const unsigned char* p, uint32_t bytes) {
  uint64_t raw = 0;
  memcpy(&raw, p, bytes);
  return raw;
}
void StoreUnit(unsigned char* p, uint32_t bytes, uint64_t raw) { memcpy(p, &raw, bytes); }
// Shifting a 64-bit value by 64 is undefined, so the full mask is a case of its own.
uint64_t BitMask(uint32_t bits) { return bits >= 64 ? ~0ull : ((1ull << bits) - 1); }

// A bitfield's value as a whole value of its type (at most 8 bytes) in `out`.
bool LoadBitfield(const MemberInfo& m, const unsigned char* data, unsigned char out[8]) {
  const uint32_t unitBits = m.UnitBytes() * 8;
  // A field that does not fit its unit, has no bits or has a type wider than 8 bytes is refused,
  // and out stays unwritten.
  if (m.Type->Size > 8 || m.BitPos() + m.BitCount() > unitBits || m.BitCount() == 0) return false;
  uint64_t v = (LoadUnit(data + m.Offset, m.UnitBytes()) >> m.BitPos()) & BitMask(m.BitCount());
  // Types that match int are signed: a 3-bit field holding 101 reads as 5, its top bit is set, and
  // filling the bits above gives -3.
  if (m.Type->IsType(TypeInfoOf<int>()) && m.BitCount() < 64 && (v >> (m.BitCount() - 1)) & 1)
    v |= ~BitMask(m.BitCount());  // sign extension
  memcpy(out, &v, 8);
  return true;
}

void StoreBitfield(const MemberInfo& m, unsigned char* data, const unsigned char in[8]) {
  uint64_t v;
  memcpy(&v, in, 8);
  // Drops bytes of the buffer beyond the type's own size, which may still hold sign bits from an
  // earlier load.
  if (m.Type->Size < 8) v &= BitMask(m.Type->Size * 8);
  // Read, change and write back the whole unit so that neighbouring fields keep their bits. For 3
  // bits at position 10 the mask is 0x1C00; a value too wide loses its high bits, so 9 is stored
  // as 1.
  const uint64_t mask = BitMask(m.BitCount()) << m.BitPos();
  uint64_t raw = LoadUnit(data + m.Offset, m.UnitBytes());
  raw = (raw & ~mask) | ((v << m.BitPos()) & mask);
  StoreUnit(data + m.Offset, m.UnitBytes(), raw);
}

}  // namespace

// ----- text -------------------------------------------------------------------------------------

CryString CStructInfo::ToString(const void* data, unsigned flags, const void* defaultData) const {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const auto* defaults = static_cast<const unsigned char*>(defaultData);
  CryInlineStringT<char, 256> out;
  for (size_t i = 0; i < members_.size(); ++i) {
    const MemberInfo& m = members_[i];
    // The comma is written even when a member's text turns out empty, because parsing assigns
    // elements to members by position.
    if (i > 0) out.AppendChars(",", 1);
    if (m.IsBaseClass()) {
      // A base's members are spliced in without parentheses. InlineBase keeps its trailing commas,
      // since trimming them would shift the derived members to earlier positions.
      CryString t = m.Type->ToString(bytes + m.Offset, flags | InlineBase, defaults ? defaults + m.Offset : nullptr);
      out.AppendChars(t.c_str(), t.GetLength());
      continue;
    }
    if (!m.IsBitfield()) {
      // Plain numbers are written in place: no string is made for them.
      char number[typeinfo_text::kTextBufferSize];
      // A negative length means nothing was formatted here, and the member goes through its own
      // ToString below.
      const int n = typeinfo_text::BasicTextTo(*m.Type, bytes + m.Offset, flags & ~InlineBase,
                                               defaults ? defaults + m.Offset : nullptr, number);
      if (n >= 0) {
        out.AppendChars(number, n);
        continue;
      }
    }
    CryString t;
    if (m.IsBitfield()) {
      unsigned char value[8], def[8];
      // An unreadable bitfield leaves an empty element; its comma is already out.
      if (!LoadBitfield(m, bytes, value)) continue;
      if (defaults) LoadBitfield(m, defaults, def);
      t = m.Type->ToString(value, flags & ~InlineBase, defaults ? def : nullptr);
    } else {
      t = m.Type->ToString(bytes + m.Offset, flags & ~InlineBase, defaults ? defaults + m.Offset : nullptr);
    }
    // Parentheses keep the inner commas from being read as separators of this level. A nested text
    // without a comma stays bare.
    if (strchr(t.c_str(), ',') != nullptr) {
      out.AppendChars("(", 1);
      out.AppendChars(t.c_str(), t.GetLength());
      out.AppendChars(")", 1);
    } else {
      out.AppendChars(t.c_str(), t.GetLength());
    }
  }
  int length = out.GetLength();
  // Only a text that is not an inlined base is trimmed, for example "1,,," to "1".
  if ((flags & TrimTrailingCommas) && !(flags & InlineBase)) {
    while (length > 0 && out.c_str()[length - 1] == ',') --length;
  }
  CryString s;
  s.AssignChars(out.c_str(), length);
  return s;
}

bool CStructInfo::FromString(void* data, const char* text, unsigned flags) const {
  if (members_.empty()) return false;
  // Null text is read like an empty one.
  const char* cursor = text != nullptr ? text : "";
  const char* end = cursor + strlen(cursor);
  bool stop = false;
  return ParseMembers(cursor, end, data, flags, stop);
}

// The cursor and stop are references shared with the recursion into bases: a base consumes its own
// elements and leaves the cursor on the first one of the derived members.
bool CStructInfo::ParseMembers(const char*& cursor, const char* end, void* data, unsigned flags, bool& stop) const {
  auto* bytes = static_cast<unsigned char*>(data);
  bool ok = true;
  for (const MemberInfo& m : members_) {
    if (stop) break;
    if (m.IsBaseClass() && m.Type->HasSubVars()) {
      if (const auto* base = dynamic_cast<const CStructInfo*>(m.Type)) {
        if (!base->ParseMembers(cursor, end, bytes + m.Offset, flags, stop)) ok = false;
        continue;
      }
    }
    while (cursor < end && *cursor == ' ') ++cursor;
    const char* start = cursor;
    const char* elementEnd = cursor;
    if (cursor == end) {
      // With KeepOnEmpty, the end of the text leaves the remaining members as they are, and stop
      // carries that out to the callers. Without it, each remaining member is given an empty
      // string.
      if (flags & KeepOnEmpty) {
        stop = true;
        break;
      }
    } else {
      int depth = 0;
      // Only a comma outside parentheses ends an element: in "(1,2),3" the first element is
      // "(1,2)" and the cursor moves on to "3". An unmatched ')' does not take the depth below
      // zero.
      while (cursor < end) {
        const char c = *cursor;
        if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (depth > 0) --depth;
        } else if (c == ',' && depth == 0) {
          break;
        }
        ++cursor;
      }
      elementEnd = cursor;
      if (cursor < end) ++cursor;  // past the ','
      // One enclosing pair is removed, so a nested structure sees its members at its own top
      // level.
      if (elementEnd - start >= 2 && *start == '(' && elementEnd[-1] == ')') {
        ++start;
        --elementEnd;
      }
      // In "1,,3" the second member keeps its value under KeepOnEmpty, and parsing goes on with
      // the third.
      if (start == elementEnd && (flags & KeepOnEmpty)) continue;
    }
    // Up to 255 characters stay in the object; a longer element moves to the heap.
    CryInlineStringT<char, 256> element(start, static_cast<int>(elementEnd - start));
    bool memberOk;
    if (m.IsBitfield()) {
      unsigned char value[8] = {};
      // The store below runs even if parsing fails, so the buffer starts with the field's current
      // bits.
      LoadBitfield(m, bytes, value);
      memberOk = m.Type->FromString(value, element.c_str(), flags);
      StoreBitfield(m, bytes, value);
    } else {
      memberOk = m.Type->FromString(bytes + m.Offset, element.c_str(), flags);
    }
    // A failure does not end the loop, so a false result can come with other members already
    // changed.
    if (!memberOk) ok = false;
  }
  return ok;
}

// ----- values -----------------------------------------------------------------------------------

bool CStructInfo::ToValue(const void* data, void* value, const CTypeInfo& valueType) const {
  // Members are then paired by position, not by name, until either list ends. A pair that fails
  // makes the result false but the rest are still converted.
  if (!IsType(valueType)) return false;
  const auto* from = static_cast<const unsigned char*>(data);
  auto* to = static_cast<unsigned char*>(value);
  bool ok = true;
  const MemberInfo* other = valueType.NextSubVar(nullptr);
  for (const MemberInfo& m : members_) {
    if (other == nullptr) break;
    if (m.IsBitfield() || other->IsBitfield()) {
      unsigned char a[8] = {}, b[8] = {};
      // A plain member paired with a bitfield passes through an 8-byte buffer; a larger one is cut
      // there and counts as not loaded, which fails the pair.
      const bool loaded = m.IsBitfield() ? LoadBitfield(m, from, a) : (memcpy(a, from + m.Offset, m.Type->Size <= 8 ? m.Type->Size : 8), m.Type->Size <= 8);
      // The buffer is stored back even after a failed conversion, so it must first hold the
      // destination's current bits.
      if (other->IsBitfield()) LoadBitfield(*other, to, b);
      unsigned char* target = other->IsBitfield() ? b : to + other->Offset;
      if (!loaded || !m.Type->ToValue(a, target, *other->Type)) ok = false;
      if (other->IsBitfield()) StoreBitfield(*other, to, b);
    } else if (!m.Type->ToValue(from + m.Offset, to + other->Offset, *other->Type)) {
      ok = false;
    }
    other = valueType.NextSubVar(other);
  }
  return ok;
}

bool CStructInfo::FromValue(void* data, const void* value, const CTypeInfo& valueType) const {
  // The type test is the same as in ToValue, but here the members of this structure are the
  // destination.
  if (!IsType(valueType)) return false;
  auto* to = static_cast<unsigned char*>(data);
  const auto* from = static_cast<const unsigned char*>(value);
  bool ok = true;
  const MemberInfo* other = valueType.NextSubVar(nullptr);
  for (const MemberInfo& m : members_) {
    if (other == nullptr) break;
    if (m.IsBitfield() || other->IsBitfield()) {
      unsigned char a[8] = {}, b[8] = {};
      const bool loaded = other->IsBitfield() ? LoadBitfield(*other, from, b)
                                              : (memcpy(b, from + other->Offset, other->Type->Size <= 8 ? other->Type->Size : 8), other->Type->Size <= 8);
      // Loaded first for the same reason as in ToValue: the store below is unconditional.
      if (m.IsBitfield()) LoadBitfield(m, to, a);
      unsigned char* target = m.IsBitfield() ? a : to + m.Offset;
      if (!loaded || !m.Type->FromValue(target, b, *other->Type)) ok = false;
      if (m.IsBitfield()) StoreBitfield(m, to, a);
    } else if (!m.Type->FromValue(to + m.Offset, from + other->Offset, *other->Type)) {
      ok = false;
    }
    other = valueType.NextSubVar(other);
  }
  return ok;
}

void CStructInfo::ReportUsage(ITypeUsageVisitor& visitor, const void* data) const {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (const MemberInfo& m : members_) {
    // A bitfield has no address of its own to hand on, so it is left out.
    if (!m.IsBitfield()) m.Type->ReportUsage(visitor, bytes + m.Offset);
  }
}

// ----- members by order and name ----------------------------------------------------------------

const MemberInfo* CStructInfo::NextSubVar(const MemberInfo* previous) const {
  if (members_.empty()) return nullptr;
  if (previous == nullptr) return &members_[0];
  // previous must point into this structure's own list; a copied MemberInfo or one from another
  // structure ends the walk.
  if (previous < members_.data() || previous >= members_.data() + members_.size()) return nullptr;
  const size_t next = static_cast<size_t>(previous - members_.data()) + 1;
  return next < members_.size() ? &members_[next] : nullptr;
}

namespace {
// The member index the last successful search found, in whichever structure: lookups by name tend
// to walk members in order.
std::atomic<size_t> g_last_found{0};
}  // namespace

const MemberInfo* CStructInfo::FindSubVar(const char* name) const {
  const size_t n = members_.size();
  if (n == 0 || name == nullptr) return nullptr;
  // The index is only a hint about where to start, so relaxed order is enough: a stale value
  // changes the search order, not whether a name is found.
  size_t start = g_last_found.load(std::memory_order_relaxed);
  if (start >= n) start = 0;  // remembered from a longer structure
  for (size_t k = 0; k < n; ++k) {
    // The search wraps around: with 4 members and a start of 3 it tries 3, 0, 1, 2.
    size_t i = start + k;
    if (i >= n) i -= n;
    if (CvCompareStringI(members_[i].Name, name) == 0) {
      g_last_found.store(i, std::memory_order_relaxed);
      return &members_[i];
    }
  }
  return nullptr;
}

// ----- byte order -------------------------------------------------------------------------------

void AddEndianRun(CryInlineStringT<char, 64>& desc, int kind, size_t count) {
  // A byte holds at most 63 units, so longer runs are split: 100 units become 63 and 37. If the
  // last byte has the same kind and 60 units, adding 5 fills it to 63 and puts 2 in a new byte. A
  // count of 0 adds nothing.
  while (count > 0) {
    const int length = desc.GetLength();
    if (length > 0) {
      const auto last = static_cast<unsigned char>(desc.c_str()[length - 1]);
      const size_t lastCount = last & 63;
      if ((last >> 6) == kind && lastCount < 63) {
        const size_t take = count < 63 - lastCount ? count : 63 - lastCount;
        desc.GetData()[length - 1] = static_cast<char>((kind << 6) | (lastCount + take));
        count -= take;
        continue;
      }
    }
    const size_t take = count < 63 ? count : 63;
    const char byte = static_cast<char>((kind << 6) | take);
    desc.AppendChars(&byte, 1);
    count -= take;
  }
}

size_t EndianDescBytes(const char* desc, size_t length) {
  size_t bytes = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto b = static_cast<unsigned char>(desc[i]);
    // Shifting by the kind turns units into bytes: 0x83 is kind 2 with count 3, or 12 bytes.
    bytes += static_cast<size_t>(b & 63) << (b >> 6);
  }
  return bytes;
}

void ApplyEndianDesc(const char* desc, size_t length, unsigned char* data) {
  for (size_t i = 0; i < length; ++i) {
    const auto b = static_cast<unsigned char>(desc[i]);
    const size_t count = b & 63;
    const unsigned kind = b >> 6;
    if (kind != 0) SwapValueBytes(data, count, size_t{1} << kind);
    data += count << kind;
  }
}

const CryInlineStringT<char, 64>& CStructInfo::EndianDesc() const {
  // Building changes mutable state in a const method, so call_once lets threads share a
  // description: latecomers wait until the descriptor is complete.
  std::call_once(desc_once_, [this] { BuildEndianDesc(); });
  return endian_desc_;
}

// Turns the member list into runs; s is the number of bytes described so far. With a 1-byte member
// at 0, a 4-byte one at 4 and a 2-byte one at 8, the result is 0x04, 0x81, 0x41: skip 4 bytes,
// reverse one 4-byte value, reverse one 2-byte value.
void CStructInfo::BuildEndianDesc() const {
  CryInlineStringT<char, 64>& desc = endian_desc_;
  size_t s = 0;
  for (const MemberInfo& m : members_) {
    // Storage already described must not get a second entry, as reversing the same bytes twice
    // would restore the old order.
    if (m.SharesStorage()) continue;
    CryInlineStringT<char, 64> code;
    if (m.Type->HasSubVars()) {
      const auto* sub = dynamic_cast<const CStructInfo*>(m.Type);
      if (sub == nullptr) continue;
      code = sub->EndianDesc();
    } else if (!m.Type->HoldsAddress()) {
      const uint32_t bytes = m.IsBitfield() ? m.UnitBytes() : m.Type->Size;
      if (bytes == 2) AddEndianRun(code, 1, 1);
      if (bytes == 4) AddEndianRun(code, 2, 1);
      if (bytes == 8) AddEndianRun(code, 3, 1);
    }
    if (code.IsEmpty()) continue;
    const size_t offset = static_cast<size_t>(m.Offset);
    if (s < offset) {
      AddEndianRun(desc, 0, offset - s);
      s = offset;
    }
    const size_t elements = m.ArrayDim();
    const size_t stride = m.IsBitfield() ? m.UnitBytes() : m.Type->Size;
    // Covered can be less than the stride, since a nested descriptor leaves out trailing bytes
    // that need no swap.
    const size_t covered = EndianDescBytes(code.c_str(), static_cast<size_t>(code.GetLength()));
    const auto first = static_cast<unsigned char>(code.c_str()[0]);
    // A single run without gaps is multiplied instead of repeated: four elements of three floats
    // turn 0x83 into 0x8C, one run of 12.
    if (code.GetLength() == 1 && (elements == 1 || covered == stride)) {
      AddEndianRun(desc, first >> 6, (first & 63) * elements);
    } else {
      for (size_t e = 0; e < elements; ++e) {
        for (int k = 0; k < code.GetLength(); ++k) {
          const auto b = static_cast<unsigned char>(code.c_str()[k]);
          AddEndianRun(desc, b >> 6, b & 63);
        }
        // The gap is added between elements but not after the last; the next member's offset
        // accounts for that one.
        if (e + 1 < elements && stride > covered) AddEndianRun(desc, 0, stride - covered);
      }
    }
    s += (elements - 1) * stride + covered;
  }
}

// Reverses the order of the fields within each unit while keeping the bits of each field in order.
// raw holds the unit as it was, because the stores below overwrite it field by field. Bits that
// belong to no field come out as zero.
void CStructInfo::MirrorBitfields(unsigned char* data, bool writing) const {
  uint64_t raw = 0;
  uint64_t accumulator = 0;
  for (const MemberInfo& m : members_) {
    if (!m.IsBitfield()) continue;
    const uint32_t unitBits = m.UnitBytes() * 8;
    // The first field of a unit sits at bit 0 and shares nothing, so it marks where a new unit is
    // loaded.
    if (m.BitPos() == 0 && !m.SharesStorage()) {
      raw = LoadUnit(data + m.Offset, m.UnitBytes());
      accumulator = 0;
    }
    const uint32_t bits = m.BitCount();
    const uint32_t pos = static_cast<uint32_t>(m.BitPos());
    if (bits == 0 || pos + bits > unitBits) continue;
    // Bitfields fill a unit from its top bit on the other byte order.
    const uint32_t source = writing ? pos : unitBits - bits - pos;
    // The same formula serves both directions. Reading a 3-bit field at position 0 of an 8-bit
    // unit takes it from bit 5 and puts it at 0; writing moves it from 0 to 5.
    const uint32_t target = unitBits - bits - source;
    accumulator |= ((raw >> source) & BitMask(bits)) << target;
    StoreUnit(data + m.Offset, m.UnitBytes(), accumulator);
  }
}

void CStructInfo::SwapEndian(void* data, size_t count, bool writing) const {
  const CryInlineStringT<char, 64>& desc = EndianDesc();
  const size_t length = static_cast<size_t>(desc.GetLength());
  if (length == 0 && !has_bitfields_) return;
  auto* bytes = static_cast<unsigned char*>(data);
  // When one run fills the whole structure, an array of them is one long run: 10 structures of
  // three floats are swapped as 30 values in a single call.
  if (length == 1 && !has_bitfields_ && EndianDescBytes(desc.c_str(), 1) == Size) {
    const auto b = static_cast<unsigned char>(desc.c_str()[0]);
    if ((b >> 6) != 0) SwapValueBytes(bytes, count * (b & 63), size_t{1} << (b >> 6));
    return;
  }
  // The descriptor may end before trailing bytes, so the step is Size rather than the bytes it
  // covers.
  for (size_t i = 0; i < count; ++i, bytes += Size) {
    // Bits are mirrored on the native side of the swap: after it when reading, before when writing.
    if (writing && has_bitfields_) MirrorBitfields(bytes, true);
    ApplyEndianDesc(desc.c_str(), length, bytes);
    if (!writing && has_bitfields_) MirrorBitfields(bytes, false);
  }
}
