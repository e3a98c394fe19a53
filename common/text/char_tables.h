// Internal to the common library: the byte tables behind the character classes, the case mapping
// and the digit values, shared by the string helpers and the number parsers.
#pragma once

namespace cvtext {

struct CharTables {
  unsigned char cls[256];    // 1 digit, 2 lower-case letter, 3 upper-case letter, 0 other
  unsigned char digit[256];  // 0..15 for hex digits of either case, 255 other
  unsigned char lower[256];
  unsigned char upper[256];

  constexpr CharTables() : cls(), digit(), lower(), upper() {
    for (int i = 0; i < 256; ++i) {
      cls[i] = 0;
      digit[i] = 255;
      lower[i] = static_cast<unsigned char>(i);
      upper[i] = static_cast<unsigned char>(i);
    }
    for (int c = '0'; c <= '9'; ++c) {
      cls[c] = 1;
      digit[c] = static_cast<unsigned char>(c - '0');
    }
    for (int c = 'a'; c <= 'z'; ++c) {
      cls[c] = 2;
      upper[c] = static_cast<unsigned char>(c - 'a' + 'A');
    }
    for (int c = 'A'; c <= 'Z'; ++c) {
      cls[c] = 3;
      lower[c] = static_cast<unsigned char>(c - 'A' + 'a');
    }
    for (int c = 0; c < 6; ++c) {
      digit['a' + c] = static_cast<unsigned char>(10 + c);
      digit['A' + c] = static_cast<unsigned char>(10 + c);
    }
  }
};

inline constexpr CharTables kTables{};

inline unsigned char Lower(char c) { return kTables.lower[static_cast<unsigned char>(c)]; }
inline unsigned char Upper(char c) { return kTables.upper[static_cast<unsigned char>(c)]; }
inline unsigned char Class(char c) { return kTables.cls[static_cast<unsigned char>(c)]; }
inline unsigned char Digit(char c) { return kTables.digit[static_cast<unsigned char>(c)]; }
inline bool IsBlank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

}  // namespace cvtext
