// CvAtoF64 against glibc strtod on the numbers a configuration holds (short decimals, integers,
// exponents near both ends, long mantissas). Prints ns per text for both and the ratio; the two
// must give the same values. No target: the figure shows what the correctly rounded parser costs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/text/number_text.h"

namespace {

volatile double g_sink;

template <typename F>
double NsPerText(F&& f, int rounds, size_t texts) {
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) f();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / (static_cast<double>(rounds) * texts);
}

}  // namespace

int main() {
  std::vector<std::string> texts = {"2.0", "20", "-1", "0.3", "10", "1.5", "0.75", "6881", "3.14159265358979",
                                    "1e308", "12.2250738585072014e-308", "-0.000125", "100000000", "4.9e-324",
                                    "1" + std::string(40, '0') + "e-40", "0." + std::string(30, '3')};
  for (const std::string& t : texts) {
    if (CvAtoF64(t.c_str(), nullptr) != strtod(t.c_str(), nullptr)) {
      printf("values differ for %s\n", t.c_str());
      return 1;
    }
  }
  const int rounds = 200000;
  double best_cv = 1e30, best_c = 1e30;
  for (int round = 0; round < 5; ++round) {
    const double c = NsPerText([&] { for (const std::string& t : texts) g_sink = strtod(t.c_str(), nullptr); }, rounds, texts.size());
    const double cv = NsPerText([&] { for (const std::string& t : texts) g_sink = CvAtoF64(t.c_str(), nullptr); }, rounds, texts.size());
    if (c < best_c) best_c = c;
    if (cv < best_cv) best_cv = cv;
  }
  printf("number texts (%zu configuration numbers, %d rounds, best of 5)\n", texts.size(), rounds);
  printf("  strtod    %8.1f ns per text\n", best_c);
  printf("  CvAtoF64  %8.1f ns per text\n", best_cv);
  printf("  ratio CvAtoF64/strtod = %.2f\n", best_cv / best_c);
  return 0;
}
