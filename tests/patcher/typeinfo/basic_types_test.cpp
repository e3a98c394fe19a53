// Basic descriptions: integer texts and clamped conversions, float and double texts, bool, string,
// pointers, limits, identity and byte order.
#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "patcher/typeinfo/basic_type_info.h"
#include "support/test_files.h"

namespace {

using I128 = __int128;

// Decimal text of a 128-bit number, for which std::to_string has no overload; the tests compare
// these texts so that a failure prints readable values. Zero is answered first, because the digit
// loop would leave it empty.
std::string Text(I128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // The magnitude is taken in unsigned arithmetic, which wraps, so even the lowest 128-bit value
  // is negated without signed overflow.
  unsigned __int128 m = neg ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string s;
  while (m) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return neg ? "-" + s : s;
}

// One integer description with the range it must keep. The limits are held in 128 bits so that min
// - 1 and max + 1 are exact for the 64-bit types too.
struct IntDesc {
  const CTypeInfo* info;
  I128 min, max;
  bool isSigned;
};

// The descriptions that convert into one another with clamping. bool, char and char16_t are left
// out, since they follow other rules and have their own tests below.
std::vector<IntDesc> IntDescs() {
  return {
      {&TypeInfoOf<signed char>(), INT8_MIN, INT8_MAX, true},
      {&TypeInfoOf<unsigned char>(), 0, UINT8_MAX, false},
      {&TypeInfoOf<short>(), INT16_MIN, INT16_MAX, true},
      {&TypeInfoOf<unsigned short>(), 0, UINT16_MAX, false},
      {&TypeInfoOf<int>(), INT32_MIN, INT32_MAX, true},
      {&TypeInfoOf<unsigned int>(), 0, UINT32_MAX, false},
      {&TypeInfoOf<int64_t>(), INT64_MIN, INT64_MAX, true},
      {&TypeInfoOf<uint64_t>(), 0, UINT64_MAX, false},
  };
}

// The value of `size` bytes at p, signed or not.
I128 LoadInt(const void* p, size_t size, bool isSigned) {
  // Both readings are made and the flag picks one: the byte 0xFF gives s = -1 and u = 255. Sizes
  // 1, 2 and 4 are read through typed pointers, so p must be aligned for that size; the callers
  // pass 8-aligned buffers.
  int64_t s = 0;
  uint64_t u = 0;
  switch (size) {
    case 1: s = *static_cast<const int8_t*>(p); u = *static_cast<const uint8_t*>(p); break;
    case 2: s = *static_cast<const int16_t*>(p); u = *static_cast<const uint16_t*>(p); break;
    case 4: s = *static_cast<const int32_t*>(p); u = *static_cast<const uint32_t*>(p); break;
    default: memcpy(&s, p, 8); memcpy(&u, p, 8); break;
  }
  return isSigned ? I128(s) : I128(u);
}
// Copies the first `size` bytes of the 64-bit form, which are its low bytes only on a
// little-endian machine. With size 2, -1 is stored as FF FF.
void StoreInt(void* p, size_t size, I128 v) {
  uint64_t u = static_cast<uint64_t>(v);
  memcpy(p, &u, size);
}

// Put in the target before a parse, so that a target left alone can be told from one set to 0. It
// must fit the smallest type, signed char.
constexpr I128 kUntouched = 42;

// A failed integer parse still writes its target: 0 if there is no usable digit, the nearest limit
// if the number is out of range. For signed char, "128" gives 127 and false.
TEST(TypeInfoIntegers, TextTablePerDescription) {
  for (const IntDesc& d : IntDescs()) {
    SCOPED_TRACE(d.info->Name);
    const I128 saturatedHigh = d.max;
    const I128 saturatedLow = d.isSigned ? d.min : 0;
    struct Case {
      std::string text;
      I128 value;
      bool ok;
    };
    // Lies between the largest int64 (about 9.2e18) and the largest uint64 (about 1.8e19), so of
    // these types only uint64 can hold it; the others must give their upper limit.
    const I128 twenty = static_cast<I128>(12345678901234567890ull);
    // Letters after the digits end the number without failing it, but a leading space or plus sign
    // fails. "-0" passes for signed types only, as unsigned ones refuse the minus sign itself.
    std::vector<Case> cases = {
        {Text(d.min), d.min, true},
        {Text(d.max), d.max, true},
        {Text(d.min - 1), saturatedLow, false},   // for unsigned types "-1": 0
        {Text(d.max + 1), saturatedHigh, false},  // all ones for unsigned types
        {"12345678901234567890", twenty <= d.max ? twenty : saturatedHigh, twenty <= d.max},
        {"-12345678901234567890", saturatedLow, false},
        {"-", 0, false},
        {"-0", 0, d.isSigned},
        {"12abc", 12, true},
        {" 7", 0, false},
        {"+7", 0, false},
        {"abc", 0, false},
        {"007", 7, true},
    };
    for (const Case& c : cases) {
      // KeepOnEmpty matters for empty text alone, so every text here must give the same result
      // with and without it.
      for (unsigned flags : {0u, unsigned(CTypeInfo::KeepOnEmpty)}) {
        SCOPED_TRACE("text '" + c.text + "' flags " + std::to_string(flags));
        alignas(8) unsigned char value[8];
        StoreInt(value, d.info->Size, kUntouched);
        EXPECT_EQ(d.info->FromString(value, c.text.c_str(), flags), c.ok);
        EXPECT_EQ(Text(LoadInt(value, d.info->Size, d.isSigned)), Text(c.value));
      }
    }
    // Empty text: zero and success, or with KeepOnEmpty failure and the value kept.
    alignas(8) unsigned char value[8];
    StoreInt(value, d.info->Size, kUntouched);
    EXPECT_FALSE(d.info->FromString(value, "", CTypeInfo::KeepOnEmpty));
    EXPECT_EQ(Text(LoadInt(value, d.info->Size, d.isSigned)), Text(kUntouched));
    EXPECT_TRUE(d.info->FromString(value, "", 0));
    EXPECT_EQ(Text(LoadInt(value, d.info->Size, d.isSigned)), "0");
    StoreInt(value, d.info->Size, kUntouched);
    // A null text pointer counts as empty text.
    EXPECT_TRUE(d.info->FromString(value, nullptr, 0));
    EXPECT_EQ(Text(LoadInt(value, d.info->Size, d.isSigned)), "0");

    // Texts of the limits, and SkipDefault.
    for (I128 v : {d.min, d.max, I128(0), I128(5)}) {
      StoreInt(value, d.info->Size, v);
      EXPECT_EQ(std::string(d.info->ToString(value, 0, nullptr).c_str()), Text(v));
    }
    alignas(8) unsigned char def[8];
    // SkipDefault gives an empty text when the value equals the default: 5 against 5 is skipped, 5
    // against 4 prints "5". With a null default, the value is compared with zero.
    StoreInt(value, d.info->Size, 5);
    StoreInt(def, d.info->Size, 5);
    EXPECT_STREQ(d.info->ToString(value, CTypeInfo::SkipDefault, def).c_str(), "");
    StoreInt(def, d.info->Size, 4);
    EXPECT_STREQ(d.info->ToString(value, CTypeInfo::SkipDefault, def).c_str(), "5");
    StoreInt(value, d.info->Size, 0);
    EXPECT_STREQ(d.info->ToString(value, CTypeInfo::SkipDefault, nullptr).c_str(), "");
  }
}

// The parsing rule, worked out on 128-bit numbers.
void Reference(const std::string& text, const IntDesc& d, I128* value, bool* ok) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && text[i] == '-') {
    // An unsigned type refuses the sign before looking at any digit, so "-0" and "-5" both end as
    // 0 and false.
    if (!d.isSigned) {
      *value = 0;
      *ok = false;
      return;
    }
    neg = true;
    ++i;
  }
  if (i >= text.size() || text[i] < '0' || text[i] > '9') {
    *value = 0;
    *ok = false;
    return;
  }
  I128 m = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    m = m * 10 + (text[i] - '0');
    // The range is checked after each digit, so m never grows past about ten times a 64-bit limit
    // and cannot overflow, however long the text. For signed char, "1289" runs 1, 12, 128 and
    // stops there with 127 and false; the 9 is not read.
    I128 v = neg ? -m : m;
    if (v > d.max || v < d.min) {
      *value = neg ? d.min : d.max;
      *ok = false;
      return;
    }
  }
  *value = neg ? -m : m;
  *ok = true;
}

