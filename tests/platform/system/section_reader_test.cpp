// The stamp reader over PE32, PE32+ and ELF64 files built here byte by byte, whole and broken.
#include "platform/system/section_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

using Bytes = std::string;

void Put16(Bytes& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
void Put64(Bytes& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

const Bytes kStamp("\x39\x30\x00\x00\x00\x00\x00\x00" "tail", 12);  // 12345, then more section bytes

struct Section {
  std::string name;
  Bytes data;
  // Overrides of the recorded raw size and offset (0: the real ones).
  uint32_t rawSize = 0;
  uint64_t rawOffset = 0;
  bool nobits = false;
};

// A PE file: DOS header, PE header at 0x80, optional header of the form, section table, raw data.
Bytes BuildPe(bool plus, const std::vector<Section>& sections, uint16_t countOverride = 0) {
  Bytes b(0x80, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, 0x80);
  b += std::string("PE\0\0", 4);
  const uint16_t optional = plus ? 0xF0 : 0xE0;
  Put16(b, 0x84, plus ? 0x8664 : 0x14C);
  Put16(b, 0x86, countOverride != 0 ? countOverride : static_cast<uint16_t>(sections.size()));
  Put16(b, 0x94, optional);
  Put16(b, 0x98, plus ? 0x20B : 0x10B);
  size_t table = 0x98 + optional;
  size_t data = table + 40 * sections.size();
  b.resize(data, '\0');
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    size_t e = table + 40 * i;
    memcpy(&b[e], s.name.data(), std::min<size_t>(8, s.name.size()));
    Put32(b, e + 16, s.rawSize != 0 ? s.rawSize : static_cast<uint32_t>(s.data.size()));
    Put32(b, e + 20, s.rawOffset != 0 ? static_cast<uint32_t>(s.rawOffset) : static_cast<uint32_t>(b.size()));
    b += s.data;
  }
  return b;
}

// An ELF64 little-endian file: header, section data, name table, section headers (null first).
Bytes BuildElf(const std::vector<Section>& sections, uint64_t namesOffsetOverride = 0) {
  Bytes b(64, '\0');
  memcpy(&b[0], "\x7F" "ELF", 4);
  b[4] = 2;
  b[5] = 1;
  b[6] = 1;
  std::vector<uint64_t> offsets;
  for (const Section& s : sections) {
    offsets.push_back(b.size());
    b += s.data;
  }
  Bytes names(1, '\0');
  std::vector<uint32_t> nameAt;
  for (const Section& s : sections) {
    nameAt.push_back(static_cast<uint32_t>(names.size()));
    names += s.name + '\0';
  }
  uint32_t shstrName = static_cast<uint32_t>(names.size());
  names += std::string(".shstrtab") + '\0';
  uint64_t namesOffset = b.size();
  b += names;
  uint64_t shoff = b.size();
  size_t count = sections.size() + 2;
  b.resize(shoff + 64 * count, '\0');
  for (size_t i = 0; i < sections.size(); ++i) {
    size_t h = shoff + 64 * (i + 1);
    const Section& s = sections[i];
    Put32(b, h, nameAt[i]);
    Put32(b, h + 4, s.nobits ? 8 : 1);
    Put64(b, h + 0x18, s.rawOffset != 0 ? s.rawOffset : offsets[i]);
    Put64(b, h + 0x20, s.rawSize != 0 ? s.rawSize : s.data.size());
  }
  size_t h = shoff + 64 * (count - 1);
  Put32(b, h, shstrName);
  Put32(b, h + 4, 3);
  Put64(b, h + 0x18, namesOffsetOverride != 0 ? namesOffsetOverride : namesOffset);
  Put64(b, h + 0x20, names.size());
  Put64(b, 0x28, shoff);
  Put16(b, 0x3A, 64);
  Put16(b, 0x3C, static_cast<uint16_t>(count));
  Put16(b, 0x3E, static_cast<uint16_t>(count - 1));
  return b;
}

TEST(SectionReader, StampsOfWholeAndBrokenFiles) {
  const Section text{".text", Bytes(32, '\x90')};
  const Section stamp{".corvane", kStamp};
  Bytes shortFile = BuildPe(false, {text, stamp});
  shortFile.resize(shortFile.size() - 8);  // the section's last 8 bytes, 4 of them stamp bytes, are gone
  struct Case {
    const char* name;
    Bytes file;
    int result;
    int64_t stamp;
  } cases[] = {
      {"PE32", BuildPe(false, {text, stamp}), CV_SECTION_READ, 12345},
      {"PE32+", BuildPe(true, {stamp, text}), CV_SECTION_READ, 12345},
      {"ELF64", BuildElf({text, stamp}), CV_SECTION_READ, 12345},
      {"negative stamp", BuildElf({{".corvane", Bytes(8, '\xff')}}), CV_SECTION_READ, -1},
      {"first seven characters only", BuildPe(false, {text, {".corvan", kStamp}}), CV_SECTION_MISSING, 0},
      {"a longer ELF name", BuildElf({{".corvanes", kStamp}}), CV_SECTION_MISSING, 0},
      {"no section", BuildPe(true, {text}), CV_SECTION_MISSING, 0},
      {"PE section of 4 bytes", BuildPe(false, {{".corvane", kStamp, 4}}), CV_SECTION_MALFORMED, 0},
      {"ELF section of 7 bytes", BuildElf({{".corvane", kStamp, 7}}), CV_SECTION_MALFORMED, 0},
      {"ELF section without file bytes", BuildElf({{".corvane", kStamp, 0, 0, true}}), CV_SECTION_MALFORMED, 0},
      {"PE offset past the end", BuildPe(false, {{".corvane", kStamp, 0, 1u << 20}}), CV_SECTION_MALFORMED, 0},
      {"ELF offset past the end", BuildElf({{".corvane", kStamp, 0, ~0ull - 2}}), CV_SECTION_MALFORMED, 0},
      {"file cut inside the stamp", shortFile, CV_SECTION_MALFORMED, 0},
      {"PE table past the end", BuildPe(false, {stamp}, 60000), CV_SECTION_MALFORMED, 0},
      {"ELF name table past the end", BuildElf({stamp}, 1ull << 40), CV_SECTION_MALFORMED, 0},
      {"one byte", Bytes("M"), CV_SECTION_MALFORMED, 0},
      {"MZ without PE header", Bytes("MZ") + Bytes(100, '\0'), CV_SECTION_MALFORMED, 0},
      {"text file", Bytes("hello, not a program at all, only words and more words to fill it up"), CV_SECTION_MALFORMED, 0},
  };
  cvtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "file";
    cvtest::WriteText(path, c.file);
    int64_t value = 99;
    EXPECT_EQ(CvReadSectionStamp(path.c_str(), ".corvane", &value), c.result);
    EXPECT_EQ(value, c.stamp);
  }
  int64_t value = 99;
  EXPECT_EQ(CvReadSectionStamp((dir / "missing").c_str(), ".corvane", &value), CV_SECTION_CANNOT_OPEN);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(CvReadSectionStamp(dir.path().c_str(), ".corvane", &value), CV_SECTION_CANNOT_OPEN) << "a folder";
}

// The section table of the PE file for the case above with a section count that runs past the end:
// the reader must stop at the file's end, never reading or reporting beyond it (checked under ASan).
TEST(SectionReader, PeTableEntriesAfterTheEndAreNotRead) {
  cvtest::TempDir dir;
  Bytes file = BuildPe(true, {{".text", Bytes(8, 'x')}});
  Put16(file, 0x86, 2);  // one entry claimed past the end of the table's bytes
  file.resize(0x98 + 0xF0 + 40 + 20);
  cvtest::WriteText(dir / "f", file);
  int64_t value = 1;
  EXPECT_EQ(CvReadSectionStamp((dir / "f").c_str(), ".corvane", &value), CV_SECTION_MALFORMED);
}

}  // namespace
