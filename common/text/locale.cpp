#include "common/text/locale.h"

#include <clocale>
#include <strings.h>

namespace {

const char* const kCodes[LOCALE_COUNT] = {"ko", "zh_cn", "en_us", "ja", "zh_tw", "ru",
                                          "de", "fr",    "th",    "ind", "en_sg"};

// System locale names standing in for the C runtime's locale names of Windows ("korean",
// "chinese-simplified", ..., "chinese-simplified" also for zh_tw, "hindi" for ind, "english" for
// en_sg).
const char* const kSystemLocales[LOCALE_COUNT] = {
    "ko_KR.UTF-8", "zh_CN.UTF-8", "en_US.UTF-8", "ja_JP.UTF-8", "zh_CN.UTF-8", "ru_RU.UTF-8",
    "de_DE.UTF-8", "fr_FR.UTF-8", "th_TH.UTF-8", "hi_IN.UTF-8", "en_US.UTF-8"};

Locale g_locale = LOCALE_KO;

}  // namespace

void CvInitStringUtil(const char* code) {
  const Locale l = CvGetLocaleFromString(code);
  if (l == LOCALE_UNKNOWN) return;
  g_locale = l;
  // A system without that locale keeps its current LC_CTYPE.
  setlocale(LC_CTYPE, kSystemLocales[l]);
}

Locale CvGetLocale() { return g_locale; }

unsigned CvGetCodePageByLocale() {
  switch (g_locale) {
    case LOCALE_ZH_CN: return 936;
    case LOCALE_JA: return 932;
    case LOCALE_ZH_TW: return 950;
    case LOCALE_TH: return 874;
    default: return 0;
  }
}

const char* CvGetLocaleString(Locale locale) {
  const int i = static_cast<int>(locale);
  return (i >= 0 && i < LOCALE_COUNT) ? kCodes[i] : kCodes[0];
}

Locale CvGetLocaleFromString(const char* code) {
  if (!code) return LOCALE_UNKNOWN;
  for (int i = 0; i < LOCALE_COUNT; ++i)
    if (strcasecmp(code, kCodes[i]) == 0) return static_cast<Locale>(i);
  return LOCALE_UNKNOWN;
}