// Compares FromString with Reference on texts from a fixed seed, so a failure comes back on the
// next run.
TEST(TypeInfoIntegers, RandomDigitStringsMatchA128BitReference) {
  std::mt19937_64 rng(7);
  const auto descs = IntDescs();
  for (int n = 0; n < 200000; ++n) {
    std::string text;
    if (rng() % 3 == 0) text += '-';
    // One to 24 digits: the largest uint64 has 20, so both fitting and overflowing numbers occur
    // for every type.
    const int digits = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < digits; ++k) text += static_cast<char>('0' + rng() % 10);
    // A tail that must be ignored, including its digit, because the number ends at the x.
    if (rng() % 4 == 0) text += "x9";
    const IntDesc& d = descs[rng() % descs.size()];
    I128 want;
    bool wantOk;
    Reference(text, d, &want, &wantOk);
    alignas(8) unsigned char value[8];
    StoreInt(value, d.info->Size, kUntouched);
    bool ok = d.info->FromString(value, text.c_str(), 0);
    ASSERT_EQ(ok, wantOk) << d.info->Name << " '" << text << "'";
    ASSERT_EQ(Text(LoadInt(value, d.info->Size, d.isSigned)), Text(want)) << d.info->Name << " '" << text << "'";
  }
}

// Each value goes through the target's FromValue and the source's ToValue, which must agree. The
// result is clamped to the target's range and the return value tells whether it fitted: int -1 to
// unsigned char gives 0 and false.
TEST(TypeInfoIntegers, ClampedConversionBetweenEveryPair) {
  const auto descs = IntDescs();
  for (const IntDesc& from : descs) {
    for (const IntDesc& to : descs) {
      // An unsigned source cannot hold -1, so it gets 2 instead.
      for (I128 v : {from.min, from.max, I128(0), I128(1), from.isSigned ? I128(-1) : I128(2), from.min + 1, from.max - 1}) {
        SCOPED_TRACE(std::string(from.info->Name) + " " + Text(v) + " -> " + to.info->Name);
        alignas(8) unsigned char src[8], dst[8], dst2[8];
        StoreInt(src, from.info->Size, v);
        const bool fits = v >= to.min && v <= to.max;
        const I128 want = v < to.min ? to.min : (v > to.max ? to.max : v);
        EXPECT_EQ(to.info->FromValue(dst, src, *from.info), fits);
        EXPECT_EQ(Text(LoadInt(dst, to.info->Size, to.isSigned)), Text(want));
        EXPECT_EQ(from.info->ToValue(src, dst2, *to.info), fits);
        EXPECT_EQ(Text(LoadInt(dst2, to.info->Size, to.isSigned)), Text(want));
      }
    }
  }
  // Through unaligned storage.
  unsigned char buf[16] = {};
  int v = -5;
  memcpy(buf + 1, &v, 4);
  EXPECT_TRUE(TypeInfoOf<short>().FromValue(buf + 7, buf + 1, TypeInfoOf<int>()));
  short s;
  // Copied out rather than read through a short pointer, which need not be aligned at this offset.
  memcpy(&s, buf + 7, 2);
  EXPECT_EQ(s, -5);
  // Not integer descriptions: nothing written, false.
  float f = 1;
  int target = 77;
  EXPECT_FALSE(TypeInfoOf<int>().FromValue(&target, &f, TypeInfoOf<float>()));
  // char prints and reads as a number, yet it takes no part in the integer conversions and is
  // refused just as float is.
  EXPECT_FALSE(TypeInfoOf<int>().FromValue(&target, "x", TypeInfoOf<char>()));
  EXPECT_EQ(target, 77);
}

