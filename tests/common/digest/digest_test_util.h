// Helpers of the digest tests: reproducible random inputs and random splits of an input into pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace digest_test {

inline std::vector<unsigned char> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<unsigned char> bytes(n);
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  return bytes;
}

// Splits n bytes into pieces of random sizes; pieces of 0 bytes are included on purpose, and some
// splits use large pieces so that whole blocks pass straight through.
inline std::vector<size_t> RandomPieces(std::mt19937& rng, size_t n) {
  std::vector<size_t> pieces;
  int style = static_cast<int>(rng() % 3);
  while (n > 0) {
    size_t limit = style == 0 ? 8 : style == 1 ? 130 : 5000;
    size_t piece = rng() % (limit + 1);
    if (piece > n) piece = n;
    pieces.push_back(piece);
    n -= piece;
  }
  if (rng() % 2) pieces.push_back(0);
  return pieces;
}

// Hands `data` to `update(const unsigned char* piece, size_t size)` split as RandomPieces splits it.
template <typename Update>
void FeedInPieces(std::mt19937& rng, const std::vector<unsigned char>& data, Update update) {
  size_t offset = 0;
  for (size_t piece : RandomPieces(rng, data.size())) {
    update(data.data() + offset, piece);
    offset += piece;
  }
}

// Lengths around every block boundary up to a few blocks, then a spread of larger ones.
inline std::vector<size_t> InterestingLengths(std::mt19937& rng) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 20000);
  lengths.push_back(1 << 16);
  lengths.push_back((1 << 16) + 55);
  return lengths;
}

}  // namespace digest_test
