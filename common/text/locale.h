// Process-wide locale of the common library and the code page that goes with it.
//
// One plain value, "ko" at load, changed only by CvInitStringUtil (meant to run once at start-up,
// before other threads look at it). The code-page conversions and the case-insensitive helpers
// consult it through the C runtime's LC_CTYPE locale.
#pragma once

#include "common/cvcommon_api.h"

enum Locale : int {
  LOCALE_UNKNOWN = -1,
  LOCALE_KO = 0,
  LOCALE_ZH_CN = 1,
  LOCALE_EN_US = 2,
  LOCALE_JA = 3,
  LOCALE_ZH_TW = 4,
  LOCALE_RU = 5,
  LOCALE_DE = 6,
  LOCALE_FR = 7,
  LOCALE_TH = 8,
  LOCALE_IND = 9,
  LOCALE_EN_SG = 10,
  LOCALE_COUNT = 11,
};

// Looks the code up among the locale texts ignoring case; on a match makes it the current locale
// and sets LC_CTYPE to the matching system locale (when installed). Unknown codes change nothing.
CVCOMMON_API void CvInitStringUtil(const char* code);
CVCOMMON_API Locale CvGetLocale();
// 936 zh_cn, 932 ja, 950 zh_tw, 874 th, 0 for every other locale.
CVCOMMON_API unsigned CvGetCodePageByLocale();
// Code text of a locale; anything outside 0..10 gives "ko".
CVCOMMON_API const char* CvGetLocaleString(Locale locale);
// The locale whose code text equals `code` ignoring case; LOCALE_UNKNOWN (-1) when none does.
CVCOMMON_API Locale CvGetLocaleFromString(const char* code);
