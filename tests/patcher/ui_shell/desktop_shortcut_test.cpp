// Desktop shortcuts in a temporary desktop folder, made from a temporary install (the working
// folder) with a temporary product folder root: the link file's keys, its icon (the client's own
// picture, else the product icon written as a PNG), the mark that makes an existing file the
// patcher's own, and targets that are refused.
#include <dirent.h>
#include <png.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "patcher/resources/resource_files.h"
#include "patcher/ui/desktop_shortcut.h"
#include "platform/ui/icon_file.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

namespace {

// Makes desktop shortcuts through CreateDesktopShortcut and reads back the files it leaves. Three
// temporary folders stand for the desktop, the product folder root and the install; the first two
// are given by environment variables and the install by the working folder, so SetUp must run
// before a shortcut is made. Tests then look at the link file's text, follow its Icon= path, and
// compare a written PNG with the icon resource pixel by pixel. Environment and working folder
// belong to the whole process, which is why TearDown restores them.
class Shortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CV_DESKTOP_DIR", desktop_.path().c_str(), 1);
    setenv("CV_PRODUCT_ROOT_DIR", product_root_.path().c_str(), 1);
    ASSERT_NE(getcwd(before_, sizeof before_), nullptr);
    ASSERT_EQ(chdir(install_.path().c_str()), 0);
  }
  void TearDown() override {
    // Leaves the install folder before the TempDir members are destroyed, so the process does not
    // stay in a removed folder.
    EXPECT_EQ(chdir(before_), 0);
    unsetenv("CV_PRODUCT_ROOT_DIR");
    unsetenv("CV_DESKTOP_DIR");
  }
  std::string Path(int channel) { return desktop_ / DesktopShortcut::FileName(channel); }
  std::string ProductIcon() { return product_root_ / "icons/Lumenfield.png"; }
  cvtest::TempDir desktop_;
  cvtest::TempDir product_root_;
  cvtest::TempDir install_;
  char before_[4096] = {};
};

// The value of the entry's Icon= key, empty when the file has none.
std::string IconOf(const std::string& text) {
  // The leading newline makes the key match only at the start of a line, and the 6 added below
  // skips "\nIcon=". A value on a last line without a newline is taken to the end.
  size_t at = text.find("\nIcon=");
  if (at == std::string::npos) return std::string();
  at += 6;
  return text.substr(at, text.find('\n', at) - at);
}

// Read back with libpng itself, as ARGB to compare with the decoded icon group.
bool ReadPng(const std::string& path, CvImage* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // Set after the header is read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which works out the buffer from it: four bytes per pixel.
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  out->width = static_cast<int>(image.width);
  out->height = static_cast<int>(image.height);
  // The caller may pass an image that was filled before, so old pixels must go first.
  out->pixels.clear();
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    // Packs R, G, B, A bytes into one number with alpha on top: 11 22 33 FF becomes 0xFF112233.
    out->pixels.push_back(static_cast<uint32_t>(rgba[i + 3]) << 24 | static_cast<uint32_t>(rgba[i]) << 16 |
                          static_cast<uint32_t>(rgba[i + 1]) << 8 | rgba[i + 2]);
  }
  return true;
}

// Lists a folder without names that begin with a dot, which also drops "." and "..". A folder that
// cannot be opened gives an empty list.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

}  // namespace

TEST_F(Shortcut, NamesByChannel) {
  EXPECT_EQ(DesktopShortcut::FileName(0), "더스크미어.desktop");
  EXPECT_EQ(DesktopShortcut::FileName(1), "하늘빛_더스크미어.desktop");
  EXPECT_EQ(DesktopShortcut::FileName(2), "더스크미어_kb.desktop");
  EXPECT_EQ(DesktopShortcut::FileName(6), "더스크미어_kf.desktop");
  // Channel 7 has no shortcut name, and the answer is empty text.
  EXPECT_EQ(DesktopShortcut::FileName(7), "");
}

TEST_F(Shortcut, NewLinkFileThatValidates) {
  ASSERT_TRUE(CreateDesktopShortcut(nullptr, "https://play.example.test/cv?x=1&y=2", 0));
  std::string text = cvtest::ReadText(Path(0));
  EXPECT_NE(text.find("[Desktop Entry]\nType=Link\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nURL=https://play.example.test/cv?x=1&y=2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nComment=Lumenfield shortcut\n"), std::string::npos) << text;
  EXPECT_EQ(IconOf(text), ProductIcon()) << text;
  // The outside check runs only where the tool is installed; elsewhere the text checks above have
  // to do.
  if (system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    std::string cmd = "desktop-file-validate '" + Path(0) + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << text;
  }
}

