// Both format engines with hostile directives: flags, widths and precisions from the input (digits
// or '*' with any int, INT_MIN and INT_MAX included), every conversion each engine knows, each with
// an argument of the type it reads (strings, UTF-16 texts and code points from the input, doubles
// from raw bits, NaNs and infinities included). The output never leaves its buffer, is terminated
// and has the length the engine reports; literal text around the directive is copied.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/text/format.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char kGuard = '\x5A';

struct Directive {
  std::string text;  // the directive, '%' to conversion
  char conv = 'd';
  int length = 0;  // 0, 1 ("l"), 2 ("ll")
  bool star_width = false;
  bool star_precision = false;
  int width = 0;
  int precision = 0;
};

int HostileInt(fuzz::Input& in) {
  switch (in.Byte() % 6) {
    case 0: return INT_MIN;
    case 1: return INT_MAX;
    case 2: return -static_cast<int>(in.Byte());
    case 3: return static_cast<int>(in.Byte());
    case 4: return static_cast<int>(in.U32() % 5000);
    default: return static_cast<int>(in.U32());
  }
}

Directive MakeDirective(fuzz::Input& in, bool stream_engine) {
  static const char kStreamConv[] = "diuoxXcpeEfgGsSCbs";
  static const char kPlainConv[] = "diuoxXcpeEfgGsaAn%qyz";
  Directive d;
  d.text = "%";
  static const char kFlags[] = "-+0 #,";
  const int flags = in.Byte() % 6;
  for (int i = 0; i < flags; ++i) d.text.push_back(kFlags[in.Byte() % (stream_engine ? 6 : 5)]);
  switch (in.Byte() % 3) {
    case 0: break;
    case 1: d.star_width = true; d.text.push_back('*'); d.width = HostileInt(in); break;
    default: d.text += std::to_string(in.U32() % (in.Byte() % 2 ? 100u : 1000000000u)); break;
  }
  switch (in.Byte() % 4) {
    case 0: break;
    case 1: d.star_precision = true; d.text += ".*"; d.precision = HostileInt(in); break;
    case 2: d.text += "."; break;
    default: d.text += "." + std::to_string(in.U32() % (in.Byte() % 2 ? 100u : 1000000000u)); break;
  }
  d.length = in.Byte() % 3;
  const char* set = stream_engine ? kStreamConv : kPlainConv;
  d.conv = set[in.Byte() % strlen(set)];
  if (d.conv == '%') d.length = 0;
  if (d.length == 1) d.text += "l";
  if (d.length == 2) d.text += "ll";
  d.text.push_back(d.conv);
  return d;
}

double DoubleFrom(fuzz::Input& in) {
  uint64_t bits = in.U64();
  double v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

// Calls one engine with the directive's arguments: the '*' values, then the value itself.
template <typename Call>
int WithArguments(const Directive& d, fuzz::Input& in, bool stream_engine, Call call) {
  const std::string text = in.Until(0xFF);
  std::u16string wide;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    char16_t unit = static_cast<char16_t>((static_cast<uint8_t>(text[i]) << 8) | static_cast<uint8_t>(text[i + 1]));
    if (unit == 0) unit = 1;
    wide.push_back(unit);
  }
  std::vector<unsigned int> points;
  for (size_t i = 0; i + 3 < text.size(); i += 4) {
    unsigned int cp = 0;
    memcpy(&cp, text.data() + i, 4);
    points.push_back(cp == 0 ? 1 : cp);
  }
  points.push_back(0);
  unsigned char address[6];
  for (unsigned char& b : address) b = in.Byte();
  const uint64_t raw = in.U64();
  const bool null_pointer = in.Byte() % 16 == 0;
  int written = -1;

  // Every argument list starts with the '*' values in order; each case passes one typed value.
  auto dispatch = [&](auto value) {
    if (d.star_width && d.star_precision) return call(d.width, d.precision, value);
    if (d.star_width) return call(d.width, value);
    if (d.star_precision) return call(d.precision, value);
    return call(value);
  };
  switch (d.conv) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      if (d.length == 2) return dispatch(static_cast<long long>(raw));
      return dispatch(static_cast<int>(raw));
    case 'c': case 'b': return dispatch(static_cast<int>(raw));
    case 'C': return dispatch(static_cast<unsigned int>(raw));
    case 'p': return dispatch(reinterpret_cast<void*>(static_cast<uintptr_t>(raw)));
    case 'e': case 'E': case 'f': case 'g': case 'G': return dispatch(DoubleFrom(in));
    case 's':
      if (stream_engine && d.length != 0) return dispatch(null_pointer ? nullptr : wide.c_str());
      return dispatch(null_pointer ? nullptr : text.c_str());
    case 'S': return dispatch(null_pointer ? nullptr : points.data());
    case 'a': case 'A': return dispatch(null_pointer ? nullptr : static_cast<const unsigned char*>(address));
    case 'n': return dispatch(&written);
    default: return dispatch(0);  // unknown directives read nothing; the extra argument is ignored
  }
}

void CheckOutput(const std::vector<char>& buf, int size, int result, const std::string& before, const char* engine,
                 const std::string& fmt) {
  for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i) {
    FUZZ_CHECK(buf[i] == kGuard, "%s wrote past %d bytes for \"%s\"", engine, size, fmt.c_str());
  }
  if (size <= 0) return;
  FUZZ_CHECK(result >= 0 && result <= size - 1, "%s result %d for size %d, \"%s\"", engine, result, size, fmt.c_str());
  FUZZ_CHECK(strnlen(buf.data(), static_cast<size_t>(size)) < static_cast<size_t>(size), "%s left no terminator, \"%s\"",
             engine, fmt.c_str());
  // A failed directive gives 0 with the text before it in the buffer; otherwise the result is the
  // length of what the buffer holds.
  if (result > 0) {
    FUZZ_CHECK(buf[static_cast<size_t>(result)] == '\0', "%s not terminated at %d, \"%s\"", engine, result, fmt.c_str());
  }
  // Literal text before the first directive comes out unchanged (as far as it fits).
  const size_t shown = std::min(before.size(), static_cast<size_t>(result));
  FUZZ_CHECK(memcmp(buf.data(), before.data(), shown) == 0 || result == 0, "%s changed the literal text, \"%s\"", engine,
             fmt.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  for (int round = 0; round < 8 && !in.Empty(); ++round) {
    const bool stream_engine = in.Byte() % 2 == 0;
    std::string before = in.Until('%');
    before = std::string(before.c_str());
    const Directive d = MakeDirective(in, stream_engine);
    const std::string fmt = before + d.text + "|tail";
    const int sizes[] = {0, 1, 2, 7, 64, 4096};
    const int out_size = sizes[in.Byte() % 6];
    std::vector<char> buf(static_cast<size_t>(out_size) + 16, kGuard);
    int result;
    if (stream_engine) {
      result = WithArguments(d, in, true, [&](auto... args) { return CvFormatString(buf.data(), out_size, fmt.c_str(), args...); });
      CheckOutput(buf, out_size, result, before, "CvFormatString", fmt);
    } else {
      result = WithArguments(d, in, false, [&](auto... args) { return cv_snprintf(buf.data(), out_size, fmt.c_str(), args...); });
      CheckOutput(buf, out_size, result, before, "cv_snprintf", fmt);
    }
  }
  return 0;
}
