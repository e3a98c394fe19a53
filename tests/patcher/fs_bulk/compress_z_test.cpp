// CompressZ files: round trips through the writer and the part reader, streams made by zlib
// itself, refusals that must leave no output, disc strips with a missing disc or lengths past any
// file size, the header size query, and the deflate library's memory counted by the module.
#include "patcher/fs/compress_z.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/module_allocator.h"
#include "bulk_test_support.h"
#include "patcher/fs/deflate_memory.h"

using namespace bulktest;
using cvtest::Exists;
using cvtest::LogRecorder;
using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;
using paktest::Pattern;

namespace {

std::string Header(uint64_t size) {
  std::string h(reinterpret_cast<const char*>(kCompressZTag), 16);
  for (int i = 0; i < 8; ++i) h.push_back(static_cast<char>(size >> (8 * i)));
  return h;
}

// A raw deflate stream made by zlib, with a full flush point every flushEvery bytes (0: none).
std::string ZlibStream(const std::string& data, int level, size_t flushEvery) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  std::vector<unsigned char> buffer(65536);
  size_t at = 0;
  for (;;) {
    size_t take = flushEvery == 0 ? data.size() - at : std::min(flushEvery, data.size() - at);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    zs.avail_in = static_cast<uInt>(take);
    at += take;
    int flush = at == data.size() ? Z_FINISH : Z_FULL_FLUSH;
    int rc;
    do {
      zs.next_out = buffer.data();
      zs.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&zs, flush);
      out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - zs.avail_out);
    } while (zs.avail_out == 0);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  return out;
}

std::vector<std::string> PartNames(const std::string& base, size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%02zu", i);
    names.push_back(base + suffix);
  }
  return names;
}

bool UnpackParts(const std::vector<std::string>& parts, const std::string& output) {
  std::vector<const char*> list;
  for (const std::string& p : parts) list.push_back(p.c_str());
  list.push_back(nullptr);
  return DecompressZParts(list.data(), static_cast<int32_t>(parts.size()), output.c_str());
}

// Every part file written for base: base00, base01, ... while they exist.
std::vector<std::string> ExistingParts(const std::string& base) {
  std::vector<std::string> parts;
  for (size_t i = 0;; ++i) {
    std::string name = PartNames(base, i + 1).back();
    if (!Exists(name)) break;
    parts.push_back(name);
  }
  return parts;
}

TEST(CompressZ, RoundTripsAtEverySizeWithAndWithoutParts) {
  TempDir dir;
  struct Case {
    size_t size;
    int64_t maxPart;
    int level;
  };
  const Case cases[] = {{0, 0, 6},         {0, 10, 6},       {1, 0, 1},          {1, 10, 9},
                        {5000, 10, 0},     {5000, 0, 9},     {2097151, 0, 1},    {2097152, 300000, 6},
                        {2097153, 0, 0},   {4194400, 1048576, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, parts of " + std::to_string(c.maxPart));
    std::string data = Pattern(c.size, static_cast<unsigned>(c.size));
    if (c.size > 100) std::memset(data.data(), 'a', c.size / 3);  // some of it compressible
    WriteText(dir / "in.bin", data);
    std::string base = dir / ("z" + std::to_string(c.size) + "_" + std::to_string(c.maxPart) + "_");
    ASSERT_TRUE(CompressZFile((dir / "in.bin").c_str(), base.c_str(), c.level, c.maxPart));
    std::vector<std::string> parts = c.maxPart > 0 ? ExistingParts(base) : std::vector<std::string>{base};
    ASSERT_FALSE(parts.empty());
    int64_t streamBytes = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      int64_t size = static_cast<int64_t>(ReadText(parts[i]).size());
      if (c.maxPart > 0 && i + 1 < parts.size()) {
        EXPECT_EQ(size, c.maxPart);
      }
      streamBytes += size;
    }
    if (c.maxPart == 10) {
      EXPECT_GT(parts.size(), 2u);  // the header spans parts
    }
    // Only a first part that holds the whole header tells the size.
    EXPECT_EQ(GetCompressZUnpackedSize(parts[0].c_str()), c.maxPart == 10 ? 0u : c.size);
    std::string out = dir / "out.bin";
    ASSERT_TRUE(UnpackParts(parts, out));
    EXPECT_TRUE(ReadText(out) == data);
    EXPECT_GT(streamBytes, 24);
  }
}