TEST_F(Shortcut, ExistingFilesTable) {
  struct Row {
    const char* what;
    std::string before;
    bool kept;
  } rows[] = {
      {"own mark in capitals stays", "[Desktop Entry]\nType=Link\nName=x\nCOMMENT=ignored\nComment=LUMENFIELD SHORTCUT\nURL=https://old.example.test/\n", true},
      {"another description is replaced", "[Desktop Entry]\nType=Link\nName=x\nComment=something else\nURL=https://evil.example.test/\n", false},
      {"the mark outside the entry group does not count", "[Other]\nComment=Lumenfield shortcut\n[Desktop Entry]\nType=Link\nName=x\nURL=https://evil.example.test/\n", false},
  };
  for (const Row& r : rows) {
    // Overwrites what the previous row left, so the rows do not depend on each other. The call
    // reports success for a kept file too.
    cvtest::WriteText(Path(1), r.before);
    ASSERT_TRUE(CreateDesktopShortcut(nullptr, "https://play.example.test/ka", 1)) << r.what;
    std::string after = cvtest::ReadText(Path(1));
    if (r.kept) {
      EXPECT_EQ(after, r.before) << r.what;
    } else {
      EXPECT_NE(after.find("URL=https://play.example.test/ka\n"), std::string::npos) << r.what;
      EXPECT_NE(after.find("Comment=Lumenfield shortcut\n"), std::string::npos) << r.what;
    }
  }
}

TEST_F(Shortcut, UnsafeTargetsAreRefused) {
  // The target is written into a line-based file: a newline in it would end the URL line and add
  // Exec=sh as a key of its own. Blanks, control characters and schemes other than web addresses
  // are refused as well.
  const char* targets[] = {"", "file:///etc/passwd", "javascript:alert(1)", "https://a.example.test/\nExec=sh",
                           "https://a.example.test/ x", "ftp://a.example.test/", "https://a.example.test/\x7f"};
  for (const char* target : targets) {
    cvtest::LogRecorder log;
    EXPECT_FALSE(CreateDesktopShortcut(nullptr, target, 2)) << target;
    EXPECT_FALSE(cvtest::Exists(Path(2))) << target;
    EXPECT_TRUE(log.Contains("no shortcut")) << target;
  }
}

TEST_F(Shortcut, ProductIconWrittenAsPngWhenTheInstallHasNone) {
  ASSERT_TRUE(CreateDesktopShortcut(nullptr, "https://play.example.test/cv", 0));
  std::string icon = IconOf(cvtest::ReadText(Path(0)));
  ASSERT_EQ(icon, ProductIcon());
  EXPECT_EQ(icon[0], '/');

  size_t size = 0;
  const unsigned char* bytes = PatcherResource(kResourceIcon, &size);
  CvImage expected, written;
  // The expected picture is decoded from the built-in icon resource, so the comparison covers the
  // PNG writing and not just the file's presence.
  ASSERT_TRUE(CvDecodeIcon(bytes, size, &expected));
  ASSERT_TRUE(ReadPng(icon, &written)) << icon;
  EXPECT_EQ(written.width, expected.width);
  EXPECT_EQ(written.height, expected.height);
  EXPECT_TRUE(written.pixels == expected.pixels);
  // Written whole and renamed: no temporary file stays beside it; the install is left alone.
  EXPECT_EQ(Names(product_root_ / "icons"), std::vector<std::string>{"Lumenfield.png"});
  EXPECT_TRUE(Names(install_.path()).empty());

  // A later channel's shortcut writes the same picture again over the first.
  ASSERT_TRUE(CreateDesktopShortcut(nullptr, "https://play.example.test/kb", 2));
  EXPECT_EQ(IconOf(cvtest::ReadText(Path(2))), ProductIcon());
  ASSERT_TRUE(ReadPng(icon, &written));
  EXPECT_TRUE(written.pixels == expected.pixels);
}

TEST_F(Shortcut, ClientIconOfTheInstallIsPreferred) {
  cvtest::MakeDirs(install_ / "bin32");
  // The content is not a picture, and the shortcut still names it: the client's file is used by
  // its path without being decoded, and no product icon is written.
  cvtest::WriteText(install_ / "bin32/Lumenfield.png", "the client's own picture");
  ASSERT_TRUE(CreateDesktopShortcut(nullptr, "https://play.example.test/cv", 0));
  EXPECT_EQ(IconOf(cvtest::ReadText(Path(0))), install_ / "bin32/Lumenfield.png");
  EXPECT_FALSE(cvtest::Exists(product_root_ / "icons"));
}

TEST_F(Shortcut, UnwritableIconFolderStillGivesAShortcut) {
  // Files standing where folders must be: refused to every user, root included.
  struct Row {
    const char* what;
    std::string file;
    std::string root;
  } rows[] = {
      {"icon folder is a file", product_root_ / "icons", product_root_.path()},
      {"product folder root is a file", product_root_ / "root", product_root_ / "root"},
  };
  for (const Row& r : rows) {
    cvtest::WriteText(r.file, "not a folder");
    // Replaces the root set by SetUp for this row; in the second row the root itself is the file
    // in the way.
    setenv("CV_PRODUCT_ROOT_DIR", r.root.c_str(), 1);
    cvtest::LogRecorder log;
    ASSERT_TRUE(CreateDesktopShortcut(nullptr, "https://play.example.test/cv", 0)) << r.what;
    std::string text = cvtest::ReadText(Path(0));
    EXPECT_NE(text.find("\nURL=https://play.example.test/cv\n"), std::string::npos) << r.what << text;
    // No Icon= key is written at all, rather than one that names a missing file.
    EXPECT_EQ(text.find("Icon="), std::string::npos) << r.what << text;
    EXPECT_TRUE(log.Contains("product icon")) << r.what;
    // A shortcut with the patcher's own mark would be kept, so the next row would read this row's
    // file instead of a new one.
    unlink(Path(0).c_str());
    cvtest::RemoveTree(r.file);
  }
}
