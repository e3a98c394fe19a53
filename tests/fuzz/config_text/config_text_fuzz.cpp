// The configuration reader on arbitrary text. Whatever it accepts must survive the writer: the
// saved text reads back to the same document (values, shape, comments, meta node), and saving that
// again gives the same bytes. Whatever it refuses must leave a tree that can still be saved.
#include <cstdint>
#include <string>
#include <vector>

#include "common/config/data.h"
#include "fuzz/fuzz_support.h"
#include "support/data_compare.h"

namespace {

std::string Saved(const Data& root) {
  std::vector<char> buf(4096);
  while (!root.SaveToBuffer(buf.data(), static_cast<int>(buf.size()))) {
    FUZZ_CHECK(buf.size() < (size_t{1} << 30), "saved text keeps growing");
    buf.resize(buf.size() * 4);
  }
  return std::string(buf.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  Data root("root");
  const bool accepted = root.Load(reinterpret_cast<const char*>(data), static_cast<int>(size));
  const std::string once = Saved(root);
  if (!accepted) return 0;
  Data back("root");
  FUZZ_CHECK(back.Load(once.data(), static_cast<int>(once.size())), "saved text refused:\n%s", once.c_str());
  std::string why;
  FUZZ_CHECK(cvtest::SameDocument(root, back, &why), "%s\nsaved text:\n%s", why.c_str(), once.c_str());
  const std::string twice = Saved(back);
  FUZZ_CHECK(twice == once, "second save differs:\n%s\n----\n%s", once.c_str(), twice.c_str());
  return 0;
}
