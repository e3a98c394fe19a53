// Descriptions of the math and auxiliary types.
#include <cstddef>

#include "patcher/typeinfo/enum_info.h"
#include "patcher/typeinfo/math_types.h"
#include "patcher/typeinfo/struct_info.h"

// The layouts the descriptions below stand for.
static_assert(sizeof(CTimeValue) == 8 && sizeof(CryHalf2) == 4 && sizeof(CryHalf4) == 8);
// max at 12 means that min is three floats with no padding after it.
static_assert(sizeof(RectF) == 16 && sizeof(AABB) == 24 && offsetof(AABB, max) == 12);
// Four bytes is a size that StoreIntBySize and LoadBySize handle, and it matches the 32-bit Value
// of an element.
static_assert(sizeof(EGeomType) == 4 && sizeof(EGeomForm) == 4);
static_assert(sizeof(Vec2_tpl<float>) == 8 && sizeof(Vec2_tpl<int>) == 8);
static_assert(sizeof(Vec3_tpl<float>) == 12 && sizeof(Vec3_tpl<double>) == 24 && sizeof(Vec4_tpl<float>) == 16);
// Eight floats come before m22, so 8 * 4 = 32: the elements lie without gaps.
static_assert(sizeof(Matrix33_tpl<float>) == 36 && offsetof(Matrix33_tpl<float>, m22) == 32);
static_assert(sizeof(Matrix34_tpl<float>) == 48 && offsetof(Matrix34_tpl<float>, m23) == 44);
static_assert(sizeof(Matrix44_tpl<float>) == 64 && offsetof(Matrix44_tpl<float>, m33) == 60);
// The scalar w comes last, after the 12 bytes of v.
static_assert(sizeof(Quat_tpl<float>) == 16 && offsetof(Quat_tpl<float>, w) == 12);
// The 16 bytes of the quaternion are followed directly by the 12 of t, 28 in all.
static_assert(sizeof(QuatT_tpl<float>) == 28 && offsetof(QuatT_tpl<float>, t) == 16);
// s follows q and t, at 16 + 12 = 28.
static_assert(sizeof(QuatTS_tpl<float>) == 32 && offsetof(QuatTS_tpl<float>, s) == 28);
static_assert(sizeof(Ang3_tpl<float>) == 12 && sizeof(Color_tpl<float>) == 16);
static_assert(sizeof(Plane_tpl<float>) == 16 && offsetof(Plane_tpl<float>, d) == 12);
// The wrapped component types add no storage: three fixed-point bytes take 3 bytes, and three
// ranged floats take 12, the same as plain floats.
static_assert(sizeof(Vec3_tpl<UnitFixedByte>) == 3 && sizeof(Vec3_tpl<TRangedType<float, 0, 360>>) == 12);

// The name, offset and description all come from the one member token, so they cannot drift apart.
// Renaming a member also changes its name in the description, and a member's type must have a
// description of its own.
#define CV_MEMBER(S, m) MemberInfo::Plain(#m, static_cast<int32_t>(offsetof(S, m)), TypeInfoOf<decltype(S::m)>())
// Expands to several statements that end in a return, so it must be the last thing in a function
// body and can appear only once there. The member array is static like the description and lasts
// as long; its length is taken from the array itself.
#define CV_STRUCT(name, S, ...)                                                      \
  static const MemberInfo members[] = {__VA_ARGS__};                                 \
  static const CStructInfo info(name, sizeof(S), sizeof members / sizeof members[0], members); \
  return info

namespace {

// Each F gets its own statics, but the name is the same for all. The float and int versions also
// have the same size, so only their members or the address of the description tell them apart.
template <class F>
const CTypeInfo& Vec2Info() {
  using S = Vec2_tpl<F>;
  CV_STRUCT("Vec2_tpl<>", S, CV_MEMBER(S, x), CV_MEMBER(S, y));
}
// The components are described by their own type. The same template therefore serves plain
// numbers, fixed-point bytes and ranged floats, each converting or clamping by its own rules.
template <class F>
const CTypeInfo& Vec3Info() {
  using S = Vec3_tpl<F>;
  CV_STRUCT("Vec3_tpl<>", S, CV_MEMBER(S, x), CV_MEMBER(S, y), CV_MEMBER(S, z));
}

}  // namespace

