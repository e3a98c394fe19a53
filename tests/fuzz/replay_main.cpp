// Replay program of a fuzz target, for builds without libFuzzer: feeds every file named on the
// command line, and every file of every folder named there (in name order, names beginning with
// '.' left out), to the target once. A missing folder is skipped: a target may have no saved
// reproducers yet. The target reports a fault by crashing or aborting, as it does under libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool ReadWhole(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  bytes->clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes->insert(bytes->end(), chunk, chunk + n);
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

void Collect(const std::string& path, std::vector<std::string>* files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return;
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string child = path + "/" + name;
    if (stat(child.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files->push_back(child);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The inputs are found first: a target may change the current folder when it starts.
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    char* real = realpath(argv[i], nullptr);
    Collect(real != nullptr ? real : argv[i], &files);
    free(real);
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<uint8_t> bytes;
  for (const std::string& file : files) {
    if (!ReadWhole(file, &bytes)) {
      fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    // An exact-size copy, so that the sanitizers see a read past the input's end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    if (!bytes.empty()) memcpy(exact.get(), bytes.data(), bytes.size());
    fprintf(stderr, "replay %s (%zu bytes)\n", file.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(exact.get(), bytes.size());
  }
  fprintf(stderr, "replayed %zu inputs\n", files.size());
  return 0;
}
