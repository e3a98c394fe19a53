// Memory, terminating text and stdio file streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "common/stream/file_stream.h"
#include "common/stream/memory_stream.h"
#include "common/stream/text_stream.h"
#include "common/text/format.h"
#include "support/test_files.h"

TEST(MemoryOutputStream, CutsSilently) {
  char buf[3];
  MemoryOutputStream out(buf, sizeof buf);
  EXPECT_EQ(out.GetType(), OutputStream::TYPE_MEMORY);
  // The buffer has no room for a terminator and none is written: the first three characters stay
  // and the rest is dropped without an error.
  out.WriteString("abcd");
  EXPECT_EQ(out.Tell(), 3);
  EXPECT_EQ(memcmp(buf, "abc", 3), 0);
  out.WriteChar('x');
  EXPECT_EQ(out.Tell(), 3);
  EXPECT_EQ(out.Write("zz", 2), 0);
}

TEST(MemoryOutputStream, WideUnitsLittleEndianAndWhole) {
  unsigned char buf[9];
  memset(buf, 0xEE, sizeof buf);
  // Only 7 of the 9 bytes are given to the stream. Two and four bytes fill six of them, and the
  // one left over cannot hold half a unit, so it keeps its 0xEE.
  MemoryOutputStream out(buf, 7);
  out.WriteChar(static_cast<char16_t>(0x1234));
  out.WriteChar(0xA1B2C3D4u);
  EXPECT_EQ(out.Tell(), 6);
  out.WriteChar(static_cast<char16_t>(0x5678));  // one byte left: nothing
  EXPECT_EQ(out.Tell(), 6);
  const unsigned char want[] = {0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 0xEE};
  EXPECT_EQ(memcmp(buf, want, 7), 0);

  unsigned char w[7];
  MemoryOutputStream ws(w, sizeof w);
  ws.WriteString(u"abcd");  // three whole units fit
  EXPECT_EQ(ws.Tell(), 6);
  unsigned char q[10];
  MemoryOutputStream qs(q, sizeof q);
  const unsigned int cps[] = {1, 2, 3, 0};
  qs.WriteString(cps);
  // Three units would need 12 bytes, so two of them fit into 10 and the last two bytes stay
  // unused. Byte 4 is the low byte of the second unit.
  EXPECT_EQ(qs.Tell(), 8);
  EXPECT_EQ(q[4], 2);
}

TEST(MemoryOutputStream, SeekStaysInside) {
  char buf[10];
  MemoryOutputStream out(buf, sizeof buf);
  out.Write("0123456789", 10);
  // A target has to lie from 0 up to, but not including, the size. The position is now 10, which
  // writing can reach and seeking cannot.
  EXPECT_FALSE(out.Seek(STREAM_SEEK_SET, 0));  // the end itself cannot be reached
  EXPECT_TRUE(out.Seek(STREAM_SEEK_END, -10));
  EXPECT_EQ(out.Tell(), 0);
  EXPECT_FALSE(out.Seek(STREAM_SEEK_CUR, -1));
  EXPECT_TRUE(out.Seek(STREAM_SEEK_CUR, 9));
  EXPECT_EQ(out.Cursor(), reinterpret_cast<unsigned char*>(buf) + 9);
  // Only the low 32 bits of the offset count.
  EXPECT_TRUE(out.Seek(STREAM_SEEK_CUR, (int64_t{1} << 32) - 1));
  // The low half of the offset is 0xFFFFFFFF, which counts as -1 and moves the position from 9 to
  // 8.
  EXPECT_EQ(out.Tell(), 8);
}

TEST(MemoryInputStream, ReadsAndSeeks) {
  const char data[] = "0123456789";
  MemoryInputStream in(data, 10);
  char buf[20];
  EXPECT_EQ(in.Read(buf, 20), 10);
  EXPECT_EQ(in.Read(buf, 20), 0);
  EXPECT_FALSE(in.Seek(STREAM_SEEK_SET, 0));  // at the end: staying there is not a move inside
  EXPECT_TRUE(in.Seek(STREAM_SEEK_END, -10));
  EXPECT_EQ(in.Read(buf, 3), 3);
  EXPECT_EQ(memcmp(buf, "012", 3), 0);
  // From position 3, seven more would be 10, the end. The refused move leaves the position alone,
  // so the next one goes from 3 to 9 and a single byte remains to be read.
  EXPECT_FALSE(in.Seek(STREAM_SEEK_CUR, 7));  // would reach the end
  EXPECT_TRUE(in.Seek(STREAM_SEEK_CUR, 6));
  EXPECT_EQ(in.Read(buf, 5), 1);
  EXPECT_EQ(buf[0], '9');
  // The read has moved the position to 10, so 11 back would be -1, before the start.
  EXPECT_FALSE(in.Seek(STREAM_SEEK_CUR, -11));
}

