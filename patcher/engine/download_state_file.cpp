/*
 * Saves and loads byte payloads guarded by a checksum. Saving checksums the payload, writes the
 * temporary file and closes it, and only then moves it into place. Loading takes the payload
 * length from the file size, reads both parts and recomputes the checksum before reporting
 * success. No state is kept between calls, and nothing here locks, so two saves to one path would
 * share a temporary file.
 */
#include "patcher/engine/download_state_file.h"

#include <algorithm>

#include <zlib.h>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/system/handle.h"

namespace {

uint32_t Crc(const std::vector<char>& bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t at = 0;
  while (at < bytes.size()) {  // zlib takes 32-bit lengths
    uInt n = static_cast<uInt>(std::min<size_t>(bytes.size() - at, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + at), n);
    at += n;
  }
  return static_cast<uint32_t>(crc);
}

// Writes everything; the number of bytes written.
size_t WriteAll(HANDLE file, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    unsigned n = CvWriteFile(file, data + done, static_cast<unsigned>(std::min<size_t>(size - done, 1u << 30)));
    // Zero ends the loop too, since retrying without progress could spin forever; the caller
    // detects the short count.
    if (n == 0 || n == 0xFFFFFFFFu) break;
    done += n;
  }
  return done;
}

size_t ReadAll(HANDLE file, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    unsigned n = CvReadFile(file, data + done, static_cast<unsigned>(std::min<size_t>(size - done, 1u << 30)));
    if (n == 0 || n == 0xFFFFFFFFu) break;
    done += n;
  }
  return done;
}

}  // namespace

int32_t SaveResumeFile(const std::string& path, const std::vector<char>& payload) {
  std::string temporary = path + "~";
  // The open below passes no truncate flag, so removing a leftover first keeps its old tail from
  // following a shorter payload.
  CvRemoveFile(temporary.c_str());
  HANDLE file = CvOpenFile(temporary.c_str(), CV_OPEN_WRITE | CV_OPEN_CREATE, 0644);
  if (file == INVALID_HANDLE_VALUE) {
    K7Log(K7LOG_ALWAYS, "ERROR: SaveFile on open %d, %s", static_cast<int>(CvGetLastError()), temporary.c_str());
    return 0;
  }
  uint32_t crc = Crc(payload);
  // Shifting fixes the byte order on any host: 0x12345678 is stored as 78 56 34 12.
  unsigned char head[4] = {static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
                           static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 24)};
  size_t written = WriteAll(file, reinterpret_cast<const char*>(head), 4);
  if (written == 4) written += WriteAll(file, payload.data(), payload.size());
  bool closed = CvCloseFile(file);
  // The close result counts as well, and it must precede the move.
  if (written != 4 + payload.size() || !closed) {
    K7Log(K7LOG_ALWAYS, "failed to save file: %s", temporary.c_str());
    return 5;
  }
  if (!CvMoveFile(temporary.c_str(), path.c_str())) {
    // The old file (if any) is still whole; the next save tries again.
    K7Log(K7LOG_ALWAYS, "failed to move file: %s (%d)", temporary.c_str(), static_cast<int>(CvGetLastError()));
    return 5;
  }
  return 0;
}

int32_t LoadResumeFile(const std::string& path, std::vector<char>& payload) {
  HANDLE file = CvOpenFile(path.c_str(), CV_OPEN_READ, 0);
  if (file == INVALID_HANDLE_VALUE) return 6;
  int64_t size = CvGetFileSize(file);
  if (size < 0) {
    CvCloseFile(file);
    return 6;
  }
  // Four bytes hold only the checksum, so a saved empty payload is refused here, with the caller's
  // vector untouched.
  if (size <= 4) {
    CvCloseFile(file);
    return 7;
  }
  payload.resize(static_cast<size_t>(size - 4));
  unsigned char head[4] = {};
  size_t read = ReadAll(file, reinterpret_cast<char*>(head), 4);
  if (read == 4) read += ReadAll(file, payload.data(), payload.size());
  CvCloseFile(file);
  // The top byte is widened before its shift because 0x80 or more would overflow a signed int.
  uint32_t stored = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
  if (read != static_cast<size_t>(size) || Crc(payload) != stored) {
    K7Log(K7LOG_ALWAYS, "failed to load file: %s", path.c_str());
    payload.clear();
    return 7;
  }
  return 0;
}

// With "patch_data", both "a/b" and "a" give "patch_data/a.resume"; without a slash, find returns
// npos and substr keeps the whole name.
std::string ResumeFileOfPiece(const std::string& patchData, const std::string& pieceName) {
  // The engine names a torrent of several files by their folder and one of a single file by the
  // file itself: the first part of the piece's path either way.
  return patchData + "/" + pieceName.substr(0, pieceName.find('/')) + ".resume";
}