TEST(TypeInfoIntegers, IdentityLimitsAndNames) {
  const CTypeInfo& i = TypeInfoOf<int>();
  const CTypeInfo& u = TypeInfoOf<unsigned int>();
  for (const IntDesc& d : IntDescs()) {
    // IsType(int) is true for signed integers of every width and IsType(unsigned int) for unsigned
    // ones, so it asks about the kind of integer, not the exact type.
    EXPECT_EQ(d.info->IsType(i), d.isSigned) << d.info->Name;
    EXPECT_EQ(d.info->IsType(u), !d.isSigned) << d.info->Name;
    EXPECT_TRUE(d.info->IsType(*d.info));
    // The 9s equal no limit or step of these types, so an output that was not written fails the
    // checks.
    float mn = 9, mx = 9, step = 9;
    EXPECT_EQ(d.info->GetLimits(mn, mx, step), 7u);
    EXPECT_EQ(mn, static_cast<float>(d.min));
    EXPECT_EQ(mx, static_cast<float>(d.max));
    EXPECT_EQ(step, 1.0f);
  }
  float mn = 0, mx = 0, step = 0;
  TypeInfoOf<int>().GetLimits(mn, mx, step);
  // A float has 24 significant bits, so 2147483647 rounds up to 2^31, and the largest uint64 below
  // rounds to 2^64. The reported maximum can thus be one above the real one.
  EXPECT_EQ(mx, 2147483648.0f);
  TypeInfoOf<uint64_t>().GetLimits(mn, mx, step);
  EXPECT_EQ(mx, 18446744073709551616.0f);
  EXPECT_EQ(TypeInfoOf<float>().GetLimits(mn, mx, step), 0u);

  struct Row {
    const CTypeInfo* info;
    const char* name;
    uint32_t size;
  };
  for (const Row& r : std::vector<Row>{{&TypeInfoOf<bool>(), "bool", 1},
                                       {&TypeInfoOf<char>(), "char", 1},
                                       {&TypeInfoOf<char16_t>(), "wchar_t", 2},
                                       {&TypeInfoOf<signed char>(), "signed char", 1},
                                       {&TypeInfoOf<unsigned char>(), "unsigned char", 1},
                                       {&TypeInfoOf<short>(), "short", 2},
                                       {&TypeInfoOf<unsigned short>(), "unsigned short", 2},
                                       {&TypeInfoOf<int>(), "int", 4},
                                       {&TypeInfoOf<unsigned int>(), "unsigned int", 4},
                                       {&TypeInfoOf<int64_t>(), "int64", 8},
                                       {&TypeInfoOf<uint64_t>(), "uint64", 8},
                                       {&TypeInfoOf<long long>(), "int64", 8},
                                       {&TypeInfoOf<unsigned long long>(), "uint64", 8},
                                       {&TypeInfoOf<float>(), "float", 4},
                                       {&TypeInfoOf<double>(), "double", 8},
                                       {&TypeInfoOf<CryString>(), "string", 8},
                                       {&TypeInfoOf<void*>(), "void*", 8}}) {
    EXPECT_STREQ(r.info->Name, r.name);
    EXPECT_EQ(r.info->Size, r.size) << r.name;
  }
  // int64_t may be long, a type distinct from long long though equally wide. Both must lead to the
  // same object, since the addresses are compared.
  EXPECT_EQ(&TypeInfoOf<long long>(), &TypeInfoOf<int64_t>());
  EXPECT_EQ(&TypeInfoOf<unsigned long long>(), &TypeInfoOf<uint64_t>());
  EXPECT_FALSE(TypeInfoOf<char>().IsType(i));
}

