// Reads the revision stamp of a program file: the first 8 bytes (a little-endian int64) of a named
// section. The game client is a PE file (32- or 64-bit form); the patcher and the programs built
// here are ELF64 files that carry their stamp in a section of the same name. The patch run reads
// the client's stamp with it, and the self-update the stamp of a downloaded patcher.
//
// The file is read through its own bounds: a section table or a name table that does not lie
// inside the file, a section with fewer than 8 bytes in the file, or a raw-data offset past the end
// is a malformed file, never a partial stamp or a read outside the file.
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"

enum CvSectionResult {
  CV_SECTION_READ = 0,        // the stamp was read
  CV_SECTION_CANNOT_OPEN = 1, // the file cannot be opened or read
  CV_SECTION_MISSING = 2,     // a well-formed file without the section
  CV_SECTION_MALFORMED = 3,   // not a PE32/PE32+/ELF64 file, a broken table, or too few section bytes
};

// The stamp of section name (exact name; PE section names have at most 8 characters) in path.
// *stamp is 0 unless the result is CV_SECTION_READ.
CVCOMMON_API int CvReadSectionStamp(const char* path, const char* name, int64_t* stamp);
