// Reading configuration texts: a generated 20 MB text read into a Data tree, against the same
// generator's first 2 MB (the time should grow linearly: at most 11x) and against a plain memchr scan
// for the line ends of the same 20 MB (the floor of any line-based reader).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/config/data.h"

namespace {

using Clock = std::chrono::steady_clock;

// Blocks in the shapes patch.g and manifest.g use: comments, nested keys, lists, quoted values with
// escapes, "\" values and meta lines.
std::string Generate(size_t bytes) {
  std::string text = "#? generated 1\n\n";
  char block[2048];
  for (int i = 0; text.size() < bytes; ++i) {
    int n = snprintf(block, sizeof(block),
                     "# section %d\n"
                     "section_%d\n"
                     "    name \"server number %d\"\n"
                     "    port %d # default port\n"
                     "    bandwidth\n"
                     "        share_ratio     2.0\n"
                     "        max_conn        %d\n"
                     "        max_upload_rate -1\n"
                     "    strips (disc1.z, disc2.z, disc3.z) size %d\n"
                     "    path \"C:\\\\Games\\\\Corvane\\\\data %d\\\\\"\n"
                     "    flags on off, limit 10\n"
                     "    description \\\n"
                     "        first line of the description of section %d\n"
                     "            an indented second line\n"
                     "\n",
                     i, i, i, 8000 + i % 1000, i % 97, i * 7, i, i);
    text.append(block, static_cast<size_t>(n));
  }
  text.resize(bytes);
  // End on a whole line.
  size_t last = text.rfind('\n');
  text.resize(last + 1);
  // Cut a block in two only between blocks: drop a trailing partial "\" value.
  size_t cut = text.rfind("\n\n");
  text.resize(cut + 2);
  return text;
}

// Seconds for one Load into a fresh root (the tree is destroyed outside the timing); -1 on failure.
double SecondsToLoad(const std::string& text, int* nodes) {
  Data* root = new Data("root");
  auto t0 = Clock::now();
  bool ok = root->Load(text.data(), static_cast<int>(text.size()));
  auto t1 = Clock::now();
  if (nodes != nullptr) {
    int count = 0;
    for (Data* n = root->FirstChild(); n != nullptr;) {
      ++count;
      if (n->FirstChild() != nullptr) {
        n = n->FirstChild();
        continue;
      }
      while (n != nullptr && n->Next() == nullptr) n = n->Parent() == root ? nullptr : n->Parent();
      if (n != nullptr) n = n->Next();
    }
    *nodes = count;
  }
  delete root;
  return ok ? std::chrono::duration<double>(t1 - t0).count() : -1.0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double SecondsToScanLines(const std::string& text, int repeats, size_t* lines) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = Clock::now();
    size_t count = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) break;
      ++count;
      p = nl + 1;
    }
    auto t1 = Clock::now();
    *lines = count;
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const size_t kSmall = 2u << 20;
  const size_t kLarge = 20u << 20;
  const std::string small = Generate(kSmall);
  const std::string large = Generate(kLarge);
  const double mb_small = static_cast<double>(small.size()) / (1 << 20);
  const double mb_large = static_cast<double>(large.size()) / (1 << 20);

  // The two sizes take turns, so that both see the same load of the machine; the median of the
  // runs is compared (the first run of each, which also faults the allocator's pages in, is dropped).
  const int kRuns = 9;
  int nodes = 0;
  std::vector<double> small_times, large_times;
  for (int r = 0; r <= kRuns; ++r) {
    double ts = SecondsToLoad(small, nullptr);
    double tl = SecondsToLoad(large, r == 0 ? &nodes : nullptr);
    if (ts < 0 || tl < 0) {
      fprintf(stderr, "config_read: the generated text did not load\n");
      return 1;
    }
    if (r == 0) continue;
    small_times.push_back(ts);
    large_times.push_back(tl);
  }
  const double t_small = Median(small_times);
  const double t_large = Median(large_times);
  size_t lines = 0;
  const double t_scan = SecondsToScanLines(large, 20, &lines);

  printf("config_read: Data::Load of generated configuration text (median of %d runs)\n", kRuns);
  printf("  %6.2f MB: %8.2f ms  %7.1f MB/s\n", mb_small, t_small * 1e3, mb_small / t_small);
  printf("  %6.2f MB: %8.2f ms  %7.1f MB/s  (%d nodes, %zu lines)\n", mb_large, t_large * 1e3,
         mb_large / t_large, nodes, lines);
  printf("  memchr line scan of the %.2f MB: %.3f ms  %.1f MB/s\n", mb_large, t_scan * 1e3, mb_large / t_scan);
  printf("  ratio 20 MB / 2 MB time: %.2fx (size ratio %.2fx; target <= 11x)\n", t_large / t_small,
         mb_large / mb_small);
  printf("  ratio 20 MB read / memchr scan: %.1fx\n", t_large / t_scan);
  return 0;
}
