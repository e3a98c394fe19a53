// Enumerations, the fixed-point byte and the ranged floats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "patcher/typeinfo/custom_type_info.h"
#include "patcher/typeinfo/enum_info.h"
#include "patcher/typeinfo/math_types.h"

namespace {

// Copies the characters into a std::string, so that EXPECT_EQ compares them with a literal by
// content and prints them on failure.
std::string Str(const CryString& s) { return s.c_str(); }

TEST(TypeInfoEnums, TextsNamesAndNumbers) {
  const CTypeInfo& g = TypeInfoOf<EGeomType>();
  EXPECT_STREQ(g.Name, "EGeomType");
  EXPECT_EQ(g.Size, 4u);
  EGeomType v = GeomType_Physics;
  EXPECT_EQ(Str(g.ToString(&v)), "Physics");
  // 9 and -1 belong to no element, so the text falls back to the plain number. An int stands in
  // for the enumeration here because both are 4 bytes.
  int raw = 9;
  EXPECT_EQ(Str(g.ToString(&raw)), "9");
  raw = -1;
  EXPECT_EQ(Str(g.ToString(&raw)), "-1");
  raw = 0;
  // With a null default, SkipDefault compares against zero, so 0 gives an empty text. With a
  // default of 2, the value 2 is skipped instead and 0 is written out as "None".
  EXPECT_EQ(Str(g.ToString(&raw, CTypeInfo::SkipDefault, nullptr)), "");
  int def = 2;
  raw = 2;
  EXPECT_EQ(Str(g.ToString(&raw, CTypeInfo::SkipDefault, &def)), "");
  raw = 0;
  EXPECT_EQ(Str(g.ToString(&raw, CTypeInfo::SkipDefault, &def)), "None");

  struct Case {
    const char* text;
    bool ok;
    int value;  // 5: untouched
  };
  // Names match in any case, with or without the whole common prefix; a part of the prefix, as in
  // "Type_Physics", does not match. Numbers are taken even when no element has them, such as 7. A
  // false result does not mean an unchanged value: unknown names store 0, and 99999999999 stores
  // the largest int.
  for (const Case& c : std::vector<Case>{{"physics", true, 2},
                                         {"GeomType_Physics", true, 2},
                                         {"GEOMTYPE_RENDER", true, 3},
                                         {"BoundingBox", true, 1},
                                         {"7", true, 7},
                                         {"-3", true, -3},
                                         {"Type_Physics", false, 0},
                                         {"maybe", false, 0},
                                         {"99999999999", false, 2147483647}}) {
    // Starts at 5, a value no row expects, so a read that wrongly leaves the target alone is
    // noticed.
    int value = 5;
    EXPECT_EQ(g.FromString(&value, c.text), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  int value = 5;
  // Empty text has two outcomes: KeepOnEmpty returns false and leaves the 5, while no flag stores
  // 0 and counts as success.
  EXPECT_FALSE(g.FromString(&value, "", CTypeInfo::KeepOnEmpty));
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(g.FromString(&value, ""));
  EXPECT_EQ(value, 0);

  // Elements by index; -1 and the count are outside.
  EXPECT_EQ(g.ElementCount(), 4);
  // Element names come back without the shared "GeomType_", in the same short form that ToString
  // writes.
  EXPECT_STREQ(g.ElementName(0), "None");
  EXPECT_STREQ(g.ElementName(3), "Render");
  EXPECT_EQ(g.ElementName(4), nullptr);
  EXPECT_EQ(g.ElementName(-1), nullptr);
  const CTypeInfo& f = TypeInfoOf<EGeomForm>();
  std::vector<std::string> names;
  for (int i = 0; i < f.ElementCount(); ++i) names.push_back(f.ElementName(i));
  EXPECT_EQ(names, (std::vector<std::string>{"Vertices", "Edges", "Surface", "Volume"}));
}

TEST(TypeInfoEnums, ValuesConvertWithinTheirRange) {
  const CTypeInfo& g = TypeInfoOf<EGeomType>();
  int value = 1;
  int nine = 9;
  // FromValue is stricter than FromString: the elements run from 0 to 3, so 9 and -1 are refused
  // and the old value stays, although the text "7" was accepted above.
  EXPECT_FALSE(g.FromValue(&value, &nine, TypeInfoOf<int>()));
  EXPECT_EQ(value, 1);
  int two = 2;
  EXPECT_TRUE(g.FromValue(&value, &two, TypeInfoOf<int>()));
  EXPECT_EQ(value, 2);
  int minus = -1;
  EXPECT_FALSE(g.FromValue(&value, &minus, TypeInfoOf<int>()));
  EXPECT_EQ(value, 2);
  unsigned char three = 3;
  EXPECT_TRUE(g.FromValue(&value, &three, TypeInfoOf<unsigned char>()));
  EXPECT_EQ(value, 3);
  float fl = 1;
  // A float source is refused even though 1 is the number of an element; the integer sources above
  // pass whatever their width or sign.
  EXPECT_FALSE(g.FromValue(&value, &fl, TypeInfoOf<float>()));

  // Into integer descriptions, clamped to the target's size.
  short s = 0;
  EXPECT_TRUE(g.ToValue(&value, &s, TypeInfoOf<short>()));
  EXPECT_EQ(s, 3);
  int64_t wide = 0;
  EXPECT_FALSE(g.ToValue(&value, &wide, TypeInfoOf<int64_t>())) << "8-byte targets are not served";
  EXPECT_FALSE(g.ToValue(&value, &fl, TypeInfoOf<float>()));

  // A one-byte enumeration stores clamped.
  static const EnumElement elements[] = {{-5, "Small_A", nullptr}, {100, "Small_B", nullptr}};
  const CEnumInfo small("ESmall", 1, 2, elements);
  // With just -5 and 100 there are gaps between the elements, so a value cannot serve as an index.
  // The minimum and maximum still span both.
  EXPECT_FALSE(small.IsSequential());
  EXPECT_EQ(small.MinValue(), -5);
  EXPECT_EQ(small.MaxValue(), 100);
  signed char b = 0;
  EXPECT_TRUE(small.FromString(&b, "B", 0));
  EXPECT_EQ(b, 100);
  // 300 does not fit a signed byte, so 127 is stored and the result is false. A caller that
  // ignores the result is left with a number that belongs to no element.
  EXPECT_FALSE(small.FromString(&b, "300", 0));
  EXPECT_EQ(b, 127);
  b = -5;
  EXPECT_EQ(Str(small.ToString(&b, 0, nullptr)), "A");
  // 1000 is no element of EGeomType, but ToValue does not check for that. It fails because a
  // signed char ends at 127, and that limit is what gets stored.
  int big = 1000;
  b = 0;
  EXPECT_FALSE(g.ToValue(&big, &b, TypeInfoOf<signed char>())) << "clamped to the target's size";
  EXPECT_EQ(b, 127);
  int i = 0;
  b = 100;
  // Widening goes the other way: the single stored byte, 100, is read at the enumeration's own
  // size and arrives whole in a 4-byte int.
  EXPECT_TRUE(small.ToValue(&b, &i, TypeInfoOf<int>()));
  EXPECT_EQ(i, 100);
}

TEST(TypeInfoEnums, PrefixesAndOddNames) {
  // No '_' in the common prefix: names stay whole; an empty name stays empty.
  static const EnumElement plain[] = {{0, "Alpha", nullptr}, {1, "Alps", nullptr}, {2, "", nullptr}};
  const CEnumInfo p("EPlain", 4, 3, plain);
  EXPECT_STREQ(p.ElementName(0), "Alpha");
  EXPECT_STREQ(p.ElementName(1), "Alps");
  EXPECT_STREQ(p.ElementName(2), "");
  // The prefix ends at its last '_'.
  static const EnumElement deep[] = {{0, "A_B_C1", nullptr}, {1, "A_B_C2", nullptr}};
  // The names share "A_B_C", but the cut comes after "A_B_", leaving "C1" and "C2" rather than "1"
  // and "2". The size of 2 is why the value below is a short.
  const CEnumInfo d("EDeep", 2, 2, deep);
  EXPECT_STREQ(d.ElementName(0), "C1");
  short v = 1;
  EXPECT_EQ(Str(d.ToString(&v, 0, nullptr)), "C2");
  // The full name is still accepted on reading, in any case, although ToString writes just the
  // part after the prefix.
  EXPECT_TRUE(d.FromString(&v, "a_b_c1", 0));
  EXPECT_EQ(v, 0);
}

// ----- fixed-point byte -------------------------------------------------------------------------

TEST(TypeInfoFixed, EveryByteSurvivesItsText) {
  const CTypeInfo& fx = TypeInfoOf<UnitFixedByte>();
  EXPECT_STREQ(fx.Name, "TFixed<>");
  EXPECT_EQ(fx.Size, 1u);
  for (int b = 0; b < 256; ++b) {
    unsigned char v = static_cast<unsigned char>(b);
    CryString text = fx.ToString(&v, 0, nullptr);
    EXPECT_LE(text.GetLength(), 7) << b;
    // The target starts one above the expected byte, wrapping to 0 for 255, so a read that reports
    // success without writing anything fails the next check.
    unsigned char back = static_cast<unsigned char>(b + 1);
    ASSERT_TRUE(fx.FromString(&back, text.c_str(), 0)) << text.c_str();
    EXPECT_EQ(back, b) << text.c_str();
    // The rule, worked out with the C library: the first of 1 to 5 digits that comes back.
    char want[64];
    // Tries one digit first and stops as soon as the text reads back as the same byte. For 128 the
    // value is about 0.50196; one digit gives "0.5", and 0.5 * 255 = 127.5 rounds to 128, so the
    // short text is enough. The text left in want at the break is the expected one.
    for (int p = 1; p <= 5; ++p) {
      snprintf(want, sizeof want, "%.*g", p, static_cast<double>(static_cast<float>(b) / 255.0f));
      float x;
      if (sscanf(want, "%g", &x) == 1 && FixedByteFromFloat(x) == b) break;
    }
    EXPECT_STREQ(text.c_str(), want);
  }
  unsigned char v = 128;
  EXPECT_EQ(Str(fx.ToString(&v, 0, nullptr)), "0.5");
  v = 255;
  EXPECT_EQ(Str(fx.ToString(&v, 0, nullptr)), "1");
  v = 0;
  EXPECT_EQ(Str(fx.ToString(&v, CTypeInfo::SkipDefault, nullptr)), "");
  unsigned char def = 7;
  v = 7;
  EXPECT_EQ(Str(fx.ToString(&v, CTypeInfo::SkipDefault, &def)), "");
}

TEST(TypeInfoFixed, ReadingAndConversion) {
  const CTypeInfo& fx = TypeInfoOf<UnitFixedByte>();
  struct Case {
    const char* text;
    bool ok;
    int value;  // 77: untouched
  };
  // Numbers beyond 0 to 1 are clamped and still count as success, unlike in the ranged floats
  // below. "inf" clamps to 255, but a NaN has no place in the range and fails. Text after a number
  // is ignored: "0.25xyz" gives 0.25 * 255 = 63.75, stored as 64.
  for (const Case& c : std::vector<Case>{{"1.5", true, 255},
                                         {"-2", true, 0},
                                         {"0.5", true, 128},
                                         {"inf", true, 255},
                                         {"nan", false, 77},
                                         {"-nan", false, 77},
                                         {"junk", false, 77},
                                         {"0.25xyz", true, 64}}) {
    // KeepOnEmpty must make no difference for a text that is not empty, so both settings share the
    // same expectations.
    for (unsigned flags : {0u, unsigned(CTypeInfo::KeepOnEmpty)}) {
      unsigned char v = 77;
      EXPECT_EQ(fx.FromString(&v, c.text, flags), c.ok) << c.text;
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  unsigned char v = 77;
  EXPECT_FALSE(fx.FromString(&v, "", CTypeInfo::KeepOnEmpty));
  EXPECT_EQ(v, 77);
  EXPECT_TRUE(fx.FromString(&v, "", 0));
  EXPECT_EQ(v, 0);

  EXPECT_TRUE(fx.IsType(fx));
  // The byte also counts as a float type, which matches the float conversions accepted below and
  // the int one refused.
  EXPECT_TRUE(fx.IsType(TypeInfoOf<float>()));
  EXPECT_FALSE(fx.IsType(TypeInfoOf<int>()));
  float f = 0.5f;
  EXPECT_TRUE(fx.FromValue(&v, &f, TypeInfoOf<float>()));
  EXPECT_EQ(v, 128);
  f = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(fx.FromValue(&v, &f, TypeInfoOf<float>()));
  EXPECT_EQ(v, 128);
  float out = 0;
  EXPECT_TRUE(fx.ToValue(&v, &out, TypeInfoOf<float>()));
  // The byte gives back 128 / 255, about 0.50196, and not the 0.5 it was set from: a trip through
  // one byte rounds to the nearest of 256 steps.
  EXPECT_EQ(out, 128 / 255.0f);
  unsigned char copy = 0;
  EXPECT_TRUE(fx.ToValue(&v, &copy, fx));
  EXPECT_EQ(copy, 128);
  int i = 0;
  EXPECT_FALSE(fx.ToValue(&v, &i, TypeInfoOf<int>()));
  float mn, mx, step;
  // 7 sets the bits for minimum, maximum and step together. The ranged floats below report at most
  // 3, as they have no step.
  EXPECT_EQ(fx.GetLimits(mn, mx, step), 7u);
  EXPECT_EQ(mn, 0);
  EXPECT_EQ(mx, 1);
  EXPECT_EQ(step, 1.0f / 255.0f);
  EXPECT_EQ(fx.ElementCount(), 0);
  EXPECT_EQ(fx.ElementName(0), nullptr);
  EXPECT_EQ(FixedByteFromFloat(0.5f / 255.0f), 1) << "halves round away from zero";
  EXPECT_EQ(FixedByteFromFloat(-0.001f), 0);
}

// ----- ranged floats ----------------------------------------------------------------------------

TEST(TypeInfoRanged, ClampingAndLimits) {
  struct Row {
    const CTypeInfo* info;
    float min, max;
    unsigned flags;
  };
  // Marks a row without an upper bound. It is never compared with a limit, because the checks on
  // max depend on bit 2 of the flags.
  const float none = -1;
  for (const Row& r : std::vector<Row>{{&TypeInfoOf<TRangedType<float, 0>>(), 0, none, 1},
                                       {&TypeInfoOf<TRangedType<float, 0, 1>>(), 0, 1, 3},
                                       {&TypeInfoOf<TRangedType<float, -180, 180>>(), -180, 180, 3},
                                       {&TypeInfoOf<TRangedType<float, 0, 180>>(), 0, 180, 3},
                                       {&TypeInfoOf<TRangedType<float, 0, 360>>(), 0, 360, 3}}) {
    SCOPED_TRACE(r.max);
    EXPECT_STREQ(r.info->Name, "float");
    EXPECT_EQ(r.info->Size, 4u);
    // Each output starts at -7, which is no row's limit. GetLimits has to leave an output alone
    // when its bit is not set, so the -7 must still be there afterwards.
    float mn = -7, mx = -7, step = -7;
    EXPECT_EQ(r.info->GetLimits(mn, mx, step), r.flags);
    EXPECT_EQ(mn, r.min);
    EXPECT_EQ(mx, r.flags & 2 ? r.max : -7.0f);
    EXPECT_EQ(step, -7.0f);
    EXPECT_TRUE(r.info->IsType(TypeInfoOf<float>()));
    EXPECT_FALSE(r.info->IsType(TypeInfoOf<double>()));

    float v = 5;
    // -1000 lies below every minimum in the table, -180 included. The minimum is stored but the
    // result is false, so here a clamp counts as a failure.
    EXPECT_FALSE(r.info->FromString(&v, "-1000"));
    EXPECT_EQ(v, r.min);
    v = 5;
    // 1e30 passes unchanged when there is no upper bound; the other rows store their maximum and
    // return false.
    EXPECT_EQ(r.info->FromString(&v, "1e30"), !(r.flags & 2));
    EXPECT_EQ(v, r.flags & 2 ? r.max : 1e30f);
    v = 5;
    EXPECT_FALSE(r.info->FromString(&v, "nan"));
    EXPECT_EQ(v, 5);
    EXPECT_FALSE(r.info->FromString(&v, "junk"));
    EXPECT_EQ(v, 5);
    EXPECT_FALSE(r.info->FromString(&v, "", CTypeInfo::KeepOnEmpty));
    EXPECT_EQ(v, 5);
    // A NaN compares false with both bounds, so a plain range check would let it through. It must
    // be refused and the 5 kept.
    float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(r.info->FromValue(&v, &nan, TypeInfoOf<float>()));
    EXPECT_EQ(v, 5);
    // 0.5 lies inside all five ranges, so one value serves every row, and as an exact binary
    // fraction it can be compared directly.
    float in = 0.5f;
    EXPECT_TRUE(r.info->FromValue(&v, &in, TypeInfoOf<float>()));
    EXPECT_EQ(v, 0.5f);
    EXPECT_EQ(Str(r.info->ToString(&v, 0, nullptr)), "0.5");
    float out = 0;
    EXPECT_TRUE(r.info->ToValue(&v, &out, TypeInfoOf<float>()));
    EXPECT_EQ(out, 0.5f);
  }
  using Degrees = TRangedType<float, 0, 360>;
  float v = 0;
  EXPECT_FALSE(TypeInfoOf<Degrees>().FromString(&v, "400"));
  EXPECT_EQ(v, 360);
  // In a vector: each member clamps on its own.
  using Angles = Vec3_tpl<TRangedType<float, -180, 180>>;
  Angles angles{};
  // 200 and -300 are clamped to 180 and -180, which makes the whole result false, but all three
  // members are written.
  EXPECT_FALSE(TypeInfoOf<Angles>().FromString(&angles, "10,200,-300"));
  EXPECT_EQ(angles.x.Value, 10);
  EXPECT_EQ(angles.y.Value, 180);
  EXPECT_EQ(angles.z.Value, -180);
}

}  // namespace
