// Message boxes without a screen: the stand-in used by the common library (CryMessageBox, the
// security log) and by headless runs and tests. Every box is logged at level Always with its
// caption and text and answered at once from the scripted answer setting; nothing ever blocks.
//
// The answer setting is a comma-separated list of answers taken one per box, in order:
// ok, cancel, abort, retry, ignore, yes, no (or their numbers 1..7). It comes from
// CvSetMessageBoxAnswers or, when that was never called, from the environment variable
// CV_MESSAGEBOX_ANSWERS. When the list is used up (or empty) a box gets its default button: the
// first button of its type (ok, abort, yes, retry), or the one the type's default-button bits name.
#pragma once

#include "common/cvcommon_api.h"

// Box types and answers (the Windows values).
#define MB_OK 0x0u
#define MB_OKCANCEL 0x1u
#define MB_ABORTRETRYIGNORE 0x2u
#define MB_YESNOCANCEL 0x3u
#define MB_YESNO 0x4u
#define MB_RETRYCANCEL 0x5u
#define MB_ICONERROR 0x10u
#define MB_ICONQUESTION 0x20u
#define MB_ICONWARNING 0x30u
#define MB_ICONINFORMATION 0x40u
#define MB_DEFBUTTON2 0x100u
#define MB_DEFBUTTON3 0x200u
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

CVCOMMON_API int CvPlatformMessageBox(const char* text, const char* caption, unsigned type);
// Replaces the scripted answers (null clears them; the environment is then no longer read).
CVCOMMON_API void CvSetMessageBoxAnswers(const char* answers);
// A presenter shows a box on a real screen and returns the answer (0: it could not). When one is
// set and no scripted answers were given at all, boxes go to it; the box is logged either way.
typedef int (*CvMessageBoxPresenter)(const char* text, const char* caption, unsigned type);
CVCOMMON_API void CvSetMessageBoxPresenter(CvMessageBoxPresenter presenter);
// How many boxes were shown since load.
CVCOMMON_API int CvMessageBoxCount();
