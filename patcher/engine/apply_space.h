// The disk space of the patch application, counted from the pak tables before a byte is written.
//
// The count walks the apply as it uses the disk, from the free space before it, and answers the
// peak: the full patch (a CompressZ one unpacked beside its chunks, then renamed over game_pak,
// whose room comes back; its chunks go); each delta piece in order (a CompressZ one unpacked beside
// its chunks; its delete list, read from the stream up to its record for a compressed piece; each
// of its records placed in the master by the pak engine's own placement, the master grown to its
// write-back end before the first data byte, with a journal of the master's old tail beside it
// until the write-back; then the unpacked pak and the piece's files go); last the client files,
// each written beside its old file before it replaces it. The placement runs on a scratch,
// read-only Pack of the master whose records change in memory only; the table of an archive still
// packed in a CompressZ stream is read from the stream's tail by inflating it without writing
// anything. A master that does not open because a write into it cleared its header (a piece that
// failed, or a kill) is counted from the table its journal kept, as the start puts it back before
// it redoes the write. Files count in whole pages.
//
// The patch applier checks the count before the apply, before each piece and before the
// extraction, and after a piece or the extraction failed; the crash recovery asks it before it
// finishes an interrupted piece; the disc install asks it before it unpacks its strips and before
// it extracts the client files. Paths are relative to the working folder (the install root), as
// the applier's are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One piece to apply: its chunk files in chunk order, and whether it is a full patch (installed as
// the master) or a delta (applied to it).
struct ApplyPieceFiles {
  std::vector<std::string> chunks;
  bool full = false;
};

// The free bytes (whole pages) that applying pieces in the given order to game_pak as it is on
// disc now takes at its peak beyond what the disk holds now; with extract, the extraction of the
// client files after the last piece counts too. The walk ends at a piece that can not be read or
// placed, and at a delta while no master opens: the application fails there too.
int64_t SpaceNeededToApply(const std::vector<ApplyPieceFiles>& pieces, bool extract);
// The free bytes (whole pages) that unpacking a stream of that many unpacked bytes into output
// takes beyond what the disk holds now; output may hold what an unpack cut short left there.
int64_t SpaceNeededToUnpack(uint64_t unpacked, const std::string& output);