TEST(CompressZ, WriterCutsTheStreamIntoNumberedParts) {
  TempDir dir;
  std::string base = dir / "base";
  {
    CompressZWriter writer(base.c_str(), 10);
    ASSERT_TRUE(writer.Write(std::string(7, 'a').data(), 7));
    ASSERT_TRUE(writer.Write(std::string(18, 'b').data(), 18));
    ASSERT_TRUE(writer.Finish());
  }
  EXPECT_EQ(ReadText(base + "00"), "aaaaaaabbb");
  EXPECT_EQ(ReadText(base + "01"), "bbbbbbbbbb");
  EXPECT_EQ(ReadText(base + "02"), "bbbbb");
  EXPECT_FALSE(Exists(base + "03"));
  EXPECT_FALSE(CompressZFile((dir / "missing").c_str(), base.c_str(), 6, 0));
  WriteText(dir / "in", "x");
  EXPECT_FALSE(CompressZFile((dir / "in").c_str(), (dir / "l").c_str(), 10, 0));
  EXPECT_FALSE(Exists(dir / "l"));
}

TEST(CompressZ, StreamsMadeByZlibUnpack) {
  TempDir dir;
  std::string data = Pattern(3000000, 5);
  std::memset(data.data() + 1000000, 0, 500000);
  for (int level : {0, 1, 9}) {
    for (size_t flushEvery : {size_t{0}, size_t{65537}, size_t{1048576}}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", flush every " + std::to_string(flushEvery));
      WriteText(dir / "one", Header(data.size()) + ZlibStream(data, level, flushEvery));
      ASSERT_TRUE(UnpackParts({dir / "one"}, dir / "out"));
      EXPECT_TRUE(ReadText(dir / "out") == data);
    }
  }
}

// Damaged inputs: each fails, says why, and leaves no output file.
TEST(CompressZ, RefusalsLogTheirCauseAndLeaveNoOutput) {
  TempDir dir;
  std::string data = Pattern(100000, 6);
  std::string stream = ZlibStream(data, 6, 0);
  std::string good = Header(data.size()) + stream;
  std::string wrongTag = good;
  wrongTag[3] ^= 1;
  struct Case {
    const char* what;
    std::vector<std::string> parts;  // contents; "<missing>" names a part that is not there
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"wrong tag", {wrongTag}, "wrong format tag"},
      {"truncated", {good.substr(0, good.size() - 1)}, "before its end mark"},
      {"truncated header", {good.substr(0, 20)}, "shorter than the header"},
      {"trailing byte", {good + "x"}, "after the end of the stream"},
      {"size + 1", {Header(data.size() + 1) + stream}, "bytes, not"},
      {"size - 1", {Header(data.size() - 1) + stream}, "more data than the unpacked size"},
      {"garbage", {Header(data.size()) + std::string(1000, '\xff')}, "inflate:"},
      {"missing part", {good.substr(0, 5000), "<missing>", good.substr(5000)}, "a part is missing"},
      {"empty part", {good.substr(0, 5000), "", good.substr(5000)}, "a part is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      std::string name = dir / (std::string("p") + std::to_string(i));
      cvtest::RemoveTree(name);
      if (c.parts[i] != "<missing>") WriteText(name, c.parts[i]);
      names.push_back(name);
    }
    LogRecorder log;
    std::string out = dir / "out";
    WriteText(out, "stale");
    EXPECT_FALSE(UnpackParts(names, out));
    EXPECT_TRUE(log.Contains(c.cause)) << log.All();
    if (std::string(c.what) != "missing part" && std::string(c.what) != "empty part") {
      EXPECT_FALSE(Exists(out)) << "a failed unpack leaves no output";
    }
  }
}

