// A pak archive known only by its last bytes: the record table and header block that close it.
//
// The space count of the patch application (patcher/engine/apply_space.cpp) plans on the tables of archives that
// are still packed in a CompressZ stream (a full patch, a compressed piece), read from the
// stream's tail without writing anything. PakImageTailBytes says how much of the tail an archive's
// table takes; OpenPakImage gives a read-only Pack over that tail, held in memory only (never on a
// volume: the count runs when the disk may be full), on which records are looked up, listed,
// added and removed in memory as on the archive itself. Its data region reads as zeros.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "patcher/fs/pack.h"

// The bytes of the table and header block of an archive whose last 512 bytes (its header block)
// are headerBlock; -1 when they hold no archive header or no archive key is set.
int64_t PakImageTailBytes(const std::string& headerBlock);

// A Pack, open read-only with its table read, over an archive of fileSize bytes that ends with
// tail (at least its table and header block); null (logged) when that is no archive.
std::unique_ptr<Pack> OpenPakImage(const std::string& tail, int64_t fileSize);
