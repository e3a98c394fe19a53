// Structure descriptions: the built-in layouts, text forms and their round trips, hostile texts,
// member lookup, conversion, byte order with its descriptors, and bitfields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "typeinfo_test_support.h"

namespace {

using typeinfo_test::BuiltIn;
using typeinfo_test::BuiltInStructs;
using typeinfo_test::ForEachLeaf;

std::string Str(const CryString& s) { return s.c_str(); }

TEST(TypeInfoStructs, BuiltInSizesAndOffsets) {
  for (const BuiltIn& b : BuiltInStructs()) {
    SCOPED_TRACE(b.name);
    EXPECT_STREQ(b.info->Name, b.name);
    EXPECT_EQ(b.info->Size, b.size);
    size_t i = 0;
    // Passing null yields the first member and passing a member yields the one after it, until
    // null ends the walk. The assertion inside stops the loop before b.members is indexed past its
    // end.
    for (const MemberInfo* m = b.info->NextSubVar(nullptr); m != nullptr; m = b.info->NextSubVar(m), ++i) {
      ASSERT_LT(i, b.members.size());
      EXPECT_STREQ(m->Name, b.members[i].first);
      EXPECT_EQ(static_cast<size_t>(m->Offset), b.members[i].second) << m->Name;
      EXPECT_EQ(m->ArrayDim(), 1u);
      EXPECT_FALSE(m->IsBitfield() || m->IsBaseClass() || m->SharesStorage());
      EXPECT_STREQ(m->Attrs, "");
    }
    // The loop alone would accept a description that ends early; this catches members that are
    // missing from it.
    EXPECT_EQ(i, b.members.size());
  }
  // Member types.
  const CTypeInfo& quat = TypeInfoOf<Quat_tpl<float>>();
  // Types are compared by address, which relies on TypeInfoOf returning the same object each time
  // it is asked for a type.
  EXPECT_EQ(quat.FindSubVar("v")->Type, &TypeInfoOf<Vec3_tpl<float>>());
  EXPECT_EQ(quat.FindSubVar("w")->Type, &TypeInfoOf<float>());
  EXPECT_EQ(TypeInfoOf<Vec2_tpl<int>>().FindSubVar("x")->Type, &TypeInfoOf<int>());
  EXPECT_EQ(TypeInfoOf<CryHalf4>().FindSubVar("z")->Type, &TypeInfoOf<unsigned short>());
  EXPECT_EQ(TypeInfoOf<Vec3_tpl<UnitFixedByte>>().FindSubVar("y")->Type, &TypeInfoOf<UnitFixedByte>());
  using Ranged = TRangedType<float, 0, 360>;
  EXPECT_EQ(TypeInfoOf<Vec3_tpl<Ranged>>().FindSubVar("z")->Type, &TypeInfoOf<Ranged>());
}

TEST(TypeInfoStructs, TextForms) {
  const CTypeInfo& v3 = TypeInfoOf<Vec3_tpl<float>>();
  Vec3_tpl<float> v{1, 2.5f, 0};
  const Vec3_tpl<float> zero{0, 0, 0};
  EXPECT_EQ(Str(v3.ToString(&v)), "1,2.5,0");
  // A skipped member leaves its place empty but keeps its comma, so later members stay in
  // position. TrimTrailingCommas drops the commas at the end, and a value equal to its default in
  // every member then has no text at all.
  EXPECT_EQ(Str(v3.ToString(&v, CTypeInfo::SkipDefault, &zero)), "1,2.5,");
  EXPECT_EQ(Str(v3.ToString(&v, CTypeInfo::SkipDefault, nullptr)), "1,2.5,");
  EXPECT_EQ(Str(v3.ToString(&v, CTypeInfo::SkipDefault | CTypeInfo::TrimTrailingCommas, &zero)), "1,2.5");
  EXPECT_EQ(Str(v3.ToString(&zero, CTypeInfo::SkipDefault | CTypeInfo::TrimTrailingCommas, &zero)), "");

  const CTypeInfo& box = TypeInfoOf<AABB>();
  AABB b{{0, 0, 0}, {1, 1, 1}};
  EXPECT_EQ(Str(box.ToString(&b)), "(0,0,0),(1,1,1)");
  // Starts with 9 in all six floats, so the memcmp below passes only if each of them was
  // overwritten. The text has spaces after the commas, which reading has to skip.
  AABB back{{9, 9, 9}, {9, 9, 9}};
  EXPECT_TRUE(box.FromString(&back, "(0, 0, 0), (1, 1, 1)"));
  EXPECT_EQ(memcmp(&back, &b, sizeof b), 0);

  // Missing elements: zero, or kept under KeepOnEmpty.
  v = {7, 8, 9};
  EXPECT_TRUE(v3.FromString(&v, "5"));
  EXPECT_EQ(v.x, 5);
  EXPECT_EQ(v.y, 0);
  EXPECT_EQ(v.z, 0);
  v = {7, 8, 9};
  EXPECT_TRUE(v3.FromString(&v, "5", CTypeInfo::KeepOnEmpty));
  EXPECT_EQ(v.x, 5);
  EXPECT_EQ(v.y, 8);
  EXPECT_EQ(v.z, 9);
  v = {7, 8, 9};
  // The empty middle element counts as missing, so y keeps its 8 while x and z are read.
  EXPECT_TRUE(v3.FromString(&v, "1,,3", CTypeInfo::KeepOnEmpty));
  EXPECT_EQ(v.x, 1);
  EXPECT_EQ(v.y, 8);
  EXPECT_EQ(v.z, 3);
  // A failing member makes the result false; the others are still read.
  v = {7, 8, 9};
  // A failed member is not zeroed the way a missing one is: "abc" leaves y at 8.
  EXPECT_FALSE(v3.FromString(&v, "1,abc,3"));
  EXPECT_EQ(v.x, 1);
  EXPECT_EQ(v.y, 8);
  EXPECT_EQ(v.z, 3);

  // Nested members with commas are wrapped, and a trimmed inner text stays inside its parentheses.
  Quat_tpl<float> q{{1, 0, 0}, 0};
  const Quat_tpl<float> qzero{};
  EXPECT_EQ(Str(TypeInfoOf<Quat_tpl<float>>().ToString(&q)), "(1,0,0),0");
  // The inner vector shortens to "1", which holds no comma and so gets no parentheses. The empty w
  // leaves a trailing comma, and that is trimmed too.
  EXPECT_EQ(Str(TypeInfoOf<Quat_tpl<float>>().ToString(&q, CTypeInfo::SkipDefault | CTypeInfo::TrimTrailingCommas, &qzero)),
            "1");
  // A structure without members has no text and cannot be read.
  CTimeValue t{5};
  EXPECT_EQ(Str(TypeInfoOf<CTimeValue>().ToString(&t)), "");
  // With no members there is nothing to read into, so the result is false and m_lValue keeps its
  // 5.
  EXPECT_FALSE(TypeInfoOf<CTimeValue>().FromString(&t, "5"));
  EXPECT_EQ(t.m_lValue, 5);
}

// A random value for a leaf of the built-in descriptions, in its range.
void RandomLeaf(const CTypeInfo& type, unsigned char* p, std::mt19937& rng, bool allowZero) {
  // When zeros are allowed, about one leaf in three becomes zero, which gives SkipDefault
  // something to leave out.
  const bool zero = allowZero && rng() % 3 == 0;
  if (&type == &TypeInfoOf<float>()) {
    float f;
    // Random bits reach the whole exponent range, tiny and huge values alike. A NaN or infinity is
    // drawn again, and so is negative zero: it equals the default 0, would be skipped in the text
    // and come back as plus zero, which the byte comparison would reject.
    do {
      uint32_t bits = rng();
      memcpy(&f, &bits, 4);
    } while (!std::isfinite(f) || f == 0);
    if (zero) f = 0;
    memcpy(p, &f, 4);
  } else if (&type == &TypeInfoOf<double>()) {
    double d;
    do {
      uint64_t bits = (static_cast<uint64_t>(rng()) << 32) | rng();
      memcpy(&d, &bits, 8);
    } while (!std::isfinite(d) || d == 0);
    if (zero) d = 0;
    memcpy(p, &d, 8);
  } else if (&type == &TypeInfoOf<int>()) {
    int32_t i = zero ? 0 : static_cast<int32_t>(rng());
    memcpy(p, &i, 4);
  } else if (&type == &TypeInfoOf<unsigned short>()) {
    uint16_t u = zero ? 0 : static_cast<uint16_t>(rng());
    memcpy(p, &u, 2);
  } else if (&type == &TypeInfoOf<UnitFixedByte>()) {
    *p = zero ? 0 : static_cast<unsigned char>(rng());
  } else {
    float mn = 0, mx = 0, step = 0;
    const unsigned limits = type.GetLimits(mn, mx, step);
    // The leaves that get this far are taken to be ranged floats, which need at least a minimum. A
    // failed ASSERT returns from this helper alone, not from the test that called it, and works
    // here because the function returns void.
    ASSERT_NE(limits & CTypeInfo::LimitMin, 0u) << type.Name;
    if (!(limits & CTypeInfo::LimitMax)) mx = 1e30f;
    float f = mn + (mx - mn) * std::uniform_real_distribution<float>(0, 1)(rng);
    // Rounding in the line above can land just past mx. Such a value would be clamped on reading,
    // and the round trip would report a failure.
    if (f > mx) f = mx;
    if (zero && mn <= 0) f = 0;
    if (f == 0) f = 0;  // no negative zero: it equals the zero default
    memcpy(p, &f, 4);
  }
}

TEST(TypeInfoStructs, RandomValuesSurviveTextRoundTrips) {
  // The fixed seed makes each run use the same values, so a failure can be repeated.
  std::mt19937 rng(3);
  for (const BuiltIn& b : BuiltInStructs()) {
    // A structure without members cannot be read from text, so it has no round trip to test.
    if (!b.info->HasSubVars()) continue;
    SCOPED_TRACE(b.name);
    // All three buffers start as zeros and just the leaves are written, so any padding is zero on
    // both sides and memcmp can compare whole structures.
    std::vector<unsigned char> value(b.size), back(b.size), zero(b.size, 0);
    for (int n = 0; n < 2000; ++n) {
      // Even rounds ask for no zeros and odd rounds mix them in, so texts with and without skipped
      // elements are both covered.
      const bool allowZero = n % 2 == 1;
      ForEachLeaf(*b.info, 0, [&](const CTypeInfo& t, size_t off) { RandomLeaf(t, value.data() + off, rng, allowZero); });
      for (unsigned flags : {0u, unsigned(CTypeInfo::SkipDefault | CTypeInfo::TrimTrailingCommas)}) {
        CryString text = b.info->ToString(value.data(), flags, (flags & CTypeInfo::SkipDefault) ? zero.data() : nullptr);
        std::fill(back.begin(), back.end(), 0);
        // Read without KeepOnEmpty on purpose: elements skipped on writing were zero, and missing
        // elements are read as zero, so the two conventions must agree.
        ASSERT_TRUE(b.info->FromString(back.data(), text.c_str(), 0)) << text.c_str();
        ASSERT_EQ(memcmp(back.data(), value.data(), b.size), 0) << text.c_str();
      }
    }
  }
}

// An exact-size copy of a text on the heap, so that a read past its end is seen by the sanitizer.
struct ExactText {
  explicit ExactText(const std::string& s) : bytes(s.begin(), s.end()) { bytes.push_back(0); }
  // The pointer is good for as long as the object lives. A temporary ExactText inside a call, as
  // used below, lasts until the end of that full expression.
  const char* c_str() const { return bytes.data(); }
  std::vector<char> bytes;
};

TEST(TypeInfoStructs, HostileTextsGiveDefinedResults) {
  const CTypeInfo& box = TypeInfoOf<AABB>();
  const CTypeInfo& v3 = TypeInfoOf<Vec3_tpl<float>>();
  struct Case {
    std::string text;
    bool ok;
    std::vector<float> values;  // the box's six floats after reading over 9s, no KeepOnEmpty
  };
  // 10000 nested parentheses: reading must neither exhaust the stack nor accept the text.
  const std::string deep = std::string(10000, '(') + "1" + std::string(10000, ')');
  // The box splits its text into two elements, and each vector splits its own element into three.
  // A failed number keeps its 9, and missing ones become 0. So "(1,2,3" is one unclosed element
  // that fails as x and leaves the rest missing, while "1,2,3)" gives 1 to the first vector and 2
  // to the second and ignores what follows. The 300 sevens overflow to infinity, which counts as
  // success.
  std::vector<Case> cases = {
      {",,,,,,,,", true, {0, 0, 0, 0, 0, 0}},
      {"((((((", false, {9, 0, 0, 0, 0, 0}},
      {"))))))", false, {9, 0, 0, 0, 0, 0}},
      {"(1,2,3", false, {9, 0, 0, 0, 0, 0}},
      {"1,2,3)", true, {1, 0, 0, 2, 0, 0}},
      {deep, false, {9, 0, 0, 0, 0, 0}},
      {std::string(300, '7'), true, {INFINITY, 0, 0, 0, 0, 0}},
      {std::string(300, 'x') + ",(4,5,6)", false, {9, 0, 0, 4, 5, 6}},
      {"(1,2,3),(4,5,6),(7,8,9),junk", true, {1, 2, 3, 4, 5, 6}},
      {"   ", true, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    ExactText text(c.text);
    float values[6];
    std::fill(values, values + 6, 9.0f);
    EXPECT_EQ(box.FromString(values, text.c_str(), 0), c.ok);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(values[i], c.values[i]) << i;
    // Under KeepOnEmpty the same texts are read without touching what is not there.
    std::fill(values, values + 6, 9.0f);
    // The results are not checked here. These calls matter for running over the same texts without
    // a crash or a read outside the buffer.
    box.FromString(values, text.c_str(), CTypeInfo::KeepOnEmpty);
    Vec3_tpl<float> v{};
    v3.FromString(&v, text.c_str(), CTypeInfo::KeepOnEmpty);
  }
  // Only commas under KeepOnEmpty: nothing changes.
  float values[6] = {1, 2, 3, 4, 5, 6};
  // Each empty element counts as read successfully, so the result is true although no float
  // changes.
  EXPECT_TRUE(box.FromString(values, ExactText(",,,,,").c_str(), CTypeInfo::KeepOnEmpty));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(values[i], i + 1);
  // An element longer than 255 characters is read whole.
  std::string longNumber = "0." + std::string(400, '0') + "5";
  EXPECT_TRUE(TypeInfoOf<Vec2_tpl<float>>().FromString(values, ExactText(longNumber + ",2").c_str(), 0));
  EXPECT_EQ(values[0], 0.0f);
  EXPECT_EQ(values[1], 2.0f);
}

TEST(TypeInfoStructs, MemberLookup) {
  const CTypeInfo& v3 = TypeInfoOf<Vec3_tpl<float>>();
  // Lookup ignores case, but the member keeps the spelling of its description.
  const MemberInfo* y = v3.FindSubVar("Y");
  ASSERT_NE(y, nullptr);
  EXPECT_STREQ(y->Name, "y");
  const MemberInfo* x = v3.FindSubVar("x");
  ASSERT_NE(x, nullptr);
  EXPECT_STREQ(x->Name, "x");
  EXPECT_EQ(v3.FindSubVar("q"), nullptr);
  EXPECT_EQ(v3.FindSubVar(nullptr), nullptr);
  EXPECT_EQ(TypeInfoOf<CTimeValue>().FindSubVar("x"), nullptr);

  // The remembered index is shared by every structure: a long search followed by a short one.
  const CTypeInfo& m33 = TypeInfoOf<Matrix33_tpl<float>>();
  const CTypeInfo& v2 = TypeInfoOf<Vec2_tpl<float>>();
  // m22 is the ninth member, index 8, while the vector has two, so an index remembered from the
  // matrix must not be applied to the vector. The periods of two and three make each matrix name
  // meet both vector names within six rounds.
  for (int n = 0; n < 100; ++n) {
    const MemberInfo* far = m33.FindSubVar(n % 2 ? "m22" : "M21");
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(far->Offset, n % 2 ? 32 : 28);
    const MemberInfo* near = v2.FindSubVar(n % 3 ? "y" : "x");
    ASSERT_NE(near, nullptr);
    EXPECT_EQ(near->Offset, n % 3 ? 4 : 0);
  }
  // Walking members in order.
  const MemberInfo* m = m33.NextSubVar(nullptr);
  int count = 0;
  for (; m != nullptr; m = m33.NextSubVar(m)) ++count;
  EXPECT_EQ(count, 9);
  // A member pointer from elsewhere must end the walk with null; stepping on from it would run
  // through another structure's table.
  EXPECT_EQ(m33.NextSubVar(v2.NextSubVar(nullptr)), nullptr) << "a member of another structure";
}

TEST(TypeInfoStructs, ConversionPairsMembers) {
  const CTypeInfo& v3 = TypeInfoOf<Vec3_tpl<float>>();
  const CTypeInfo& vf = TypeInfoOf<Vec3_tpl<UnitFixedByte>>();
  const CTypeInfo& vd = TypeInfoOf<Vec3_tpl<double>>();
  // Template instances of one name are the same type; members convert through their descriptions.
  EXPECT_TRUE(v3.IsType(vf));
  EXPECT_TRUE(v3.IsType(vd));
  EXPECT_FALSE(v3.IsType(TypeInfoOf<Ang3_tpl<float>>()));
  EXPECT_FALSE(TypeInfoOf<RectF>().IsType(TypeInfoOf<Color_tpl<float>>()));
  Vec3_tpl<float> f{0.5f, 1.0f, 2.0f};
  Vec3_tpl<UnitFixedByte> bytes{};
  // The direction matters. ToValue goes through the float's description, which writes to floats
  // alone; FromValue below goes through the fixed byte's description, which accepts a float.
  EXPECT_FALSE(v3.ToValue(&f, &bytes, vf)) << "a float only copies into a float";
  EXPECT_TRUE(vf.FromValue(&bytes, &f, v3));
  // 0.5 * 255 = 127.5 rounds to 128, and both 1.0 and 2.0 end at 255, as the byte clamps.
  EXPECT_EQ(bytes.x.m_Store, 128);
  EXPECT_EQ(bytes.y.m_Store, 255);
  EXPECT_EQ(bytes.z.m_Store, 255);
  Vec3_tpl<float> back{};
  EXPECT_TRUE(vf.ToValue(&bytes, &back, v3));
  EXPECT_EQ(back.x, 128 / 255.0f);
  EXPECT_EQ(back.y, 1.0f);
  // float and double members do not convert into each other.
  Vec3_tpl<double> d{};
  EXPECT_FALSE(v3.ToValue(&f, &d, vd));
  // Not the same type: nothing happens.
  Ang3_tpl<float> a{3, 3, 3};
  // Ang3_tpl also has three floats, but its name differs, so the call is refused before any member
  // is written.
  EXPECT_FALSE(v3.ToValue(&f, &a, TypeInfoOf<Ang3_tpl<float>>()));
  EXPECT_EQ(a.x, 3);
  // Same description: a member-wise copy.
  Vec3_tpl<float> copy{};
  EXPECT_TRUE(v3.FromValue(&copy, &f, v3));
  EXPECT_EQ(memcmp(&copy, &f, sizeof f), 0);
}

// ----- byte order -------------------------------------------------------------------------------

// Reverses every basic value of a description in place, one member at a time.
void ReferenceSwap(const CTypeInfo& info, unsigned char* data) {
  ForEachLeaf(info, 0, [&](const CTypeInfo& t, size_t off) {
    // Pointers and engine strings hold addresses of this process, which have no meaning in another
    // byte order, so they stay as they are.
    if (t.HoldsAddress()) return;
    unsigned char* p = data + off;
    if (t.Size == 2) {
      // Values are moved with memcpy, since a leaf inside a byte buffer may sit at any alignment.
      // One-byte leaves match none of the sizes and stay unchanged.
      uint16_t v;
      memcpy(&v, p, 2);
      v = __builtin_bswap16(v);
      memcpy(p, &v, 2);
    } else if (t.Size == 4) {
      uint32_t v;
      memcpy(&v, p, 4);
      v = __builtin_bswap32(v);
      memcpy(p, &v, 4);
    } else if (t.Size == 8) {
      uint64_t v;
      memcpy(&v, p, 8);
      v = __builtin_bswap64(v);
      memcpy(p, &v, 8);
    }
  });
}

// Builds the expected bytes one structure at a time and compares them with a single SwapEndian
// call over count structures, so a wrong stride shows as soon as count is above one.
void CheckSwapAgainstReference(const CTypeInfo& info, std::mt19937& rng) {
  SCOPED_TRACE(info.Name);
  for (size_t count : {size_t{1}, size_t{2}, size_t{5}}) {
    // Random bytes on both sides of the data. The comparisons take in the whole buffer, so a write
    // before or after the structures shows up as well.
    const size_t guard = 16;
    std::vector<unsigned char> data(guard * 2 + count * info.Size), want;
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    want = data;
    for (size_t i = 0; i < count; ++i) ReferenceSwap(info, want.data() + guard + i * info.Size);
    std::vector<unsigned char> got = data;
    info.SwapEndian(got.data() + guard, count, false);
    EXPECT_EQ(got, want) << "count " << count;
    got = data;
    // Without bitfields, reading and writing are the same reversal, so both directions must give
    // the same bytes.
    info.SwapEndian(got.data() + guard, count, true);
    EXPECT_EQ(got, want) << "count " << count << " writing";
    // Unaligned.
    std::vector<unsigned char> shifted(data.size() + 1);
    memcpy(shifted.data() + 1, data.data(), data.size());
    info.SwapEndian(shifted.data() + 1 + guard, count, false);
    EXPECT_EQ(0, memcmp(shifted.data() + 1, want.data(), want.size())) << "count " << count << " unaligned";
  }
}

TEST(TypeInfoByteOrder, EveryBuiltInDescriptionMatchesPerMemberSwaps) {
  std::mt19937 rng(5);
  for (const BuiltIn& b : BuiltInStructs()) CheckSwapAgainstReference(*b.info, rng);
  CheckSwapAgainstReference(TypeInfoOf<EGeomType>(), rng);
  CheckSwapAgainstReference(TypeInfoOf<UnitFixedByte>(), rng);
  CheckSwapAgainstReference(TypeInfoOf<TRangedType<float, 0, 1>>(), rng);
}

std::vector<unsigned> DescBytes(const CTypeInfo& info) {
  // The cast is not checked, so callers must pass the description of a structure, never that of an
  // enumeration or a basic type.
  const auto& desc = static_cast<const CStructInfo&>(info).EndianDesc();
  std::vector<unsigned> out;
  // Goes through unsigned char first, because codes from 128 up would turn negative where char is
  // signed. Three floats give (2 << 6) | 3 = 131.
  for (int i = 0; i < desc.GetLength(); ++i) out.push_back(static_cast<unsigned char>(desc.c_str()[i]));
  return out;
}

TEST(TypeInfoByteOrder, Descriptors) {
  // The top two bits of a code hold the value size as a power of two and the low six bits the
  // count. Equal neighbours merge across nested structures, so QuatTS_tpl gives a single run of
  // eight four-byte values. A structure of single bytes has nothing to reverse, and its descriptor
  // is empty.
  EXPECT_EQ(DescBytes(TypeInfoOf<Vec3_tpl<float>>()), (std::vector<unsigned>{(2 << 6) | 3}));
  EXPECT_EQ(DescBytes(TypeInfoOf<Quat_tpl<float>>()), (std::vector<unsigned>{(2 << 6) | 4}));
  EXPECT_EQ(DescBytes(TypeInfoOf<QuatTS_tpl<float>>()), (std::vector<unsigned>{(2 << 6) | 8}));
  EXPECT_EQ(DescBytes(TypeInfoOf<Vec3_tpl<double>>()), (std::vector<unsigned>{(3 << 6) | 3}));
  EXPECT_EQ(DescBytes(TypeInfoOf<CryHalf2>()), (std::vector<unsigned>{(1 << 6) | 2}));
  EXPECT_EQ(DescBytes(TypeInfoOf<Vec3_tpl<UnitFixedByte>>()), (std::vector<unsigned>{}));
  EXPECT_EQ(DescBytes(TypeInfoOf<CTimeValue>()), (std::vector<unsigned>{}));
  // Two vectors: six four-byte values reversed.
  uint32_t two[6] = {1, 2, 3, 4, 5, 6};
  TypeInfoOf<Vec3_tpl<float>>().SwapEndian(two, 2, false);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(two[i], __builtin_bswap32(i + 1));
}

// A layout with arrays, padding, nested structures, an engine string and a pointer.
struct Mixed {
  char tag;
  short shorts[3];
  double d;
  Vec3_tpl<float> points[2];
  unsigned char pad;
  CryHalf2 half;
  void* pointer;
  CryString name;
  Vec3_tpl<UnitFixedByte> colour[2];
  int last;
};

const CTypeInfo& MixedInfo() {
  // Both tables are static, so the description stays valid for all callers and is built once, on
  // the first call.
  static const MemberInfo members[] = {
      MemberInfo::Plain("m_tag", offsetof(Mixed, tag), TypeInfoOf<char>()),
      MemberInfo::Plain("shorts", offsetof(Mixed, shorts), TypeInfoOf<short>(), 3),
      MemberInfo::Plain("d", offsetof(Mixed, d), TypeInfoOf<double>()),
      MemberInfo::Plain("points", offsetof(Mixed, points), TypeInfoOf<Vec3_tpl<float>>(), 2),
      MemberInfo::Plain("pad", offsetof(Mixed, pad), TypeInfoOf<unsigned char>()),
      MemberInfo::Plain("half", offsetof(Mixed, half), TypeInfoOf<CryHalf2>()),
      MemberInfo::Plain("pointer", offsetof(Mixed, pointer), TypeInfoOf<void*>()),
      MemberInfo::Plain("mName", offsetof(Mixed, name), TypeInfoOf<CryString>(), 1, "key=\"quoted\";flag;Max=2.5"),
      MemberInfo::Plain("colour", offsetof(Mixed, colour), TypeInfoOf<Vec3_tpl<UnitFixedByte>>(), 2),
      MemberInfo::Plain("last", offsetof(Mixed, last), TypeInfoOf<int>()),
  };
  // The member count is computed from the array, so adding a member to the table needs no second
  // edit.
  static const CStructInfo info("Mixed", sizeof(Mixed), sizeof members / sizeof members[0], members);
  return info;
}

TEST(TypeInfoByteOrder, ArraysPaddingAndAddressesAgainstTheReference) {
  std::mt19937 rng(9);
  const CTypeInfo& info = MixedInfo();
  const size_t guard = 16;
  for (size_t count : {size_t{1}, size_t{3}}) {
    std::vector<unsigned char> data(guard * 2 + count * info.Size);
    // The random bytes also fill the pointer, the string and the padding, and none of those may
    // change. The buffer is never used as a Mixed object, so no garbage string is read or
    // destroyed.
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    std::vector<unsigned char> want = data;
    for (size_t i = 0; i < count; ++i) ReferenceSwap(info, want.data() + guard + i * info.Size);
    info.SwapEndian(data.data() + guard, count, false);
    EXPECT_EQ(data, want);
  }
}

TEST(TypeInfoStructs, MemberNamesAndAttributes) {
  const CTypeInfo& info = MixedInfo();
  EXPECT_EQ(info.FindSubVar("Tag"), nullptr) << "m_tag is not shortened: no capital follows";
  EXPECT_NE(info.FindSubVar("m_tag"), nullptr);
  // "mName" loses its leading m because a capital follows it.
  const MemberInfo* name = info.FindSubVar("Name");
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name->Name, "Name");
  EXPECT_TRUE(name->HasAttribute("FLAG"));
  EXPECT_TRUE(name->HasAttribute("key"));
  // Attribute names have to match as a whole: "ke" is just the start of "key", and "flags" is
  // longer than "flag".
  EXPECT_FALSE(name->HasAttribute("ke"));
  EXPECT_FALSE(name->HasAttribute("flags"));
  CryString value;
  EXPECT_TRUE(name->GetAttribute("Key", value));
  // The quotes around the value are removed. An attribute without a value still counts as found
  // and gives an empty text, or 0 when read as a float.
  EXPECT_STREQ(value.c_str(), "quoted");
  EXPECT_TRUE(name->GetAttribute("flag", value));
  EXPECT_STREQ(value.c_str(), "");
  float f = 9;
  EXPECT_TRUE(name->GetAttribute("max", f));
  EXPECT_EQ(f, 2.5f);
  EXPECT_TRUE(name->GetAttribute("flag", f));
  EXPECT_EQ(f, 0.0f);
  EXPECT_FALSE(name->GetAttribute("missing", f));
  // Sizes cover the whole array: 3 shorts take 6 bytes, and 2 vectors of 3 floats take 2 * 3 * 4 *
  // 8 = 192 bits.
  EXPECT_EQ(info.FindSubVar("shorts")->GetSize(), 6u);
  EXPECT_EQ(info.FindSubVar("points")->GetBits(), 192u);

  Mixed m{};
  m.name = "a,b";
  m.shorts[0] = -4;
  m.last = 12;
  CryString text = info.ToString(&m);
  // An array contributes its first element alone, so shorts appears as -4. The pointer has an
  // empty text, and the string is wrapped because it contains a comma.
  EXPECT_EQ(Str(text), "0,-4,0,(0,0,0),0,(0,0),,(a,b),(0,0,0),12");
  Mixed back{};
  EXPECT_FALSE(info.FromString(&back, text.c_str())) << "the pointer cannot be read";
  EXPECT_STREQ(back.name.c_str(), "a,b");
  EXPECT_EQ(back.shorts[0], -4);
  EXPECT_EQ(back.last, 12);
}

// ----- bitfields --------------------------------------------------------------------------------

struct Bits {
  unsigned a : 3;         // a 1-byte unit at 0: c follows at 1
  int b : 5;              // same unit, its top bits
  char c;                 // 1
  unsigned short s1 : 5;  // a 2-byte unit at 2
  unsigned short s2 : 9;
  unsigned x : 20;        // a 4-byte unit at 4
  int y : 12;
};
// The expected positions in these tests hold for this layout alone. A compiler that packs the
// fields differently stops here instead of failing in scattered checks.
static_assert(sizeof(Bits) == 8 && offsetof(Bits, c) == 1);

// C++ has no offsetof for bitfields, so their entries carry just a type and a width, and the
// description works out the positions itself. For that, the entries must follow the order of
// declaration.
const CStructInfo& BitsInfo() {
  static const MemberInfo members[] = {
      MemberInfo::Bitfield("a", TypeInfoOf<unsigned int>(), 3),
      MemberInfo::Bitfield("b", TypeInfoOf<int>(), 5),
      MemberInfo::Plain("c", offsetof(Bits, c), TypeInfoOf<char>()),
      MemberInfo::Bitfield("s1", TypeInfoOf<unsigned short>(), 5),
      MemberInfo::Bitfield("s2", TypeInfoOf<unsigned short>(), 9),
      MemberInfo::Bitfield("x", TypeInfoOf<unsigned int>(), 20),
      MemberInfo::Bitfield("y", TypeInfoOf<int>(), 12),
  };
  static const CStructInfo info("Bits", sizeof(Bits), sizeof members / sizeof members[0], members);
  return info;
}

TEST(TypeInfoBitfields, LayoutFollowsTheCompiler) {
  const CStructInfo& info = BitsInfo();
  EXPECT_TRUE(info.HasBitfields());
  struct Want {
    const char* name;
    int offset, unit, pos;
    bool shares;
  };
  // The unit can be smaller than the declared type: a is an unsigned int, but c starts at byte 1,
  // so a and b share a unit of one byte. s2 starts at bit 5, right after the five bits of s1.
  for (const Want& w : std::vector<Want>{{"a", 0, 1, 0, false},
                                         {"b", 0, 1, 3, true},
                                         {"s1", 2, 2, 0, false},
                                         {"s2", 2, 2, 5, true},
                                         {"x", 4, 4, 0, false},
                                         {"y", 4, 4, 20, true}}) {
    const MemberInfo* m = info.FindSubVar(w.name);
    ASSERT_NE(m, nullptr) << w.name;
    EXPECT_EQ(m->Offset, w.offset) << w.name;
    EXPECT_EQ(m->UnitBytes(), static_cast<uint32_t>(w.unit)) << w.name;
    EXPECT_EQ(m->BitPos(), w.pos) << w.name;
    EXPECT_EQ(m->SharesStorage(), w.shares) << w.name;
  }
  // Bitfields are swapped as whole units: two single bytes for the a and b unit and for c, then
  // one two-byte and one four-byte value.
  EXPECT_EQ(DescBytes(info), (std::vector<unsigned>{2, (1 << 6) | 1, (2 << 6) | 1}));

  // The recorded positions are where the compiler put the bits.
  Bits v{};
  v.a = 5;
  v.b = -3;
  v.c = 'q';
  v.s1 = 17;
  v.s2 = 300;
  v.x = 0xABCDE;
  v.y = -1000;
  const CTypeInfo& base = info;
  // The negative fields need their sign extended from 5 and 12 bits. c is written as a number, 'q'
  // being 113, and 0xABCDE is 703710.
  EXPECT_EQ(Str(base.ToString(&v)), "5,-3,113,17,300,703710,-1000");
  Bits back{};
  EXPECT_TRUE(base.FromString(&back, "5,-3,113,17,300,703710,-1000"));
  EXPECT_EQ(memcmp(&back, &v, sizeof v), 0);
}

// The same structure as a big-endian machine lays it out: bitfields from each unit's top bit.
std::vector<unsigned char> BigEndianImage(unsigned a, int b, char c, unsigned s1, unsigned s2, unsigned x, int y) {
  std::vector<unsigned char> img(8);
  // The mask cuts a negative b to its five bits, so that its sign bits do not run into a. For a =
  // 5 and b = -3 this is (5 << 5) | 29 = 0xBD.
  img[0] = static_cast<unsigned char>((a << 5) | (static_cast<unsigned>(b) & 31));
  img[1] = static_cast<unsigned char>(c);
  // s1 fills the top five bits and s2 the next nine, which leaves the lowest two unused. With 17
  // and 300 the value is 0x8CB0, stored as 8C, then B0.
  const unsigned u16 = (s1 << 11) | (s2 << 2);
  img[2] = static_cast<unsigned char>(u16 >> 8);
  img[3] = static_cast<unsigned char>(u16);
  const uint32_t u32 = (x << 12) | (static_cast<uint32_t>(y) & 0xFFF);
  for (int i = 0; i < 4; ++i) img[4 + i] = static_cast<unsigned char>(u32 >> (24 - 8 * i));
  return img;
}

TEST(TypeInfoBitfields, BigEndianImagesReadAndWrite) {
  const CStructInfo& info = BitsInfo();
  std::mt19937 rng(17);
  for (int n = 0; n < 2000; ++n) {
    const unsigned a = rng() % 8, s1 = rng() % 32, s2 = rng() % 512, x = rng() % (1u << 20);
    // Covers the full signed ranges: -16 to 15 for five bits and -2048 to 2047 for twelve.
    const int b = static_cast<int>(rng() % 32) - 16, y = static_cast<int>(rng() % 4096) - 2048;
    const char c = static_cast<char>(rng());
    std::vector<unsigned char> img = BigEndianImage(a, b, c, s1, s2, x, y);
    // Two structures between guard bytes.
    std::vector<unsigned char> buf(8 + 16 + 8);
    for (auto& g : buf) g = 0xA5;
    memcpy(buf.data() + 8, img.data(), 8);
    memcpy(buf.data() + 16, img.data(), 8);
    info.SwapEndian(buf.data() + 8, 2, false);
    for (int k = 0; k < 2; ++k) {
      // Copied into a real Bits object, so that the compiler's own bitfield access, rather than
      // the description, judges the result.
      Bits v;
      memcpy(&v, buf.data() + 8 + 8 * k, 8);
      ASSERT_EQ(v.a, a);
      ASSERT_EQ(v.b, b);
      ASSERT_EQ(v.c, c) << "the byte after a 1-byte unit is its own";
      ASSERT_EQ(v.s1, s1);
      ASSERT_EQ(v.s2, s2);
      ASSERT_EQ(v.x, x);
      ASSERT_EQ(v.y, y);
    }
    for (int g = 0; g < 8; ++g) {
      ASSERT_EQ(buf[g], 0xA5);
      ASSERT_EQ(buf[24 + g], 0xA5);
    }
    // Writing gives the image back, and reading that again the fields.
    info.SwapEndian(buf.data() + 8, 2, true);
    ASSERT_EQ(0, memcmp(buf.data() + 8, img.data(), 8));
    ASSERT_EQ(0, memcmp(buf.data() + 16, img.data(), 8));
    // Reads back just the first structure; the second stays in its big-endian form.
    info.SwapEndian(buf.data() + 8, 1, false);
    Bits v;
    memcpy(&v, buf.data() + 8, 8);
    ASSERT_EQ(v.x, x);
    ASSERT_EQ(v.b, b);
  }
}

TEST(TypeInfoBitfields, UnitsEndingAtTheStructureEnd) {
  // The last unit is cut to the room left: a 1-byte unit for an int field at the end.
  static const MemberInfo members[] = {
      MemberInfo::Plain("s", 0, TypeInfoOf<short>()),
      MemberInfo::Bitfield("k", TypeInfoOf<unsigned int>(), 4),
      MemberInfo::Bitfield("m", TypeInfoOf<unsigned int>(), 4),
  };
  // The structure is three bytes long and the short takes two of them. One byte is left, so k and
  // m share a one-byte unit although they are declared as unsigned int.
  const CStructInfo tail("Tail", 3, 3, members);
  const CTypeInfo& info = tail;
  EXPECT_EQ(info.FindSubVar("k")->Offset, 2);
  EXPECT_EQ(info.FindSubVar("k")->UnitBytes(), 1u);
  // Three bytes between guards: nothing past the structure is read or written.
  std::vector<unsigned char> buf = {0xEE, 0x12, 0x34, 0x9C, 0xEE};
  // Copies just the middle three bytes into a vector of their own, so the whole buffer is exactly
  // one structure.
  std::vector<unsigned char> exact(buf.begin() + 1, buf.end() - 1);
  info.SwapEndian(exact.data(), 1, false);
  // The short 12 34 is reversed to 34 12. In 9C the first field, k, holds the upper half, 9;
  // afterwards it belongs in the lower half, which gives C9.
  EXPECT_EQ(exact, (std::vector<unsigned char>{0x34, 0x12, 0xC9}));
  CryString text = info.ToString(exact.data());
  EXPECT_EQ(Str(text), "4660,9,12");
  EXPECT_TRUE(info.FromString(exact.data(), "1,2,3"));
  // 1 is stored with its low byte first, and k = 2 and m = 3 share the last byte as (3 << 4) | 2 =
  // 0x32.
  EXPECT_EQ(exact, (std::vector<unsigned char>{1, 0, 0x32}));
}

}  // namespace

