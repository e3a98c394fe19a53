// Whirlpool digest (ISO/IEC 10118-3, final 2003 version) as a value object.
//
// CWhirlpoolHash is exactly the 64-byte digest, no other state, and copies by value. It is part of
// the library's offer for engine code that names assets by content; the patch run does not use it.
#pragma once

#include "common/cvcommon_api.h"
#include "common/digest/serialize.h"

template <class T>
class CryStringT;

class CVCOMMON_API CWhirlpoolHash {
 public:
  // The digest of the empty message.
  CWhirlpoolHash();
  CWhirlpoolHash(const unsigned char* data, unsigned len);
  // The digest of the string's bytes (its length, no terminator).
  explicit CWhirlpoolHash(const CryStringT<char>& text);
  CWhirlpoolHash(const CWhirlpoolHash& other) = default;
  CWhirlpoolHash& operator=(const CWhirlpoolHash& other) = default;

  bool operator==(const CWhirlpoolHash& other) const;
  bool operator!=(const CWhirlpoolHash& other) const { return !(*this == other); }

  // The 64 digest bytes inside the object.
  const unsigned char* operator()() const { return m_digest; }

  // 128 upper-case hex digits.
  CryStringT<char> GetHumanReadable() const;
  // Same text into a caller buffer of at least 129 bytes (terminated).
  void FormatHex(char out[129]) const;

  // Hands the 64 bytes to the serializer as byte values named "wp00" to "wp63".
  void SerializeWith(CSerializeWrapper<ISerialize> serializer);

  // Recomputes the ten standard test vectors; true when every digest text matches.
  static bool Test();

 private:
  unsigned char m_digest[64];
};
static_assert(sizeof(CWhirlpoolHash) == 64, "CWhirlpoolHash is exactly the digest");
