// The common library's Rijndael (AES) block cipher: 128-bit blocks, 128/192/256-bit keys, the
// modes ECB, CBC and 1-bit CFB, whole-block operations (lengths in bits) and padded operations
// (lengths in bytes, PKCS#7-style padding). Exported for callers of the library; the pak archive
// has its own AES code.
//
// ECB and CBC carry no MAC: a receiver that tells a padding error (-7) apart from other failures
// to whoever sent the cipher text gives away the plain text block by block. Authenticate cipher
// text before padDecrypt where it crosses a trust boundary.
//
// Every operation works in place (output == input). A CBC or CFB1 call always starts again from
// the IV given to init. One object is not safe for concurrent use.
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"

class CVCOMMON_API Rijndael {
 public:
  enum State { Valid = 0, Invalid = 1 };
  enum Mode { ECB = 0, CBC = 1, CFB1 = 2 };
  enum Direction { Encrypt = 0, Decrypt = 1 };
  enum KeyLength { Key16Bytes = 0, Key24Bytes = 1, Key32Bytes = 2 };

  static constexpr int RIJNDAEL_SUCCESS = 0;
  static constexpr int RIJNDAEL_UNSUPPORTED_MODE = -1;
  static constexpr int RIJNDAEL_UNSUPPORTED_DIRECTION = -2;
  static constexpr int RIJNDAEL_UNSUPPORTED_KEY_LENGTH = -3;
  static constexpr int RIJNDAEL_BAD_KEY = -4;
  static constexpr int RIJNDAEL_NOT_INITIALIZED = -5;
  static constexpr int RIJNDAEL_BAD_DIRECTION = -6;
  static constexpr int RIJNDAEL_CORRUPTED_DATA = -7;

  static constexpr int kMaxRounds = 14;
  static constexpr int kMaxKeyColumns = 8;

  Rijndael();

  // 0, or -1 mode, -2 direction, -3 key length, -4 null key. A null iv means zeros.
  int init(Mode mode, Direction dir, const uint8_t* key, KeyLength keyLength, uint8_t* iv = nullptr);

  // Whole 16-byte blocks; returns the bits processed (128 x (inputBits / 128)), 0 for a null input
  // or inputBits <= 0, or an error code.
  int blockEncrypt(const uint8_t* input, int inputBits, uint8_t* output);
  int blockDecrypt(const uint8_t* input, int inputBits, uint8_t* output);

  // ECB and CBC only. padEncrypt writes 16 x (inputBytes / 16 + 1) bytes and returns that count
  // (0 when it would not fit an int); padDecrypt returns the plain-text length and writes no more
  // than that, nothing of the last block when its padding is bad (-7).
  int padEncrypt(const uint8_t* input, int inputBytes, uint8_t* output);
  int padDecrypt(const uint8_t* input, int inputBytes, uint8_t* output);

  // The key expansion, its conversion for the equivalent inverse cipher and the one-block cipher.
  void keySched(const uint8_t key[kMaxKeyColumns * 4]);
  void keyEncToDec();
  void encrypt(const uint8_t a[16], uint8_t b[16]);
  void decrypt(const uint8_t a[16], uint8_t b[16]);

 private:
  int state_;
  Mode mode_;
  Direction direction_;
  uint8_t initVector_[16];
  uint32_t rounds_;
  // Round keys, 16 bytes each in the cipher's byte order; after keyEncToDec rounds 1..rounds-1
  // carry InvMixColumns, and decrypt walks them from the last round down.
  uint8_t expandedKey_[kMaxRounds + 1][4][4];
};
