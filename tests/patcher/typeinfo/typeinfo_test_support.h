// Helpers of the type-information tests: the built-in descriptions with the layout each stands
// for, and a walk over the leaf members (basic values) of a description with their offsets.
#pragma once

#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "patcher/typeinfo/basic_type_info.h"
#include "patcher/typeinfo/enum_info.h"
#include "patcher/typeinfo/math_types.h"
#include "patcher/typeinfo/struct_info.h"

namespace typeinfo_test {

// Sets hand-written facts about built-in types beside their descriptions, and flattens a
// description into its basic values. BuiltInStructs gives the expected side: literal sizes, and
// member offsets taken from the compiler through offsetof. ForEachLeaf reads the described side,
// stepping with NextSubVar and recursing with a running byte offset. The table names direct
// members while the walk goes down to basic values, so the two lists differ wherever a member is
// itself a structure.
struct BuiltIn {
  const CTypeInfo* info;
  const char* name;
  size_t size;
  // Direct members only: Quat_tpl lists v and w, not the floats inside v. Empty for CTimeValue.
  std::vector<std::pair<const char*, size_t>> members;  // name and offsetof
};

// S must be a name without commas, because the preprocessor splits macro arguments at them:
// Vec3_tpl<TRangedType<float, 0, 1>> would arrive as several arguments. Hence the aliases in
// BuiltInStructs.
#define TI_M(S, m) std::pair<const char*, size_t>(#m, offsetof(S, m))

// The names leave out template arguments and so are no key: Vec3_tpl<> stands for entries of 12,
// 24 and 3 bytes. An entry keeps the address of what TypeInfoOf returns, so that object has to
// outlive the table.
inline std::vector<BuiltIn> BuiltInStructs() {
  using V3f = Vec3_tpl<float>;
  using V3d = Vec3_tpl<double>;
  using V2f = Vec2_tpl<float>;
  using V2i = Vec2_tpl<int>;
  using V4f = Vec4_tpl<float>;
  using M33 = Matrix33_tpl<float>;
  using M34 = Matrix34_tpl<float>;
  using M44 = Matrix44_tpl<float>;
  using Q = Quat_tpl<float>;
  using QT = QuatT_tpl<float>;
  using QTS = QuatTS_tpl<float>;
  using A3 = Ang3_tpl<float>;
  using P = Plane_tpl<float>;
  using C = Color_tpl<float>;
  using VF = Vec3_tpl<UnitFixedByte>;
  using R0 = Vec3_tpl<TRangedType<float, 0>>;
  using R1 = Vec3_tpl<TRangedType<float, 0, 1>>;
  using R2 = Vec3_tpl<TRangedType<float, -180, 180>>;
  using R3 = Vec3_tpl<TRangedType<float, 0, 180>>;
  using R4 = Vec3_tpl<TRangedType<float, 0, 360>>;
  // Sizes are plain numbers, not sizeof, so they do not follow a change of the type: nine floats
  // make 36, twelve make 48.
  return {
      {&TypeInfoOf<CTimeValue>(), "CTimeValue", 8, {}},
      {&TypeInfoOf<CryHalf2>(), "CryHalf4", 4, {TI_M(CryHalf2, x), TI_M(CryHalf2, y)}},
      {&TypeInfoOf<CryHalf4>(), "CryHalf4", 8, {TI_M(CryHalf4, x), TI_M(CryHalf4, y), TI_M(CryHalf4, z), TI_M(CryHalf4, w)}},
      {&TypeInfoOf<RectF>(), "RectF", 16, {TI_M(RectF, x), TI_M(RectF, y), TI_M(RectF, w), TI_M(RectF, h)}},
      {&TypeInfoOf<AABB>(), "AABB", 24, {TI_M(AABB, min), TI_M(AABB, max)}},
      {&TypeInfoOf<V2f>(), "Vec2_tpl<>", 8, {TI_M(V2f, x), TI_M(V2f, y)}},
      {&TypeInfoOf<V2i>(), "Vec2_tpl<>", 8, {TI_M(V2i, x), TI_M(V2i, y)}},
      {&TypeInfoOf<V3f>(), "Vec3_tpl<>", 12, {TI_M(V3f, x), TI_M(V3f, y), TI_M(V3f, z)}},
      {&TypeInfoOf<V3d>(), "Vec3_tpl<>", 24, {TI_M(V3d, x), TI_M(V3d, y), TI_M(V3d, z)}},
      {&TypeInfoOf<V4f>(), "Vec4_tpl<>", 16, {TI_M(V4f, x), TI_M(V4f, y), TI_M(V4f, z), TI_M(V4f, w)}},
      {&TypeInfoOf<M33>(), "Matrix33_tpl<>", 36,
       {TI_M(M33, m00), TI_M(M33, m01), TI_M(M33, m02), TI_M(M33, m10), TI_M(M33, m11), TI_M(M33, m12),
        TI_M(M33, m20), TI_M(M33, m21), TI_M(M33, m22)}},
      {&TypeInfoOf<M34>(), "Matrix34_tpl<>", 48,
       {TI_M(M34, m00), TI_M(M34, m01), TI_M(M34, m02), TI_M(M34, m03), TI_M(M34, m10), TI_M(M34, m11),
        TI_M(M34, m12), TI_M(M34, m13), TI_M(M34, m20), TI_M(M34, m21), TI_M(M34, m22), TI_M(M34, m23)}},
      {&TypeInfoOf<M44>(), "Matrix44_tpl<>", 64,
       {TI_M(M44, m00), TI_M(M44, m01), TI_M(M44, m02), TI_M(M44, m03), TI_M(M44, m10), TI_M(M44, m11),
        TI_M(M44, m12), TI_M(M44, m13), TI_M(M44, m20), TI_M(M44, m21), TI_M(M44, m22), TI_M(M44, m23),
        TI_M(M44, m30), TI_M(M44, m31), TI_M(M44, m32), TI_M(M44, m33)}},
      {&TypeInfoOf<Q>(), "Quat_tpl<>", 16, {TI_M(Q, v), TI_M(Q, w)}},
      {&TypeInfoOf<QT>(), "QuatT_tpl<>", 28, {TI_M(QT, q), TI_M(QT, t)}},
      {&TypeInfoOf<QTS>(), "QuatTS_tpl<>", 32, {TI_M(QTS, q), TI_M(QTS, t), TI_M(QTS, s)}},
      {&TypeInfoOf<A3>(), "Ang3_tpl<>", 12, {TI_M(A3, x), TI_M(A3, y), TI_M(A3, z)}},
      {&TypeInfoOf<P>(), "Plane_tpl<>", 16, {TI_M(P, n), TI_M(P, d)}},
      {&TypeInfoOf<C>(), "Color_tpl<>", 16, {TI_M(C, r), TI_M(C, g), TI_M(C, b), TI_M(C, a)}},
      {&TypeInfoOf<VF>(), "Vec3_tpl<>", 3, {TI_M(VF, x), TI_M(VF, y), TI_M(VF, z)}},
      {&TypeInfoOf<R0>(), "Vec3_tpl<>", 12, {TI_M(R0, x), TI_M(R0, y), TI_M(R0, z)}},
      {&TypeInfoOf<R1>(), "Vec3_tpl<>", 12, {TI_M(R1, x), TI_M(R1, y), TI_M(R1, z)}},
      {&TypeInfoOf<R2>(), "Vec3_tpl<>", 12, {TI_M(R2, x), TI_M(R2, y), TI_M(R2, z)}},
      {&TypeInfoOf<R3>(), "Vec3_tpl<>", 12, {TI_M(R3, x), TI_M(R3, y), TI_M(R3, z)}},
      {&TypeInfoOf<R4>(), "Vec3_tpl<>", 12, {TI_M(R4, x), TI_M(R4, y), TI_M(R4, z)}},
  };
}

#undef TI_M

// Calls fn(type, offset) for every basic value inside a value of `info` (array elements included).
// A structure without members (the time value) holds no values that its description knows of.
inline void ForEachLeaf(const CTypeInfo& info, size_t base, const std::function<void(const CTypeInfo&, size_t)>& fn) {
  // Has to come before the next test, which would take a structure without members for a basic
  // value and pass it to fn whole.
  if (dynamic_cast<const CStructInfo*>(&info) != nullptr && !info.HasSubVars()) return;
  if (!info.HasSubVars()) {
    fn(info, base);
    return;
  }
  for (const MemberInfo* m = info.NextSubVar(nullptr); m != nullptr; m = info.NextSubVar(m)) {
    // Offset counts from the start of the enclosing value, so base is added at each level. With
    // base 0, Offset 12, ArrayDim 3 and an element size of 4, the elements are visited at 12, 16
    // and 20.
    for (uint32_t e = 0; e < m->ArrayDim(); ++e) ForEachLeaf(*m->Type, base + m->Offset + e * m->Type->Size, fn);
  }
}

}  // namespace typeinfo_test