TEST(CompressZ, UnpackedSizeOfShortAndUntaggedFiles) {
  TempDir dir;
  std::string full = Header(0x0102030405060708ull);
  WriteText(dir / "f24", full);
  WriteText(dir / "f23", full.substr(0, 23));
  WriteText(dir / "f10", full.substr(0, 10));
  std::string untagged = full;
  untagged[0] = 'x';
  WriteText(dir / "untagged", untagged);
  EXPECT_EQ(GetCompressZUnpackedSize((dir / "f24").c_str()), 0x0102030405060708ull);
  EXPECT_EQ(GetCompressZUnpackedSize((dir / "f23").c_str()), 0u);
  EXPECT_EQ(GetCompressZUnpackedSize((dir / "f10").c_str()), 0u);
  EXPECT_EQ(GetCompressZUnpackedSize((dir / "untagged").c_str()), 0u);
  EXPECT_EQ(GetCompressZUnpackedSize((dir / "none").c_str()), 0u);
}

// Strips over two discs; the second disc's strip appears only when the callback is asked.
struct MediaAsk {
  std::string folder;
  int32_t disc;
  int32_t lastDisc;
};
std::vector<MediaAsk> g_asks;
std::string g_moveFrom, g_moveTo;
int32_t g_answer = 1;

int32_t InsertDisc(const char* folder, int32_t disc, int32_t lastDisc) {
  g_asks.push_back({folder, disc, lastDisc});
  if (!g_moveFrom.empty()) {
    std::rename(g_moveFrom.c_str(), g_moveTo.c_str());
    g_moveFrom.clear();
  }
  return g_answer;
}

StripRecord Strip(const std::string& path, uint64_t length, int32_t disc) {
  StripRecord s{};
  std::snprintf(s.path, sizeof s.path, "%s", path.c_str());
  s.length = length;
  s.disc = disc;
  return s;
}

TEST(CompressZStrips, AStripBroughtByTheCallbackGivesIdenticalOutput) {
  TempDir dir;
  cvtest::MakeDirs(dir / "disc1");
  cvtest::MakeDirs(dir / "disc2");
  std::string data = Pattern(5000000, 8);
  std::string whole = Header(data.size()) + ZlibStream(data, 1, 0);
  const size_t cut = 3000000;  // the first strip ends inside the second input block
  WriteText(dir / "disc1/game_c00", whole.substr(0, cut) + "tail bytes beyond the strip");
  WriteText(dir / "elsewhere", whole.substr(cut));
  std::vector<StripRecord> strips = {Strip(dir / "disc1/game_c00", cut, 1),
                                     Strip(dir / "disc2/game_c01", whole.size() - cut, 2)};
  ASSERT_TRUE(CreateDuskmereFileSystem());
  g_asks.clear();
  g_answer = 1;
  g_moveFrom = dir / "elsewhere";
  g_moveTo = dir / "disc2/game_c01";
  ASSERT_TRUE(DecompressZStrips(&strips, (dir / "out").c_str(), &InsertDisc));
  EXPECT_TRUE(ReadText(dir / "out") == data);
  ASSERT_EQ(g_asks.size(), 1u);
  EXPECT_EQ(g_asks[0].folder, dir / "disc2");
  EXPECT_EQ(g_asks[0].disc, 2);
  EXPECT_EQ(g_asks[0].lastDisc, 2);
  ProgressCounter* progress = GetDuskmereFileSystem()->GetProgressCounter();
  EXPECT_EQ(progress->total.load(), whole.size() + 209715200u);
  EXPECT_EQ(progress->done.load(), whole.size());

  // Without the disc: no callback, a callback that gives up, one that never brings it.
  std::rename((dir / "disc2/game_c01").c_str(), (dir / "elsewhere").c_str());
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    g_asks.clear();
    g_answer = way == 1 ? kIdCancel : 1;
    LogRecorder log;
    EXPECT_FALSE(DecompressZStrips(&strips, (dir / "out").c_str(), way == 0 ? nullptr : &InsertDisc));
    EXPECT_TRUE(log.Contains("can't find file: " + dir / "disc2/game_c01" + "!")) << log.All();
    EXPECT_FALSE(Exists(dir / "out"));
    EXPECT_EQ(g_asks.size(), way == 0 ? 0u : way == 1 ? 1u : static_cast<size_t>(kMaxMediaAsks));
  }

  // A strip whose recorded length passes its file's end.
  std::rename((dir / "elsewhere").c_str(), (dir / "disc2/game_c01").c_str());
  strips[1].length += 1;
  LogRecorder log;
  EXPECT_FALSE(DecompressZStrips(&strips, (dir / "out").c_str(), nullptr));
  EXPECT_TRUE(log.Contains("strip shorter than its length")) << log.All();
  EXPECT_FALSE(Exists(dir / "out"));
  DestroyDuskmereFileSystem();
}