const CTypeInfo& TypeInfo(const CTimeValue*) {
  // Described without members, as a named block of 8 bytes; nothing here exposes its contents.
  static const CStructInfo info("CTimeValue", sizeof(CTimeValue), 0, nullptr);
  return info;
}
const CTypeInfo& TypeInfo(const CryHalf2*) {
  // Named as the four-half type it is cut from; its size is its own.
  using S = CryHalf2;
  // The name is shared with the four-component type, so a lookup by name alone cannot separate the
  // two; the size, 4 against 8, can.
  CV_STRUCT("CryHalf4", S, CV_MEMBER(S, x), CV_MEMBER(S, y));
}
const CTypeInfo& TypeInfo(const CryHalf4*) {
  using S = CryHalf4;
  CV_STRUCT("CryHalf4", S, CV_MEMBER(S, x), CV_MEMBER(S, y), CV_MEMBER(S, z), CV_MEMBER(S, w));
}
const CTypeInfo& TypeInfo(const RectF*) {
  using S = RectF;
  CV_STRUCT("RectF", S, CV_MEMBER(S, x), CV_MEMBER(S, y), CV_MEMBER(S, w), CV_MEMBER(S, h));
}
const CTypeInfo& TypeInfo(const AABB*) {
  using S = AABB;
  // Both corners are nested members with descriptions of their own, not six separate floats.
  CV_STRUCT("AABB", S, CV_MEMBER(S, min), CV_MEMBER(S, max));
}
const CTypeInfo& TypeInfo(const EGeomType*) {
  // The null third field is the short name. CEnumInfo fills it in its own copy, here with "None",
  // "BoundingBox", "Physics" and "Render", and this table stays unchanged.
  static const EnumElement elements[] = {{GeomType_None, "GeomType_None", nullptr},
                                         {GeomType_BoundingBox, "GeomType_BoundingBox", nullptr},
                                         {GeomType_Physics, "GeomType_Physics", nullptr},
                                         {GeomType_Render, "GeomType_Render", nullptr}};
  // The count is written by hand and must be changed together with the table: too large reads past
  // its end, too small drops elements.
  static const CEnumInfo info("EGeomType", sizeof(EGeomType), 4, elements);
  return info;
}
const CTypeInfo& TypeInfo(const EGeomForm*) {
  // "Vertices" and "Volume" also share a "V", but "GeomForm_Edges" already shortens the common
  // part to "GeomForm_", so the short names stay whole.
  static const EnumElement elements[] = {{GeomForm_Vertices, "GeomForm_Vertices", nullptr},
                                         {GeomForm_Edges, "GeomForm_Edges", nullptr},
                                         {GeomForm_Surface, "GeomForm_Surface", nullptr},
                                         {GeomForm_Volume, "GeomForm_Volume", nullptr}};
  static const CEnumInfo info("EGeomForm", sizeof(EGeomForm), 4, elements);
  return info;
}
const CTypeInfo& TypeInfo(const Vec2_tpl<float>*) { return Vec2Info<float>(); }
const CTypeInfo& TypeInfo(const Vec2_tpl<int>*) { return Vec2Info<int>(); }
const CTypeInfo& TypeInfo(const Vec3_tpl<float>*) { return Vec3Info<float>(); }
const CTypeInfo& TypeInfo(const Vec3_tpl<double>*) { return Vec3Info<double>(); }
const CTypeInfo& TypeInfo(const Vec4_tpl<float>*) {
  using S = Vec4_tpl<float>;
  CV_STRUCT("Vec4_tpl<>", S, CV_MEMBER(S, x), CV_MEMBER(S, y), CV_MEMBER(S, z), CV_MEMBER(S, w));
}
const CTypeInfo& TypeInfo(const Matrix33_tpl<float>*) {
  using S = Matrix33_tpl<float>;
  // Listed row by row with three columns: m22 is at 4 * (3 * 2 + 2) = 32, as asserted above.
  CV_STRUCT("Matrix33_tpl<>", S, CV_MEMBER(S, m00), CV_MEMBER(S, m01), CV_MEMBER(S, m02), CV_MEMBER(S, m10),
            CV_MEMBER(S, m11), CV_MEMBER(S, m12), CV_MEMBER(S, m20), CV_MEMBER(S, m21), CV_MEMBER(S, m22));
}
const CTypeInfo& TypeInfo(const Matrix34_tpl<float>*) {
  using S = Matrix34_tpl<float>;
  // Three rows of four columns, so m23 is at 4 * (4 * 2 + 3) = 44.
  CV_STRUCT("Matrix34_tpl<>", S, CV_MEMBER(S, m00), CV_MEMBER(S, m01), CV_MEMBER(S, m02), CV_MEMBER(S, m03),
            CV_MEMBER(S, m10), CV_MEMBER(S, m11), CV_MEMBER(S, m12), CV_MEMBER(S, m13), CV_MEMBER(S, m20),
            CV_MEMBER(S, m21), CV_MEMBER(S, m22), CV_MEMBER(S, m23));
}
const CTypeInfo& TypeInfo(const Matrix44_tpl<float>*) {
  using S = Matrix44_tpl<float>;
  // Four rows of four: the last element, m33, is at 4 * (4 * 3 + 3) = 60.
  CV_STRUCT("Matrix44_tpl<>", S, CV_MEMBER(S, m00), CV_MEMBER(S, m01), CV_MEMBER(S, m02), CV_MEMBER(S, m03),
            CV_MEMBER(S, m10), CV_MEMBER(S, m11), CV_MEMBER(S, m12), CV_MEMBER(S, m13), CV_MEMBER(S, m20),
            CV_MEMBER(S, m21), CV_MEMBER(S, m22), CV_MEMBER(S, m23), CV_MEMBER(S, m30), CV_MEMBER(S, m31),
            CV_MEMBER(S, m32), CV_MEMBER(S, m33));
}
const CTypeInfo& TypeInfo(const Quat_tpl<float>*) {
  using S = Quat_tpl<float>;
  // Two members rather than four: v is nested with its own description, and w follows it.
  CV_STRUCT("Quat_tpl<>", S, CV_MEMBER(S, v), CV_MEMBER(S, w));
}
const CTypeInfo& TypeInfo(const QuatT_tpl<float>*) {
  using S = QuatT_tpl<float>;
  // The descriptions of q and t are fetched while the member array is built, on the first call.
  // Nesting must therefore never lead back to this type.
  CV_STRUCT("QuatT_tpl<>", S, CV_MEMBER(S, q), CV_MEMBER(S, t));
}
const CTypeInfo& TypeInfo(const QuatTS_tpl<float>*) {
  using S = QuatTS_tpl<float>;
  CV_STRUCT("QuatTS_tpl<>", S, CV_MEMBER(S, q), CV_MEMBER(S, t), CV_MEMBER(S, s));
}
const CTypeInfo& TypeInfo(const Ang3_tpl<float>*) {
  using S = Ang3_tpl<float>;
  // The same three members as a float Vec3, but under a separate name and description, so the two
  // stay distinct types.
  CV_STRUCT("Ang3_tpl<>", S, CV_MEMBER(S, x), CV_MEMBER(S, y), CV_MEMBER(S, z));
}
const CTypeInfo& TypeInfo(const Plane_tpl<float>*) {
  using S = Plane_tpl<float>;
  // n is nested as a whole and d follows it at offset 12.
  CV_STRUCT("Plane_tpl<>", S, CV_MEMBER(S, n), CV_MEMBER(S, d));
}
const CTypeInfo& TypeInfo(const Color_tpl<float>*) {
  using S = Color_tpl<float>;
  CV_STRUCT("Color_tpl<>", S, CV_MEMBER(S, r), CV_MEMBER(S, g), CV_MEMBER(S, b), CV_MEMBER(S, a));
}
// Three bytes in storage, yet each component reads and writes as a float from 0 to 1 through the
// fixed-point description.
const CTypeInfo& TypeInfo(const Vec3_tpl<UnitFixedByte>*) { return Vec3Info<UnitFixedByte>(); }
const CTypeInfo& TypeInfo(const Vec3_tpl<TRangedType<float, 0>>*) { return Vec3Info<TRangedType<float, 0>>(); }
const CTypeInfo& TypeInfo(const Vec3_tpl<TRangedType<float, 0, 1>>*) { return Vec3Info<TRangedType<float, 0, 1>>(); }
const CTypeInfo& TypeInfo(const Vec3_tpl<TRangedType<float, -180, 180>>*) {
  // Each range has its own instance, though all of them are named "Vec3_tpl<>" and take 12 bytes.
  // The bounds can be found only through the component descriptions.
  return Vec3Info<TRangedType<float, -180, 180>>();
}
const CTypeInfo& TypeInfo(const Vec3_tpl<TRangedType<float, 0, 180>>*) { return Vec3Info<TRangedType<float, 0, 180>>(); }
// A new range needs an overload here and one for the component type in custom_type_info.cpp, which
// CV_MEMBER looks up.
const CTypeInfo& TypeInfo(const Vec3_tpl<TRangedType<float, 0, 360>>*) { return Vec3Info<TRangedType<float, 0, 360>>(); }
