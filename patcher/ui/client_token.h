// The token at the head of the game client's command line: 12 bytes written as 16 characters.
// The patcher writes it fresh for every start (client_start.cpp); the game client, and the sample
// client that stands in for it in tests, read it back.
//
//   byte 0       scramble key (random, 1..255)
//   bytes 1..4   authentication server IPv4 address, network order
//   bytes 5..6   authentication server port, little-endian (its low two bytes)
//   byte 7       authentication-service byte
//   bytes 8..10  random (1..255)
//   byte 11      check: 0xA5 XOR the sum of bytes 0..10 (mod 256), before scrambling
//
// Bytes 1..11 are then XORed with key + i (mod 256, i the byte's index), so every byte of the
// written token changes with the key.
//
// The 16 characters are the crypt-alphabet group encoder's (encode_base64 of
// common/digest/crypt_alphabet.h): bytes 0..2, 3..5, 6..8 and 9..11 in that order, each group as the
// 24-bit value b0 + 256*b1 + 65536*b2, least significant six bits first. The game client decodes
// the token that way, so this is a fixed external form: the standard base64 alphabet and bit order
// would hand it other bytes, and a '+' that it cannot read.
#pragma once

#include <cstdint>

struct ClientTokenFields {
  uint8_t ip[4] = {};
  uint16_t port = 0;
  uint8_t service = 0;
};

inline constexpr int kClientTokenBytes = 12;
inline constexpr int kClientTokenChars = 16;

// Writes the 16 characters and a terminator into out (17 bytes); random holds the four random
// bytes (key first), each 1..255.
void EncodeClientToken(const ClientTokenFields& fields, const uint8_t random[4], char out[kClientTokenChars + 1]);
// False when the text is not a token of this form (length, crypt alphabet, key, check byte).
bool DecodeClientToken(const char* text, ClientTokenFields* fields);
// Four random bytes in 1..255 from the system's generator.
void ClientTokenRandom(uint8_t random[4]);
