// The launch-token parsers and the masking of secrets in log lines.
#include "patcher/engine/launch_tokens.h"

#include <cstring>

#include "common/text/code_page.h"
#include "common/text/format.h"
#include "common/text/number_text.h"
#include "common/text/string_utils.h"

namespace {

// Unset fields point here and not to null, so Validate and Field can be called before any Parse.
const char kEmpty[] = "";

// True for a text of one or more decimal digits.
bool AllDigits(const char* s) {
  if (s == nullptr || s[0] == 0) return false;
  for (const char* p = s; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

bool IsUnderscore(const char* s) { return s != nullptr && strcmp(s, "_") == 0; }

}  // namespace

// ---- OrvelTokenParser ----

OrvelTokenParser::OrvelTokenParser() {
  memset(buffer_, 0, sizeof(buffer_));
  for (const char*& f : fields_) f = kEmpty;
}

OrvelTokenParser::~OrvelTokenParser() { explicit_bzero(buffer_, sizeof(buffer_)); }

void OrvelTokenParser::SetText(const char* text) {
  // The fields point into buffer_, so they are reset together with it; pointers obtained from
  // Field earlier now read the new contents.
  explicit_bzero(buffer_, sizeof(buffer_));
  for (const char*& f : fields_) f = kEmpty;
  CvCopySafeUtf(buffer_, sizeof(buffer_), text != nullptr ? text : "");
}

// Splits the buffer in place, so it works once for each SetText: a second call finds no blank,
// clears the fields and returns false.
bool OrvelTokenParser::Parse() {
  for (const char*& f : fields_) f = kEmpty;
  char* blank = strchr(buffer_, ' ');
  if (blank == nullptr) return false;
  *blank = 0;
  const char* tail = blank + 1;
  if (strlen(tail) != static_cast<size_t>(kTailLength)) return false;
  // At most 8 pieces, so that a head of more than 7 fields is seen as such.
  char* pieces[kHeadFields + 1];
  int n = CvTokenizeString(buffer_, static_cast<int>(blank - buffer_) + 1, "|", pieces, kHeadFields + 1);
  // Both too few and too many fields fail here, while the fields are still empty. A failure in
  // Validate below leaves them filled.
  if (n != kHeadFields) return false;
  for (int i = 0; i < kHeadFields; ++i) fields_[i] = pieces[i];
  fields_[kHeadFields] = tail;
  return Validate();
}

// Fields 0 to 2 must be digits, and field 4 digits or "_". Fields 3 and 5 go together: both "_" or
// both digits, so "_" beside "0" is refused.
bool OrvelTokenParser::Validate() const {
  const char* const* f = fields_;
  if (!AllDigits(f[0]) || !AllDigits(f[1]) || !AllDigits(f[2])) return false;
  if (!IsUnderscore(f[4]) && !AllDigits(f[4])) return false;
  const bool both_blank = IsUnderscore(f[3]) && IsUnderscore(f[5]);
  if (!both_blank) {
    if (!AllDigits(f[3]) || !AllDigits(f[5])) return false;
    int64_t v = CvAtoI64(f[5], nullptr, 10);
    // As a number, field 5 may be only one of these two values, so "0" and "00" both pass and "1"
    // fails.
    if (v != 0 && v != 69863) return false;
  }
  const char* tail = f[kHeadFields];
  if (!AllDigits(tail) || strlen(tail) < 4) return false;
  // The fourth digit of the tail must be 0 or 1: "00010000" passes and "00020000" does not.
  return tail[3] == '0' || tail[3] == '1';
}

const char* OrvelTokenParser::Field(int i) const {
  // The upper bound itself is allowed, because index 7 is the tail.
  if (i < 0 || i > kHeadFields) return kEmpty;
  return fields_[i];
}

int64_t OrvelTokenParser::TimeField() const { return CvAtoI64(fields_[2], nullptr, 10); }

// ---- ThailandParser ----

ThailandParser::ThailandParser() { memset(token_, 0, sizeof(token_)); }
ThailandParser::~ThailandParser() { explicit_bzero(token_, sizeof(token_)); }
// The base class ignores a region; CorvaneNFTParser overrides this to store it.
void ThailandParser::SetRegion(const char16_t*) {}
int ThailandParser::Reserved() { return 0; }

void ThailandParser::SetToken(const char* text) {
  explicit_bzero(token_, sizeof(token_));
  CvCopySafeUtf(token_, sizeof(token_), text != nullptr ? text : "");
}

// ---- CorvaneNFTParser ----

CorvaneNFTParser::CorvaneNFTParser() { memset(region_, 0, sizeof(region_)); }

void CorvaneNFTParser::SetRegion(const char16_t* text) {
  char utf8[64];
  // A null or unconvertible text clears the region, whereas the UTF-16 SetLocale below keeps the
  // old locale in that case.
  if (text == nullptr || CvUtf16To8(utf8, sizeof(utf8), text, -1) == 0) utf8[0] = 0;
  SetRegion(utf8);
}

void CorvaneNFTParser::SetRegion(const char* text) {
  CvCopySafeUtfN(region_, sizeof(region_), text != nullptr ? text : "", kRegionSize - 1);
}

void CorvaneNFTParser::SetLocale(const char16_t* text) {
  char utf8[8];
  if (text == nullptr || CvUtf16To8(utf8, sizeof(utf8), text, -1) == 0) return;
  SetLocale(utf8);
}

void CorvaneNFTParser::SetLocale(const char* text) {
  // Seven bytes and the terminator are enough for the accepted names, the longest being "zh_tw"
  // and "en_sg".
  char code[8];
  CvCopySafeUtf(code, sizeof(code), text != nullptr ? text : "");
  Locale l = CvGetLocaleFromString(code);
  if (l == LOCALE_UNKNOWN) return;
  switch (l) {
    case LOCALE_KO:
    case LOCALE_ZH_TW:
    case LOCALE_TH:
    case LOCALE_IND:
    case LOCALE_EN_SG:
      locale_ = l;
      break;
    default:
      locale_ = LOCALE_EN_SG;
  }
}

void MaskSecret(const char* secret, char* out, int size) {
  if (out == nullptr || size <= 0) return;
  const char* s = secret != nullptr ? secret : "";
  // Four UTF-8 characters take at most 16 bytes, so the head always fits.
  char head[32];
  CvCopySafeUtfN(head, sizeof(head), s, 4);
  // The count stops at 1048576 bytes, which bounds the scan and keeps the length within an int.
  const int length = static_cast<int>(strnlen(s, 1 << 20));
  if (length == 0) {
    CvFormatString(out, size, "(0)");
  } else {
    CvFormatString(out, size, "%s...(%d)", head, length);
  }
}
