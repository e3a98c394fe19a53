// Layout-only forms of the engine's math and auxiliary types, and the accessors of their
// descriptions. Only the layout matters here: the structures carry no operations.
#pragma once

#include <cstdint>

#include "patcher/typeinfo/custom_type_info.h"
#include "patcher/typeinfo/type_info.h"

// Gives plain aggregates whose member order fixes the offset of each component, and declares one
// description accessor per concrete type. A caller picks a description through the static type of
// the pointer it passes to TypeInfo, by overload resolution. Composite types nest the simpler
// templates, so a change to Vec3_tpl or Quat_tpl moves the members behind them in the types built
// on these. Reordering or adding a member changes the layout.
template <class F>
struct Vec2_tpl {
  F x, y;
};
template <class F>
struct Vec3_tpl {
  F x, y, z;
};
template <class F>
struct Vec4_tpl {
  F x, y, z, w;
};
template <class F>
struct Matrix33_tpl {
  F m00, m01, m02, m10, m11, m12, m20, m21, m22;
};
template <class F>
struct Matrix34_tpl {
  F m00, m01, m02, m03, m10, m11, m12, m13, m20, m21, m22, m23;
};
template <class F>
struct Matrix44_tpl {
  F m00, m01, m02, m03, m10, m11, m12, m13, m20, m21, m22, m23, m30, m31, m32, m33;
};
// The vector part comes before w: with float elements v fills bytes 0 to 11 and w starts at byte
// 12.
template <class F>
struct Quat_tpl {
  Vec3_tpl<F> v;
  F w;
};
template <class F>
struct QuatT_tpl {
  Quat_tpl<F> q;
  Vec3_tpl<F> t;
};
// With float elements q takes 16 bytes and t 12, so s lies at byte 28 and the whole is 32 bytes.
template <class F>
struct QuatTS_tpl {
  Quat_tpl<F> q;
  Vec3_tpl<F> t;
  F s;
};
template <class F>
struct Ang3_tpl {
  F x, y, z;
};
template <class F>
struct Plane_tpl {
  Vec3_tpl<F> n;
  F d;
};
template <class F>
struct Color_tpl {
  F r, g, b, a;
};
struct RectF {
  float x, y, w, h;
};
struct AABB {
  Vec3_tpl<float> min, max;
};
struct CryHalf2 {
  uint16_t x, y;
};
struct CryHalf4 {
  uint16_t x, y, z, w;
};
struct CTimeValue {
  int64_t m_lValue;
};
enum EGeomType { GeomType_None, GeomType_BoundingBox, GeomType_Physics, GeomType_Render };
enum EGeomForm { GeomForm_Vertices, GeomForm_Edges, GeomForm_Surface, GeomForm_Volume };

const CTypeInfo& TypeInfo(const CTimeValue*);
const CTypeInfo& TypeInfo(const CryHalf2*);
const CTypeInfo& TypeInfo(const CryHalf4*);
const CTypeInfo& TypeInfo(const RectF*);
const CTypeInfo& TypeInfo(const AABB*);
const CTypeInfo& TypeInfo(const EGeomType*);
const CTypeInfo& TypeInfo(const EGeomForm*);
const CTypeInfo& TypeInfo(const Vec2_tpl<float>*);
const CTypeInfo& TypeInfo(const Vec2_tpl<int>*);
const CTypeInfo& TypeInfo(const Vec3_tpl<float>*);
const CTypeInfo& TypeInfo(const Vec3_tpl<double>*);
const CTypeInfo& TypeInfo(const Vec4_tpl<float>*);
const CTypeInfo& TypeInfo(const Matrix33_tpl<float>*);
const CTypeInfo& TypeInfo(const Matrix34_tpl<float>*);
const CTypeInfo& TypeInfo(const Matrix44_tpl<float>*);
const CTypeInfo& TypeInfo(const Quat_tpl<float>*);
const CTypeInfo& TypeInfo(const QuatT_tpl<float>*);
const CTypeInfo& TypeInfo(const QuatTS_tpl<float>*);
const CTypeInfo& TypeInfo(const Ang3_tpl<float>*);
const CTypeInfo& TypeInfo(const Plane_tpl<float>*);
const CTypeInfo& TypeInfo(const Color_tpl<float>*);
// The element type is part of the template instance, so vectors with different TRangedType bounds
// are unrelated types and need overloads of their own.
const CTypeInfo& TypeInfo(const Vec3_tpl<UnitFixedByte>*);
const CTypeInfo& TypeInfo(const Vec3_tpl<TRangedType<float, 0>>*);
const CTypeInfo& TypeInfo(const Vec3_tpl<TRangedType<float, 0, 1>>*);
const CTypeInfo& TypeInfo(const Vec3_tpl<TRangedType<float, -180, 180>>*);
const CTypeInfo& TypeInfo(const Vec3_tpl<TRangedType<float, 0, 180>>*);
const CTypeInfo& TypeInfo(const Vec3_tpl<TRangedType<float, 0, 360>>*);