TEST(TypeInfoBasic, CharactersAreNumbers) {
  char c = 'A';
  EXPECT_STREQ(TypeInfoOf<char>().ToString(&c).c_str(), "65");
  c = -3;
  EXPECT_STREQ(TypeInfoOf<char>().ToString(&c).c_str(), "-3");
  // Clamped like the integers: 200 is above 127, so 127 is stored and the call fails. This and the
  // -3 above expect plain char to be signed.
  EXPECT_FALSE(TypeInfoOf<char>().FromString(&c, "200"));
  EXPECT_EQ(c, 127);
  char16_t w = 0xFFFF;
  EXPECT_STREQ(TypeInfoOf<char16_t>().ToString(&w).c_str(), "65535");
  EXPECT_TRUE(TypeInfoOf<char16_t>().FromString(&w, "1234"));
  EXPECT_EQ(w, 1234);
  // Plain copies only between equal descriptions.
  char16_t w2 = 0;
  EXPECT_TRUE(TypeInfoOf<char16_t>().FromValue(&w2, &w, TypeInfoOf<char16_t>()));
  EXPECT_EQ(w2, 1234);
  // Both types are 16 bits wide and unsigned, but their descriptions differ, so the copy is
  // refused.
  EXPECT_FALSE(TypeInfoOf<char16_t>().FromValue(&w2, &w, TypeInfoOf<unsigned short>()));
}