TEST(MemoryStreams, HeapStreamsEndWithClose) {
  // Made here, freed inside the library by Close(): both sides use the library's allocator.
  char buf[4];
  MemoryOutputStream* out = new MemoryOutputStream(buf, sizeof buf);
  out->WriteString("ab");
  out->Close();
  EXPECT_EQ(memcmp(buf, "ab", 2), 0);
  MemoryInputStream* in = new MemoryInputStream(buf, 2);
  char c;
  EXPECT_EQ(in->Read(&c, 1), 1);
  in->Close();
  // Copies share the buffer and copy the position.
  MemoryOutputStream a(buf, sizeof buf);
  a.WriteChar('x');
  MemoryOutputStream b = a;
  // Goes to the second byte, after the x that was there when the copy was made. The first stream
  // still stands at 1, so its next write would replace the y.
  b.WriteChar('y');
  EXPECT_EQ(b.Tell(), 2);
  EXPECT_EQ(a.Tell(), 1);
}

TEST(TerminatingTextStream, CloseTerminates) {
  char buf[4];
  TerminatingTextStream s(buf, sizeof buf);
  EXPECT_EQ(s.GetType(), OutputStream::TYPE_TEXT);
  s.WriteString("abcd");
  // With the buffer full, the terminator takes the place of the last character. With room left, as
  // in the next case, it follows the text and the bytes behind it stay untouched.
  s.Close();
  EXPECT_STREQ(buf, "abc");

  char roomy[8];
  memset(roomy, 'Z', sizeof roomy);
  TerminatingTextStream r(roomy, sizeof roomy);
  r.WriteString("ab");
  r.Close();
  EXPECT_STREQ(roomy, "ab");
  EXPECT_EQ(roomy[3], 'Z');

  char none = 'Z';
  // With a size of 0 there is no place even for the terminator, so Close must write nothing.
  TerminatingTextStream empty(&none, 0);
  empty.WriteChar('x');
  empty.Close();
  EXPECT_EQ(none, 'Z');

  alignas(TerminatingTextStream) unsigned char storage[sizeof(TerminatingTextStream)];
  // Create builds the stream in memory supplied by the caller. Null memory, or one byte too few,
  // gives null.
  EXPECT_EQ(TerminatingTextStream::Create(nullptr, sizeof storage, buf, sizeof buf), nullptr);
  EXPECT_EQ(TerminatingTextStream::Create(storage, sizeof storage - 1, buf, sizeof buf), nullptr);
  TerminatingTextStream* made = TerminatingTextStream::Create(storage, sizeof storage, buf, sizeof buf);
  ASSERT_NE(made, nullptr);
  CvFormatToStream(made, "%d", 42);
  made->Close();
  EXPECT_STREQ(buf, "42");
  // The object lives in the local array, and Close has only ended the text, so the destructor is
  // called by hand and nothing is deleted.
  made->~TerminatingTextStream();
}

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  // A file that cannot be opened reads as an empty string.
  std::string ReadAll(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    std::string s;
    if (!f) return s;
    char b[256];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    fclose(f);
    return s;
  }
  cvtest::TempDir tmp_;
  // Has to stay below tmp_, because members are initialised in the order of their declaration.
  std::string dir_ = tmp_.path();
};