// Recorded lengths a manifest may hold (each a positive 64-bit value) whose sum passes the largest
// signed 64-bit size: refused before anything is read or created, and said so.
TEST(CompressZStrips, LengthsThatDoNotAddUpToAFileSizeAreRefused) {
  TempDir dir;
  std::string data = Pattern(1000, 3);
  std::string whole = Header(data.size()) + ZlibStream(data, 6, 0);
  WriteText(dir / "s_c00", whole);
  WriteText(dir / "s_c01", whole);
  const uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  struct Case {
    const char* what;
    std::vector<uint64_t> lengths;
    int32_t oversized;  // the strip whose length carries the sum over
  };
  const Case cases[] = {
      {"two largest", {kMax, kMax}, 1},
      {"largest and one", {kMax, 1}, 1},
      {"half and half and two", {kMax / 2 + 1, kMax / 2 + 1}, 1},
      {"three that wrap to a small positive sum", {kMax, kMax, 3}, 1},
      {"one length beyond the signed range", {kMax + 1}, 0},
      {"a real strip, then one past the rest", {whole.size(), kMax - whole.size() + 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<StripRecord> strips;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      strips.push_back(Strip(dir / (i % 2 == 0 ? "s_c00" : "s_c01"), c.lengths[i], 0));
    }
    CompressZPReader reader(strips);
    EXPECT_EQ(reader.OversizedStrip(), c.oversized);
    EXPECT_EQ(reader.TotalSize(), 0);
    LogRecorder log;
    std::string out = dir / "out";
    EXPECT_FALSE(DecompressZStrips(&strips, out.c_str(), nullptr));
    EXPECT_TRUE(log.Contains("recorded lengths add up past the largest file size at strip " +
                             std::to_string(c.oversized)))
        << log.All();
    EXPECT_FALSE(Exists(out));
  }
  // The largest sum that still fits is taken as it stands (the strip is then simply too short).
  std::vector<StripRecord> fits = {Strip(dir / "s_c00", kMax - 1, 0), Strip(dir / "s_c01", 1, 0)};
  CompressZPReader reader(fits);
  EXPECT_EQ(reader.OversizedStrip(), -1);
  EXPECT_EQ(reader.TotalSize(), INT64_MAX);
}

ModuleMemoryInfo ModuleMemory() {
  ModuleMemoryInfo info{};
  CryModuleGetMemoryInfo(&info);
  return info;
}

// Packing and unpacking take the deflate library's work memory from the module allocator, so the
// module statistics see it, and give all of it back.
TEST(CompressZ, DeflateWorkMemoryIsCountedByTheModule) {
  TempDir dir;
  std::string data = Pattern(3000000, 9);
  WriteText(dir / "in", data);
  const std::string base = dir / "packed";

  ModuleMemoryInfo before = ModuleMemory();
  ASSERT_TRUE(CompressZFile((dir / "in").c_str(), base.c_str(), 9, 0));
  ModuleMemoryInfo packed = ModuleMemory();
  // deflate's state, window, hash chains and pending buffer: well over 256 KiB at level 9.
  EXPECT_GE(packed.allocationCount - before.allocationCount, 4);
  EXPECT_GE(packed.bytesAllocated - before.bytesAllocated, 256 * 1024);
  EXPECT_EQ(packed.freeCount - before.freeCount, packed.allocationCount - before.allocationCount);
  EXPECT_EQ(packed.bytesFreed - before.bytesFreed, packed.bytesAllocated - before.bytesAllocated);

  ASSERT_TRUE(UnpackParts({base}, dir / "out"));
  ModuleMemoryInfo unpacked = ModuleMemory();
  // inflate's state and its 32 KiB window.
  EXPECT_GE(unpacked.allocationCount - packed.allocationCount, 2);
  EXPECT_GE(unpacked.bytesAllocated - packed.bytesAllocated, 32 * 1024);
  EXPECT_EQ(unpacked.freeCount - packed.freeCount, unpacked.allocationCount - packed.allocationCount);
  EXPECT_EQ(unpacked.bytesFreed - packed.bytesFreed, unpacked.bytesAllocated - packed.bytesAllocated);
  EXPECT_TRUE(ReadText(dir / "out") == data);
}

// The three hooks as the deflate library calls them: allocate items x size, reallocate keeping the
// bytes (one free and one allocation counted), release.
TEST(CompressZ, DeflateHooksGoThroughTheModuleAllocator) {
  ModuleMemoryInfo start = ModuleMemory();
  auto* block = static_cast<unsigned char*>(DeflateAllocate(nullptr, 100, 3));
  ASSERT_NE(block, nullptr);
  ModuleMemoryInfo allocated = ModuleMemory();
  EXPECT_EQ(allocated.allocationCount - start.allocationCount, 1);
  EXPECT_GE(allocated.bytesRequested - start.bytesRequested, 300);
  EXPECT_LE(allocated.bytesRequested - start.bytesRequested, 315);
  for (int i = 0; i < 300; ++i) block[i] = static_cast<unsigned char>(i);

  auto* grown = static_cast<unsigned char*>(DeflateReallocate(nullptr, block, 500, 4));
  ASSERT_NE(grown, nullptr);
  ModuleMemoryInfo reallocated = ModuleMemory();
  EXPECT_EQ(reallocated.allocationCount - allocated.allocationCount, 1);
  EXPECT_EQ(reallocated.freeCount - allocated.freeCount, 1);
  EXPECT_EQ(reallocated.bytesRequested - allocated.bytesRequested, 2000);  // no slack on a resize
  for (int i = 0; i < 300; ++i) ASSERT_EQ(grown[i], static_cast<unsigned char>(i)) << i;
  EXPECT_GE(ModuleGetSize(grown), 2000u);

  size_t size = ModuleGetSize(grown);
  DeflateRelease(nullptr, grown);
  ModuleMemoryInfo released = ModuleMemory();
  EXPECT_EQ(released.freeCount - reallocated.freeCount, 1);
  EXPECT_EQ(released.bytesFreed - reallocated.bytesFreed, static_cast<int64_t>(size));

  // A null block reallocates as a fresh allocation; a null release counts nothing.
  void* fresh = DeflateReallocate(nullptr, nullptr, 8, 8);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(ModuleMemory().allocationCount - released.allocationCount, 1);
  DeflateRelease(nullptr, fresh);
  ModuleMemoryInfo settled = ModuleMemory();
  DeflateRelease(nullptr, nullptr);
  EXPECT_EQ(ModuleMemory().freeCount, settled.freeCount);
}

}  // namespace