namespace {

class UsageRecorder : public ITypeUsageVisitor {
 public:
  // Keeps the address and size of each reported block, in the order in which they are reported.
  void AddBlock(const void* address, size_t bytes) override { blocks.emplace_back(address, bytes); }
  std::vector<std::pair<const void*, size_t>> blocks;
};

TEST(TypeInfoStructs, UsageOfMembers) {
  Mixed m{};
  m.name = "twelve chars";
  UsageRecorder usage;
  MixedInfo().ReportUsage(usage, &m);
  // Of all the members just the string owns memory, so one block is expected: the address of its
  // characters and their count, 12, without the terminator.
  ASSERT_EQ(usage.blocks.size(), 1u);
  EXPECT_EQ(usage.blocks[0].first, m.name.c_str());
  EXPECT_EQ(usage.blocks[0].second, 12u);
}

TEST(TypeInfoByteOrder, FirstSwapsFromManyThreads) {
  // A fresh description: its descriptor is built by whichever thread comes first, once.
  static const MemberInfo members[] = {
      MemberInfo::Plain("a", 0, TypeInfoOf<short>()),
      MemberInfo::Plain("b", 4, TypeInfoOf<int>()),
      MemberInfo::Plain("c", 8, TypeInfoOf<double>()),
  };
  // The int starts at 4, which leaves a gap of two bytes after the short for the descriptor to
  // step over.
  const CStructInfo info("Fresh", 16, 3, members);
  std::vector<std::vector<unsigned char>> data(8, std::vector<unsigned char>(16 * 64));
  std::mt19937 rng(21);
  for (auto& d : data)
    for (auto& b : d) b = static_cast<unsigned char>(rng());
  // Taken before the threads start, since they swap the data in place.
  auto want = data;
  for (auto& d : want)
    for (size_t i = 0; i < 64; ++i) ReferenceSwap(info, d.data() + 16 * i);
  std::vector<std::thread> threads;
  // The threads share info but work on separate buffers. Capturing d by reference is sound because
  // data is not resized and the threads are joined before it is read.
  for (auto& d : data) threads.emplace_back([&info, &d] { info.SwapEndian(d.data(), 64, false); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(data, want);
  // The 2 in the middle is the gap between the short and the int: two bytes passed over unchanged.
  EXPECT_EQ(DescBytes(info), (std::vector<unsigned>{(1 << 6) | 1, 2, (2 << 6) | 1, (3 << 6) | 1}));
}

}  // namespace

namespace {

// A structure whose first member is an inlined base: the base's members count as its own.
struct Derived {
  Vec3_tpl<float> base;
  float w;
};

TEST(TypeInfoStructs, InlinedBaseMembers) {
  static const MemberInfo members[] = {
      MemberInfo::Base("base", offsetof(Derived, base), TypeInfoOf<Vec3_tpl<float>>()),
      MemberInfo::Plain("w", offsetof(Derived, w), TypeInfoOf<float>()),
  };
  const CStructInfo derived("Derived", sizeof(Derived), 2, members);
  const CTypeInfo& info = derived;
  // The relation goes one way: Derived counts as its base, but the base does not count as Derived,
  // and an unrelated vector does not match.
  EXPECT_TRUE(info.IsType(TypeInfoOf<Vec3_tpl<float>>()));
  EXPECT_FALSE(info.IsType(TypeInfoOf<Vec2_tpl<float>>()));
  EXPECT_FALSE(TypeInfoOf<Vec3_tpl<float>>().IsType(info));
  Derived d{{1, 0, 0}, 0};
  // The base's three members appear without parentheses, as if declared in Derived itself. An
  // ordinary nested vector would give "(1,0,0),0".
  EXPECT_EQ(Str(info.ToString(&d)), "1,0,0,0");
  // The base keeps its trailing commas inside; the whole loses them.
  const Derived zero{};
  EXPECT_EQ(Str(info.ToString(&d, CTypeInfo::SkipDefault | CTypeInfo::TrimTrailingCommas, &zero)), "1");
  Derived back{{9, 9, 9}, 9};
  // The base takes the first three elements and w the fourth, so reading has to go on where the
  // base stopped.
  EXPECT_TRUE(info.FromString(&back, "4,5,6,7"));
  EXPECT_EQ(back.base.x, 4);
  EXPECT_EQ(back.base.z, 6);
  EXPECT_EQ(back.w, 7);
  back = {{9, 9, 9}, 9};
  // One element feeds base.x. What is missing inside the base and after it keeps its 9, so the
  // flag reaches the inlined members too.
  EXPECT_TRUE(info.FromString(&back, "4", CTypeInfo::KeepOnEmpty));
  EXPECT_EQ(back.base.x, 4);
  EXPECT_EQ(back.base.y, 9);
  EXPECT_EQ(back.w, 9);
  // The base's three floats and w merge into one run of four, just as if all were direct members.
  EXPECT_EQ(DescBytes(info), (std::vector<unsigned>{(2 << 6) | 4}));
}

}  // namespace
