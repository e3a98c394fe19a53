// Base behaviour of every description.
#include "patcher/typeinfo/type_info.h"

#include <cstring>

// Supplies the fallback behaviour of a description: text, conversion, limits and member queries
// report nothing or failure until a derived type overrides them. Byte order is the exception, as
// SwapEndian works from Size alone through SwapValueBytes. That function picks a loop by value
// size and reverses values in place, and structure descriptors use it for their runs too.
CryString CTypeInfo::ToString(const void*, unsigned, const void*) const { return CryString(); }
bool CTypeInfo::FromString(void*, const char*, unsigned) const { return false; }
bool CTypeInfo::ToValue(const void*, void*, const CTypeInfo&) const { return false; }
bool CTypeInfo::FromValue(void*, const void*, const CTypeInfo&) const { return false; }
unsigned CTypeInfo::GetLimits(float&, float&, float&) const { return 0; }
void CTypeInfo::SwapEndian(void* data, size_t count, bool) const { SwapValueBytes(data, count, Size); }
void CTypeInfo::ReportUsage(ITypeUsageVisitor&, const void*) const {}
const MemberInfo* CTypeInfo::NextSubVar(const MemberInfo*) const { return nullptr; }
const MemberInfo* CTypeInfo::FindSubVar(const char*) const { return nullptr; }
const char* CTypeInfo::ElementName(int) const { return nullptr; }

namespace {

template <class U, U (*Swap)(U)>
void SwapRun(unsigned char* p, size_t count) {
  for (size_t i = 0; i < count; ++i, p += sizeof(U)) {
    U v;
    // Copying through a local allows data that is not aligned for U.
    std::memcpy(&v, p, sizeof v);
    v = Swap(v);
    std::memcpy(p, &v, sizeof v);
  }
}

uint16_t Swap16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t Swap64(uint64_t v) { return __builtin_bswap64(v); }

}  // namespace

void SwapValueBytes(void* data, size_t count, size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  switch (size) {
    case 2: SwapRun<uint16_t, Swap16>(p, count); break;
    case 4: {
      // Two values per 8-byte load: reversing the eight bytes reverses each value and swaps the
      // two, which a 32-bit rotation undoes.
      unsigned char* end = p + (count & ~size_t{1}) * 4;
      // Handles the even part of the count; for 5 values it makes two passes and leaves one value
      // for the run below.
      for (; p != end; p += 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        v = __builtin_bswap64(v);
        v = (v << 32) | (v >> 32);
        std::memcpy(p, &v, 8);
      }
      SwapRun<uint32_t, Swap32>(p, count & 1);
      break;
    }
    case 8: SwapRun<uint64_t, Swap64>(p, count); break;
    // Other sizes, single bytes among them, are left unchanged.
    default: break;
  }
}