TEST_F(FileStreamTest, WritesBytesAndCloses) {
  const std::string path = dir_ + "/out.txt";
  OutputStream* s = CvOpenFileOutputStream(path.c_str(), "wb");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetType(), OutputStream::TYPE_FILE);
  EXPECT_EQ(s->Write("head ", 5), 5);
  s->WriteChar('x');
  s->WriteString(" tail");
  s->WriteChar(static_cast<char16_t>(0x4142));
  // The parts are 5 + 1 + 5 bytes and a two-byte unit. That unit is written low byte first, so
  // 0x4142 shows up in the file as "BA".
  EXPECT_EQ(s->Tell(), 13);
  CvFormatToStream(s, "|%s=%d|%S", "n", 7, reinterpret_cast<const unsigned int*>(U"\u00e9"));
  // The file is read through a second handle while the stream is still open, so buffered bytes
  // have to be pushed out first.
  s->Flush();
  // The %S argument is a string of 32-bit code points and is written as UTF-8, so U+00E9 becomes
  // the two bytes C3 A9.
  EXPECT_EQ(ReadAll(path), std::string("head x tail") + "BA" + "|n=7|\xC3\xA9");
  s->Close();

  OutputStream* a = CvOpenFileOutputStream(path.c_str(), "ab");
  ASSERT_NE(a, nullptr);
  a->WriteString("+");
  a->Close();
  EXPECT_EQ(ReadAll(path).back(), '+');
}

TEST_F(FileStreamTest, CloseReportsWhetherEveryByteReachedTheFile) {
  const std::string path = dir_ + "/out.txt";
  OutputStream* s = CvOpenFileOutputStream(path.c_str(), "wb");
  ASSERT_NE(s, nullptr);
  s->WriteString("kept");
  // The call also ends the stream, so the pointer must not be used afterwards.
  EXPECT_TRUE(CvCloseFileOutputStream(s));
  EXPECT_EQ(ReadAll(path), "kept");

  EXPECT_FALSE(CvCloseFileOutputStream(nullptr));
  // No file behind a memory stream: it is closed (freed) all the same, but nothing is vouched for.
  char buf[8];
  EXPECT_FALSE(CvCloseFileOutputStream(new MemoryOutputStream(buf, sizeof buf)));
}

// A full disk is seen at different points: a small text only when the buffer is flushed or the file
// closed, a large block already while writing. Each way of writing must leave the failure on record.
TEST_F(FileStreamTest, CloseReportsAFullDisk) {
  // On Linux, every write to this device fails as if the disk were full. Systems without it skip
  // the test.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // One MiB, far more than a usual stdio buffer, so the failure already shows while writing.
  const std::string big(1 << 20, 'x');
  struct Case {
    const char* name;
    void (*write)(OutputStream*, const std::string&);
  } cases[] = {
      {"small text, closed", [](OutputStream* s, const std::string&) { s->WriteString("a b\r\n"); }},
      {"small text, flushed", [](OutputStream* s, const std::string&) { s->WriteChar('a'); s->Flush(); }},
      {"large block", [](OutputStream* s, const std::string& b) {
         EXPECT_LT(s->Write(b.data(), static_cast<int>(b.size())), static_cast<int64_t>(b.size()));
       }},
      {"large text", [](OutputStream* s, const std::string& b) { s->WriteString(b.c_str()); }},
      {"characters", [](OutputStream* s, const std::string& b) {
         // Every 64th character still makes 16384 single writes, enough to overflow a usual buffer
         // several times.
         for (size_t i = 0; i < b.size(); i += 64) s->WriteChar(b[i]);
       }},
      {"wide units", [](OutputStream* s, const std::string&) {
         // 20000 units of two bytes are 40000 bytes, again more than a usual buffer holds.
         for (int i = 0; i < 20000; ++i) s->WriteChar(static_cast<char16_t>(0x4142));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputStream* s = CvOpenFileOutputStream("/dev/full", "wb");
    ASSERT_NE(s, nullptr);
    c.write(s, big);
    // Whenever the failure occurred, closing has to report it, even if an earlier flush already
    // met it.
    EXPECT_FALSE(CvCloseFileOutputStream(s));
  }
}

TEST_F(FileStreamTest, MissingFolderGivesNull) {
  // Opening for writing creates a missing file but not the folders above it. A null path gives
  // null as well.
  EXPECT_EQ(CvOpenFileOutputStream((dir_ + "/no/such/file").c_str(), "wb"), nullptr);
  EXPECT_EQ(CvOpenFileOutputStream(nullptr, "wb"), nullptr);
}
