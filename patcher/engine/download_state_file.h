// The small files that let a stopped download continue: one resume file per torrent and the
// torrent engine's state, both in patch_data. Each holds a CRC-32 (little-endian, zlib's crc32
// from 0) of its payload, then the payload (a bencoded dictionary). A file is written as
// "<path>~" and moved over <path> only once complete, so a failed write never damages the old one.
// The torrent proxy (raster_downloader.h) writes and reads them; the patch application removes a
// piece's resume file with the piece, so that it never speaks for a later download of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// 0 when done, also when the temporary file cannot be opened (logged: the download goes on without
// it); 5 when the write or the final move failed (logged; the old file at path stays).
int32_t SaveResumeFile(const std::string& path, const std::vector<char>& payload);
// 0 and the payload when the file is whole; 6 when it cannot be opened (silent); 7 when it is too
// short (silent), cannot be read whole or its checksum does not match (both logged).
int32_t LoadResumeFile(const std::string& path, std::vector<char>& payload);

// The resume file of the torrent that holds a piece, given as its catalog name (the path below
// patch_data: a torrent of one file is that file, one of several files their common folder), in
// the folder patch_data.
std::string ResumeFileOfPiece(const std::string& patchData, const std::string& pieceName);