// The values are kept in unsigned char, not bool, so that bytes such as 2, 5 or the marker 9 can
// be stored. Unlike an integer, a bool that fails to parse leaves its target alone, and the whole
// text must match, in upper or lower case.
TEST(TypeInfoBasic, Booleans) {
  const CTypeInfo& b = TypeInfoOf<bool>();
  struct Case {
    const char* text;
    bool ok;
    unsigned char value;  // 9: untouched
  };
  for (const Case& c : std::vector<Case>{{"0", true, 0},       {"false", true, 0}, {"FaLsE", true, 0},
                                         {"1", true, 1},       {"TRUE", true, 1},  {"true", true, 1},
                                         {"maybe", false, 9},  {"01", false, 9},   {"true ", false, 9},
                                         {"2", false, 9},      {" 1", false, 9}}) {
    for (unsigned flags : {0u, unsigned(CTypeInfo::KeepOnEmpty)}) {
      unsigned char v = 9;
      EXPECT_EQ(b.FromString(&v, c.text, flags), c.ok) << c.text;
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  unsigned char v = 9;
  EXPECT_FALSE(b.FromString(&v, "", CTypeInfo::KeepOnEmpty));
  EXPECT_EQ(v, 9);
  EXPECT_TRUE(b.FromString(&v, "", 0));
  EXPECT_EQ(v, 0);
  // A bool is read as its byte: any non-zero byte is true.
  v = 2;
  CryString t = b.ToString(&v);
  EXPECT_STREQ(t.c_str(), "true");
  v = 0;
  EXPECT_STREQ(b.ToString(&v).c_str(), "false");
  // The two texts are shared.
  v = 1;
  CryString t2 = b.ToString(&v);
  // t is still alive, so equal addresses mean one shared buffer and not freed memory used again.
  EXPECT_EQ(t.c_str(), t2.c_str());
  // Compared as truth values: 5 and 1 are different bytes but both true, so the text is skipped.
  unsigned char def = 1;
  v = 5;
  EXPECT_STREQ(b.ToString(&v, CTypeInfo::SkipDefault, &def).c_str(), "");
  v = 0;
  EXPECT_STREQ(b.ToString(&v, CTypeInfo::SkipDefault, nullptr).c_str(), "");
  // Byte order of a one-byte value does not change.
  v = 0x81;
  b.SwapEndian(&v, 1, false);
  EXPECT_EQ(v, 0x81);
}

// Keeps each reported block in order, so that a test can check its address, its size and how many
// there were.
class UsageRecorder : public ITypeUsageVisitor {
 public:
  void AddBlock(const void* address, size_t bytes) override { blocks.emplace_back(address, bytes); }
  std::vector<std::pair<const void*, size_t>> blocks;
};

TEST(TypeInfoBasic, EngineStringAndPointer) {
  const CTypeInfo& s = TypeInfoOf<CryString>();
  CryString a("hello"), b;
  CryString text = s.ToString(&a);
  EXPECT_EQ(text.c_str(), a.c_str()) << "shares the buffer";
  // The text is taken whole; commas, spaces and brackets have no special meaning.
  EXPECT_TRUE(s.FromString(&b, "a,b (c)"));
  EXPECT_STREQ(b.c_str(), "a,b (c)");
  EXPECT_FALSE(s.FromString(&b, "", CTypeInfo::KeepOnEmpty));
  EXPECT_STREQ(b.c_str(), "a,b (c)");
  EXPECT_TRUE(s.FromString(&b, "", 0));
  EXPECT_TRUE(b.IsEmpty());
  // SkipDefault only with a default whose text is equal.
  CryString def("hello");
  EXPECT_STREQ(s.ToString(&a, CTypeInfo::SkipDefault, &def).c_str(), "");
  EXPECT_STREQ(s.ToString(&a, CTypeInfo::SkipDefault, nullptr).c_str(), "hello");
  EXPECT_TRUE(s.FromValue(&b, &a, s));
  EXPECT_STREQ(b.c_str(), "hello");
  UsageRecorder usage;
  s.ReportUsage(usage, &a);
  ASSERT_EQ(usage.blocks.size(), 1u);
  EXPECT_EQ(usage.blocks[0].first, a.c_str());
  // The length of "hello" without its terminator.
  EXPECT_EQ(usage.blocks[0].second, 5u);
  CryString empty;
  s.ReportUsage(usage, &empty);
  // The count is still 1, so an empty string reports no block.
  EXPECT_EQ(usage.blocks.size(), 1u);

  // An address has no byte order to restore: swapping changes nothing.
  const char* before = a.c_str();
  s.SwapEndian(&a, 1, false);
  EXPECT_EQ(a.c_str(), before);
  void* p = &a;
  TypeInfoOf<void*>().SwapEndian(&p, 1, false);
  EXPECT_EQ(p, &a);
  // The pointer description has the base behaviour.
  const CTypeInfo& vp = TypeInfoOf<void*>();
  EXPECT_STREQ(vp.ToString(&p).c_str(), "");
  EXPECT_FALSE(vp.FromString(&p, "1"));
  // Refused even from its own description, whereas the string description above accepts such a
  // copy.
  EXPECT_FALSE(vp.FromValue(&p, &p, vp));
  EXPECT_EQ(vp.NextSubVar(nullptr), nullptr);
  EXPECT_EQ(vp.FindSubVar("x"), nullptr);
  EXPECT_EQ(vp.ElementCount(), 0);
  EXPECT_EQ(vp.ElementName(0), nullptr);
  EXPECT_TRUE(vp.IsType(vp));
  EXPECT_FALSE(vp.IsType(TypeInfoOf<int>()));
}

TEST(TypeInfoBasic, ByteOrderOfBasicValues) {
  unsigned char buf[2 + 4 + 2];
  // Fills the buffer with a marker; bytes 0 and 5 border the four swapped bytes and show any write
  // outside them.
  memset(buf, 0xEE, sizeof buf);
  uint16_t shorts[2] = {0x1234, 0x5678};
  memcpy(buf + 1, shorts, 4);  // unaligned
  // The count is in elements, and bytes are reversed within each: 0x1234, 0x5678 become 0x3412,
  // 0x7856, in the same order.
  TypeInfoOf<short>().SwapEndian(buf + 1, 2, false);
  memcpy(shorts, buf + 1, 4);
  EXPECT_EQ(shorts[0], 0x3412);
  EXPECT_EQ(shorts[1], 0x7856);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(buf[5], 0xEE);
  uint64_t q = 0x0102030405060708ull;
  // The double's bytes are held in an integer, so the check is on exact bits and no floating-point
  // value is loaded.
  TypeInfoOf<double>().SwapEndian(&q, 1, false);
  EXPECT_EQ(q, 0x0807060504030201ull);
  uint32_t i = 0x01020304;
  // The last argument is true here and false above; the bytes are reversed either way.
  TypeInfoOf<float>().SwapEndian(&i, 1, true);
  EXPECT_EQ(i, 0x04030201u);
}

// ----- floats -----------------------------------------------------------------------------------

// The text the float rule asks for, made with the C library.
std::string ExpectedFloatText(float v) {
  char buf[64];
  // Tries 7, 8, then 9 significant digits and stops at the first text that reads back equal; nine
  // are enough for any finite float. NaN equals nothing, so it runs through all three and keeps
  // the last text.
  for (int p = 7; p <= 9; ++p) {
    // From 10^p upward %g would switch to an exponent, so the number is written out in full: 1e7
    // gives "10000000". The sign is not removed first, so negative numbers never take this branch
    // and -1e20 gives "-1e+20".
    if (std::pow(10.0, p) <= static_cast<double>(v))
      snprintf(buf, sizeof buf, "%.0f", static_cast<double>(v));
    else
      snprintf(buf, sizeof buf, "%.*g", p, static_cast<double>(v));
    float back;
    if (sscanf(buf, "%g", &back) == 1 && back == v) break;
  }
  return buf;
}

// Unlike ==, this tells -0 from 0.
bool SameBits(float a, float b) { return memcmp(&a, &b, 4) == 0; }

// A failed ASSERT leaves only this helper, so a calling loop goes on with its next value.
void CheckFloat(float v) {
  const CTypeInfo& f = TypeInfoOf<float>();
  CryString text = f.ToString(&v);
  ASSERT_EQ(std::string(text.c_str()), ExpectedFloatText(v)) << std::hexfloat << v;
  float back = -1234.5f;
  ASSERT_TRUE(f.FromString(&back, text.c_str()));
  // A NaN only has to come back as some NaN; its bits may differ.
  ASSERT_TRUE(SameBits(back, v) || (v != v && back != back)) << text.c_str();
}

TEST(TypeInfoFloats, TextsFollowTheRuleAndReadBackBitIdentical) {
  // Covers both zeros, numbers below FLT_MIN, both sides of 1e7 where the notation changes, the
  // largest values, infinities and NaN.
  for (float v : {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 0.5f, 2.5f, FLT_MIN, -FLT_MIN, FLT_TRUE_MIN, -FLT_TRUE_MIN,
                  FLT_MIN / 3, FLT_MAX, -FLT_MAX, 9999999.0f, 1e7f, 10000001.0f, 16777216.0f, 1e20f, -1e20f,
                  123456.79f, 3.4028235e37f, std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    CheckFloat(v);
  }
  float v = 0.1f;
  // Fixed texts, so that the rule is not checked against ExpectedFloatText alone.
  EXPECT_STREQ(TypeInfoOf<float>().ToString(&v).c_str(), "0.1");
  v = 16777216.0f;
  EXPECT_STREQ(TypeInfoOf<float>().ToString(&v).c_str(), "16777216");
  v = std::numeric_limits<float>::infinity();
  EXPECT_STREQ(TypeInfoOf<float>().ToString(&v).c_str(), "inf");

  std::mt19937 rng(11);
  for (int n = 0; n < 700000; ++n) {
    uint32_t bits = rng();
    float x;
    memcpy(&x, &bits, 4);
    if (x != x) continue;
    CheckFloat(x);
  }
  // Every 16411th bit pattern, so every exponent is visited with many mantissas.
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 16411) {
    // The loop counter has 64 bits so that it can pass 0xFFFFFFFF and end; a 32-bit one would wrap
    // and run forever. The step gives about 261,700 patterns.
    uint32_t b = static_cast<uint32_t>(bits);
    float x;
    memcpy(&x, &b, 4);
    if (x != x) continue;
    CheckFloat(x);
  }
}

TEST(TypeInfoFloats, ReadingFollowsScanning) {
  const CTypeInfo& f = TypeInfoOf<float>();
  struct Case {
    const char* text;
    bool ok;
    float value;  // 7: untouched
  };
  // Looser than the integers: leading spaces are skipped, hexadecimal is read, and an unfinished
  // exponent is dropped. "1e50" becomes infinity and still succeeds, "1,5" stops at the comma, and
  // a failure leaves the target alone.
  for (const Case& c : std::vector<Case>{{"1.5", true, 1.5f},     {"  -2e3xyz", true, -2000.0f}, {"0x10", true, 16.0f},
                                         {"1e", true, 1.0f},       {"inf", true, INFINITY},       {"1e50", true, INFINITY},
                                         {"abc", false, 7.0f},     {"-", false, 7.0f},            {".", false, 7.0f},
                                         {"1,5", true, 1.0f}}) {
    for (unsigned flags : {0u, unsigned(CTypeInfo::KeepOnEmpty)}) {
      float v = 7;
      EXPECT_EQ(f.FromString(&v, c.text, flags), c.ok) << c.text;
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  float v = 7;
  EXPECT_FALSE(f.FromString(&v, "", CTypeInfo::KeepOnEmpty));
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(f.FromString(&v, "", 0));
  EXPECT_EQ(v, 0);
  v = 0;
  EXPECT_STREQ(f.ToString(&v, CTypeInfo::SkipDefault, nullptr).c_str(), "");
  float def = 2.5f;
  v = 2.5f;
  EXPECT_STREQ(f.ToString(&v, CTypeInfo::SkipDefault, &def).c_str(), "");
  v = 2.0f;
  EXPECT_STREQ(f.ToString(&v, CTypeInfo::SkipDefault, &def).c_str(), "2");
}

TEST(TypeInfoFloats, RandomDecimalTextsReadAsScanningDoes) {
  std::mt19937 rng(19);
  const char* const pool = "0123456789";
  for (int n = 0; n < 200000; ++n) {
    std::string text;
    if (rng() % 2) text += '-';
    const int digits = 1 + static_cast<int>(rng() % 30);
    for (int k = 0; k < digits; ++k) text += pool[rng() % 10];
    // The point always goes after at least one digit and may end the text: "-123" can become
    // "-1.23", "-12.3" or "-123.".
    if (rng() % 2) text.insert(text.size() - rng() % digits, ".");
    // Exponents run from -60 to 39. With up to 30 digits this goes past the float range at both
    // ends but stays well inside that of double.
    if (rng() % 2) text += "e" + std::to_string(static_cast<int>(rng() % 100) - 60);
    float want = 0, got = 0;
    double wantD = 0, gotD = 0;
    ASSERT_EQ(sscanf(text.c_str(), "%g", &want), 1) << text;
    ASSERT_EQ(sscanf(text.c_str(), "%lg", &wantD), 1) << text;
    ASSERT_TRUE(TypeInfoOf<float>().FromString(&got, text.c_str())) << text;
    ASSERT_TRUE(TypeInfoOf<double>().FromString(&gotD, text.c_str())) << text;
    ASSERT_TRUE(SameBits(got, want)) << text;
    ASSERT_EQ(memcmp(&gotD, &wantD, 8), 0) << text;
  }
}

// Doubles use 16 significant digits, or 17 if 16 do not read back. 0.1 + 0.2 would be "0.3" at 16,
// which is another double, so it needs the longer text.
TEST(TypeInfoFloats, DoublesReadBackBitIdentical) {
  const CTypeInfo& d = TypeInfoOf<double>();
  double v = 0.1 + 0.2;
  CryString text = d.ToString(&v);
  EXPECT_STREQ(text.c_str(), "0.30000000000000004");
  double back = 0;
  ASSERT_TRUE(d.FromString(&back, text.c_str()));
  EXPECT_EQ(back, v);
  v = 0.1;
  EXPECT_STREQ(d.ToString(&v).c_str(), "0.1");
  // Large doubles keep the exponent form, unlike large positive floats, which are written out in
  // full.
  v = 1e300;
  EXPECT_STREQ(d.ToString(&v).c_str(), "1e+300");

  std::mt19937_64 rng(13);
  for (int n = 0; n < 200000; ++n) {
    uint64_t bits = rng();
    memcpy(&v, &bits, 8);
    if (v != v) continue;
    text = d.ToString(&v);
    char want[64];
    snprintf(want, sizeof want, "%.16g", v);
    if (strtod(want, nullptr) != v) snprintf(want, sizeof want, "%.17g", v);
    ASSERT_STREQ(text.c_str(), want);
    ASSERT_TRUE(d.FromString(&back, text.c_str()));
    ASSERT_EQ(memcmp(&back, &v, 8), 0) << text.c_str();
  }
}

// Builds a locale whose decimal separator is a comma, in a temporary folder; empty when this machine
// cannot.
std::string CommaLocale(const cvtest::TempDir& dir) {
  std::string cmd = "localedef -i de_DE -f UTF-8 " + dir.path() + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (access("/usr/bin/localedef", X_OK) != 0 || system(cmd.c_str()) != 0) return "";
  // The C library looks for locales in this folder, so it must be set before setlocale. It stays
  // set on return, and the caller has to clear it.
  setenv("LOCPATH", dir.path().c_str(), 1);
  const char* got = setlocale(LC_NUMERIC, "de_DE.UTF-8");
  return got != nullptr ? got : "";
}

TEST(TypeInfoFloats, TextsIgnoreTheNumericLocale) {
  cvtest::TempDir dir;
  if (CommaLocale(dir).empty()) {
    unsetenv("LOCPATH");
    GTEST_SKIP() << "no locale with a decimal comma can be made here";
  }
  // Shows that the C library itself now prints a comma; without that, the checks below would prove
  // nothing about the locale.
  char probe[16];
  snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5") << "the locale is in effect";
  float f = 2.5f;
  EXPECT_STREQ(TypeInfoOf<float>().ToString(&f).c_str(), "2.5");
  EXPECT_TRUE(TypeInfoOf<float>().FromString(&f, "0.25"));
  EXPECT_EQ(f, 0.25f);
  double d = 0.1 + 0.2;
  EXPECT_STREQ(TypeInfoOf<double>().ToString(&d).c_str(), "0.30000000000000004");
  EXPECT_TRUE(TypeInfoOf<double>().FromString(&d, "1.25"));
  EXPECT_EQ(d, 1.25);
  // The locale belongs to the whole process, and other tests here build their expected texts with
  // snprintf and sscanf. The checks above are EXPECTs, which do not leave the function, so this
  // line is reached even when one fails.
  setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
}

}  // namespace
