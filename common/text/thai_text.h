// Thai text helpers: display cells and typing-order correction.
//
// A display cell is a base character with the vowels and tone marks stacked on it. The functions
// take code-point text and work on its TIS-620 form through libthai; characters that TIS-620 does
// not have (é, €, 漢, emoji, ...) count as cells of their own and come back unchanged from a
// correction. Texts of 2048 or more units are refused: 0 from the counting functions, false from
// the correction. Nothing in the patch run calls these.
#pragma once

#include <string>

#include "common/cvcommon_api.h"

// Number of display cells.
CVCOMMON_API int CvThaiGetStrLen(std::basic_string<unsigned int>& text);
// Characters of the cell that ends at `pos`; 0 when pos lies outside 0..length.
CVCOMMON_API int CvThaiGetPrevCellSize(std::basic_string<unsigned int>& text, int pos);
// Characters of the cell that starts at `pos`; 0 when pos lies outside 0..length.
CVCOMMON_API int CvThaiGetNextCellSize(std::basic_string<unsigned int>& text, int pos);
// Re-types the text through the WTT 2.0 input-sequence check. When that changes what the text
// collates as, the text is replaced by the corrected one and the result is true; otherwise the
// text stays as it was and the result is false.
CVCOMMON_API bool CvThaiCorrection(std::basic_string<unsigned int>& text);
