// Test helper: torrents made in the test with the real torrent library. Files are written below a
// content folder (the folder a seeding session or a content server serves) and described by a
// torrent file with web seeds and trackers, as the patch service hands them out.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>

#include "support/test_files.h"

namespace cvtest {

// Bytes that differ from offset to offset and from seed to seed.
inline std::string PatternBytes(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

struct TorrentFile {
  std::string path;  // below the torrent's name for a multi-file torrent; empty: single file
  std::string data;
};

// Writes the files under root/name (a file when files holds one entry with an empty path, else a
// folder) and the torrent file at torrentPath. Returns the torrent's bytes.
inline std::string MakeTorrent(const std::string& root, const std::string& name, const std::vector<TorrentFile>& files,
                               int pieceSize, const std::vector<std::string>& webSeeds,
                               const std::vector<std::string>& trackers, const std::string& torrentPath) {
  libtorrent::file_storage fs;
  for (const TorrentFile& f : files) {
    std::string rel = f.path.empty() ? name : name + "/" + f.path;
    std::string full = root + "/" + rel;
    MakeDirs(full.substr(0, full.rfind('/')));
    WriteText(full, f.data);
    fs.add_file(rel, static_cast<std::int64_t>(f.data.size()));
  }
  libtorrent::create_torrent ct(fs, pieceSize, libtorrent::create_torrent::v1_only);
  for (const std::string& seed : webSeeds) ct.add_url_seed(seed);
  for (const std::string& tracker : trackers) ct.add_tracker(tracker);
  libtorrent::set_piece_hashes(ct, root);
  std::vector<char> bytes;
  libtorrent::bencode(std::back_inserter(bytes), ct.generate());
  std::string out(bytes.begin(), bytes.end());
  if (!torrentPath.empty()) WriteText(torrentPath, out);
  return out;
}

}  // namespace cvtest
