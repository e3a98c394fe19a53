// Stdio file stream: an OutputStream over a C stdio file that the stream owns, made by the library
// for the configuration writer (Data::Save). Close() closes the file and frees the stream.
#pragma once

#include "common/cvcommon_api.h"
#include "common/stream/output_stream.h"

// Opens `path` (UTF-8) with the fopen mode given; null when the file cannot be opened.
CVCOMMON_API OutputStream* CvOpenFileOutputStream(const char* path, const char* mode);

// Flushes, closes and frees a stream made by CvOpenFileOutputStream, like Close(), and tells whether
// every byte written through it reached the file: false after any short write, failed flush or
// failed close (a full disk shows up at any of the three), so that a writer never reports a cut
// file as saved. Null gives false; any other kind of stream is closed as well and gives false, as
// there is no file behind it to vouch for.
CVCOMMON_API bool CvCloseFileOutputStream(OutputStream* stream);
