// The service reply grammar and its three readers.
#include <gtest/gtest.h>

#include <string>

#include "patcher/engine/service_reply.h"
#include "support/log_recorder.h"

namespace {

// Records are key;value pairs, each closed by a bar. The closing bar after ext matters: without it
// that key would count as missing and the whole parse would return false.
const char* const kAllKeys =
    "state;true|auth_ip;10.1.2.3|auth_port;7000|patcher_update;false|check_result;True|"
    "license_version;12|download_method;raster|ext;http://a/x^http://b/y|";

TEST(ServiceReply, AllKeysFillTheAnswer) {
  ServiceInfo info;
  ASSERT_TRUE(ParseServiceList(kAllKeys, &info));
  EXPECT_TRUE(info.state);
  EXPECT_STREQ(info.auth_ip.c_str(), "10.1.2.3");
  EXPECT_EQ(info.auth_port, 7000);
  EXPECT_FALSE(info.patcher_update);
  EXPECT_TRUE(info.check_result);
  EXPECT_EQ(info.license_version, 12);
  EXPECT_EQ(info.download_method, 0);
  // A bar inside a value would end the record, so the reply carries '^' in its place and the
  // parser turns it back.
  EXPECT_STREQ(info.ext.c_str(), "http://a/x|http://b/y");
}

TEST(ServiceReply, EachMissingKeyFailsTheQuery) {
  const char* keys[] = {"state", "auth_ip", "auth_port", "patcher_update", "check_result", "license_version", "download_method", "ext"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    std::string reply;
    for (const char* other : keys) {
      // Comparing pointers is enough here because both loops walk the same array. The value 1 is
      // good for every key, since the result depends on the keys being present and not on what
      // they hold.
      if (other != key) reply += std::string(other) + ";1|";
    }
    ServiceInfo info;
    EXPECT_FALSE(ParseServiceList(reply, &info));
    // The same reply with the key after the last bar still lacks it.
    EXPECT_FALSE(ParseServiceList(reply + key + ";1", &info));
    // The same info has been through two failed parses by now, so success here comes from this
    // reply being complete.
    EXPECT_TRUE(ParseServiceList(reply + key + ";1|", &info));
  }
}

TEST(ServiceReply, ValueRules) {
  struct Case {
    const char* reply;
    int method;
    bool state;
    const char* ext;
    int port;
  } cases[] = {
      {"download_method;Raster|", 0, false, "", 0},
      {"download_method;PVR|", 1, false, "", 0},
      {"download_method;torrent|", -1, false, "", 0},
      {"download_method;pvr|download_method;raster|", 1, false, "", 0},  // the first record wins
      {"state;TRUE|state;false|", -1, true, "", 0},
      {"state;yes|", -1, false, "", 0},
      {"ext;a^b^c|", -1, false, "a|b|c", 0},
      {"auth_port;12x|", -1, false, "", 12},
      {"auth_port|", -1, false, "", 0},  // no ';': the value is the record without its first character
      {"other;1|auth_port;9|tail;without bar", -1, false, "", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ServiceInfo info;
    // The result is ignored because each of these replies lacks keys and would fail. The fields
    // are still filled from the records that were found, e.g. "12x" gives port 12 from its leading
    // digits.
    ParseServiceList(c.reply, &info);
    EXPECT_EQ(info.download_method, c.method);
    EXPECT_EQ(info.state, c.state);
    EXPECT_STREQ(info.ext.c_str(), c.ext);
    EXPECT_EQ(info.auth_port, c.port);
  }
}

TEST(ServiceReply, PatchListRecords) {
  PatchInfoList list;
  // The last piece has no closing bar, so it is dropped without failing the list. The leading
  // slash of each path goes too, as the base URL already ends in one.
  ASSERT_TRUE(ParsePatchList("0to5_pak;/patch/0to5_pak|5to6_pak;/patch/5to6_pak|ignored", "http://s:1/", &list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0].fileName.c_str(), "0to5_pak");
  EXPECT_STREQ(list[0].urlPath.c_str(), "patch/0to5_pak");
  EXPECT_STREQ(list[0].baseUrl.c_str(), "http://s:1/");
  EXPECT_TRUE(list[0].localFolder.IsEmpty());
  EXPECT_STREQ(list[1].fileName.c_str(), "5to6_pak");
  list.clear();
  EXPECT_TRUE(ParsePatchList("", "http://s:1/", &list));
  EXPECT_TRUE(list.empty());
}

TEST(ServiceReply, UnsafeNamesAndEmptyPathsAreRefused) {
  // The last two replies put a good record before one whose path is empty, "/" being empty once
  // its slash is dropped. The literal "a\x01" "b" is split because b is a hex digit and would
  // otherwise join the escape.
  const char* replies[] = {
      ";/p/x|",           ".;/p/x|",        "..;/p/x|",      "a/b;/p/x|",  "../../etc;/p/x|", "a\\b;/p/x|",
      "a\x01" "b;/p/x|",  "a\nb;/p/x|",     "a\x7f;/p/x|",   "good;/p/x|x;|", "good;/p/x|x;/|",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(PrintableText(reply));
    cvtest::LogRecorder log;
    PatchInfoList list;
    // An entry made beforehand tells a list left alone from one that was cleared.
    list.emplace_back();
    EXPECT_FALSE(ParsePatchList(reply, "http://s:1/", &list));
    EXPECT_EQ(list.size(), 1u);  // nothing appended
    EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "refused patch list record"));
  }
  // Names that merely look odd stay acceptable.
  for (const char* name : {"...", "a..b", ".hidden", "name with blank", "\xc3\xa9t\xc3\xa9"}) {
    // Bytes from 0x80 up must pass, or UTF-8 names would be refused along with control characters.
    EXPECT_TRUE(IsSafeFileName(name)) << name;
  }
}

TEST(ServiceReply, DriverVersions) {
  DriverInfoList list;
  // Versions have four slots: missing parts become 0 and a fifth is dropped. A record without ';'
  // is taken whole as the name.
  ParseDriverList("nic;27.21.14|gpu;1.2.3.4.5|odd;|plain|", &list);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_STREQ(list[0].name.c_str(), "nic");
  EXPECT_EQ((std::vector<int>{list[0].version[0], list[0].version[1], list[0].version[2], list[0].version[3]}),
            (std::vector<int>{27, 21, 14, 0}));
  EXPECT_EQ((std::vector<int>{list[1].version[0], list[1].version[1], list[1].version[2], list[1].version[3]}),
            (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(list[2].version[0], 0);
  EXPECT_STREQ(list[3].name.c_str(), "plain");
}

}  // namespace
