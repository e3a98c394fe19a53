// The tail of a CompressZ stream read without unpacking it to disc: the last bytes of the stream
// at every size against what is kept, over one file and over parts, with nothing written beside
// the parts; and a damaged stream refused with its cause, as an unpack refuses it. Also a range of
// the stream read the same way: at its start, across the unpacker's blocks, at its end, and past
// its end or over a damaged part refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bulk_test_support.h"
#include "patcher/fs/compress_z.h"

using cvtest::LogRecorder;
using cvtest::TempDir;
using cvtest::WriteText;
using paktest::Pattern;

namespace {

// The files of a CompressZ stream of data written with parts of at most part bytes (0: one file).
std::vector<std::string> Pack(const TempDir& dir, const std::string& data, int64_t part) {
  cvtest::RemoveTree(dir / "s");
  cvtest::MakeDirs(dir / "s");
  WriteText(dir / "in", data);
  EXPECT_TRUE(CompressZFile((dir / "in").c_str(), (dir / "s/z").c_str(), 6, part));
  std::vector<std::string> names;
  for (const auto& [name, bytes] : bulktest::ReadHostTree(dir / "s")) names.push_back(dir / ("s/" + name));
  return names;
}

bool Tail(const std::vector<std::string>& parts, int64_t keep, std::string* tail, uint64_t* unpacked) {
  std::vector<const char*> list;
  for (const std::string& p : parts) list.push_back(p.c_str());
  return ReadCompressZTail(list.data(), static_cast<int32_t>(list.size()), keep, tail, unpacked);
}

TEST(CompressZTail, KeepsTheLastBytesOfTheStreamAndWritesNothing) {
  TempDir dir;
  // Sizes around the unpacker's 2 MiB blocks, so that a kept tail spans blocks and wraps its ring.
  const size_t sizes[] = {0, 1, 5000, 2097152, 2097153, 3 << 20};
  const int64_t keeps[] = {0, 1, 512, 4096, 2097152 + 7, 2621440, 8 << 20};
  const int64_t parts[] = {0, 300000};
  for (size_t size : sizes) {
    const std::string data = Pattern(size, static_cast<unsigned>(size % 97 + 1));
    for (int64_t part : parts) {
      const std::vector<std::string> files = Pack(dir, data, part);
      ASSERT_FALSE(files.empty());
      const bulktest::Tree before = bulktest::ReadHostTree(dir / "s");
      for (int64_t keep : keeps) {
        SCOPED_TRACE("size " + std::to_string(size) + ", parts of " + std::to_string(part) + ", keep " +
                     std::to_string(keep));
        std::string tail = "stale";
        uint64_t unpacked = 0;
        ASSERT_TRUE(Tail(files, keep, &tail, &unpacked));
        EXPECT_EQ(unpacked, size);
        const size_t from = size > static_cast<size_t>(keep) ? size - static_cast<size_t>(keep) : 0;
        EXPECT_TRUE(tail == data.substr(from)) << tail.size() << " bytes kept";
      }
      EXPECT_EQ(bulktest::ReadHostTree(dir / "s"), before) << "nothing is written beside the parts";
    }
  }
}

bool Range(const std::vector<std::string>& parts, int64_t offset, int64_t length, std::string* bytes) {
  std::vector<const char*> list;
  for (const std::string& p : parts) list.push_back(p.c_str());
  return ReadCompressZRange(list.data(), static_cast<int32_t>(list.size()), offset, length, bytes);
}

TEST(CompressZTail, ARangeOfTheStreamIsReadAsItLies) {
  TempDir dir;
  const int64_t size = (5 << 20) + 123;
  const std::string data = Pattern(static_cast<size_t>(size), 5);
  const std::vector<std::string> files = Pack(dir, data, 700000);
  ASSERT_GT(files.size(), 2u);
  const bulktest::Tree before = bulktest::ReadHostTree(dir / "s");
  struct Row {
    int64_t offset, length;
    bool read;
  };
  const Row rows[] = {{0, 1, true},
                      {0, 4096, true},
                      {2097152 - 10, 20, true},         // across the first two blocks
                      {100, (2 << 20) + 1000, true},    // longer than a block
                      {size - 700, 700, true},          // up to the end
                      {size - 1, 1, true},
                      {12345, 0, true},
                      {size - 700, 701, false},         // past the end
                      {size, 1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE("offset " + std::to_string(row.offset) + ", length " + std::to_string(row.length));
    LogRecorder log;
    std::string bytes = "stale";
    EXPECT_EQ(Range(files, row.offset, row.length, &bytes), row.read);
    if (row.read) {
      EXPECT_TRUE(bytes == data.substr(static_cast<size_t>(row.offset), static_cast<size_t>(row.length)));
    } else {
      EXPECT_TRUE(bytes.empty());
      EXPECT_TRUE(log.Contains("ends at " + std::to_string(size) + " bytes")) << log.All();
    }
  }
  EXPECT_EQ(bulktest::ReadHostTree(dir / "s"), before) << "nothing is written beside the parts";

  // A range before a damaged part is read; one that reaches it is refused with the cause.
  const std::string second = cvtest::ReadText(files[1]);
  WriteText(files[1], std::string(second.size(), '\xff'));
  std::string bytes;
  EXPECT_TRUE(Range(files, 0, 1000, &bytes));
  EXPECT_TRUE(bytes == data.substr(0, 1000));
  LogRecorder log;
  EXPECT_FALSE(Range(files, size - 10, 10, &bytes));
  EXPECT_TRUE(log.Contains("inflate:")) << log.All();
  EXPECT_TRUE(bytes.empty());
}

TEST(CompressZTail, ADamagedStreamIsRefusedWithItsCause) {
  TempDir dir;
  // Text, so that the stream is all coded blocks (random bytes would go in stored blocks, where
  // spoiled bytes are only other data).
  std::string data;
  for (int i = 0; data.size() < 400000; ++i) data += "line " + std::to_string(i * 7919 % 100003) + "\n";
  const std::vector<std::string> files = Pack(dir, data, 20000);
  ASSERT_GT(files.size(), 2u);
  const std::string second = cvtest::ReadText(files[1]);
  const std::string last = cvtest::ReadText(files.back());
  struct Case {
    const char* what;
    std::function<void()> spoil;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"a missing part", [&] { cvtest::RemoveTree(files[2]); }, "a part is missing"},
      {"a part of garbage", [&] { WriteText(files[1], std::string(second.size(), '\xff')); }, "inflate:"},
      {"the last part cut short", [&] { WriteText(files.back(), last.substr(0, last.size() - 10)); },
       "before its end mark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pack(dir, data, 20000);
    c.spoil();
    LogRecorder log;
    std::string tail = "stale";
    EXPECT_FALSE(Tail(files, 4096, &tail, nullptr));
    EXPECT_TRUE(log.Contains(c.cause)) << log.All();
    EXPECT_TRUE(log.Contains(files.front())) << "the stream is named: " << log.All();
    EXPECT_TRUE(tail.empty());
  }
}

}  // namespace
