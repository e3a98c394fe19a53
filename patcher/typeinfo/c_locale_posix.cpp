// Number reading in the C locale, whatever LC_NUMERIC the process has set.
#include <locale.h>
#include <stdlib.h>

#include "patcher/typeinfo/basic_type_info.h"

namespace typeinfo_text {

namespace {
locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}
}  // namespace

float CLocaleStrtof(const char* text, char** end) { return strtof_l(text, end, CLocale()); }
double CLocaleStrtod(const char* text, char** end) { return strtod_l(text, end, CLocale()); }

}  // namespace typeinfo_text
