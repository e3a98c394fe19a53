// The crash report's upload in this process: real libcurl posting real files to a form server on
// 127.0.0.1, its memory on a private heap that the tests watch while the form arrives.
#include "diag/crashreport/upload.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "common/crash/crash_test_support.h"
#include "common/memory/private_heap.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

using crashtest::FormPart;
using crashtest::FormServer;

namespace {

// The three report files in a temporary folder; the dump holds every byte value.
struct Report {
  cvtest::TempDir dir;
  std::string dump;
  std::string text = "12:00:00> <CRITICAL EXCEPTION>\n";
  std::string log = "[Always 12:00:00]patcher started\n";

  Report() {
    for (int i = 0; i < 200000; ++i) dump += static_cast<char>((i * 7 + i / 251) & 0xFF);
    cvtest::WriteText(dir / "0f1e2d3c.dmp", dump);
    cvtest::WriteText(dir / "patcher.crash", text);
    cvtest::WriteText(dir / "0f1e2d3c.log", log);
  }

  UploadForm Form(const std::string& url) const {
    UploadForm form;
    form.url = url;
    form.dump_path = dir / "0f1e2d3c.dmp";
    form.crash_text_path = dir / "patcher.crash";
    form.crash_file_name = "patcher.crash";
    form.process_name = "patcher";
    form.log_path = dir / "0f1e2d3c.log";
    return form;
  }

  void ExpectWhole(std::map<std::string, FormPart> form) const {
    EXPECT_EQ(form.size(), 4u);
    EXPECT_EQ(form["dump_file"].file_name, "0f1e2d3c.dmp");
    EXPECT_TRUE(form["dump_file"].data == dump) << "dump of " << form["dump_file"].data.size() << " bytes";
    EXPECT_EQ(form["crash_file"].file_name, "patcher.crash");
    EXPECT_EQ(form["crash_file"].data, text);
    EXPECT_EQ(form["process_name"].data, "patcher");
    EXPECT_EQ(form["log_file"].file_name, "0f1e2d3c.log");
    EXPECT_EQ(form["log_file"].data, log);
  }
};

// A heap the upload kept (the HTTP library still held blocks of it) says so in the log.
bool KeptAHeap(const cvtest::LogRecorder& log) { return log.Contains("The upload's heap is kept"); }

// One upload to server over heap; the bytes the heap held when the server had read the request.
struct Outcome {
  bool sent = false;
  size_t held_while_posted = 0;
};

Outcome Upload(const Report& report, FormServer& server, PrivateHeap& heap) {
  Outcome out;
  server.OnRequest([&] { out.held_while_posted = heap.GetBytesHeld(); });
  out.sent = UploadCrashReport(report.Form(server.Url()), &heap);
  server.OnRequest(nullptr);
  return out;
}

}  // namespace

// Each upload makes its heap, libcurl's blocks live on it while the form is on its way, and after
// the library's cleanup every block is back and the heap is gone; the next upload starts anew.
TEST(CrashUpload, LibcurlTakesItsMemoryFromTheUploadHeapAndGivesItAllBack) {
  Report report;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    cvtest::LogRecorder log;
    FormServer server;
    PrivateHeap heap;
    Outcome out = Upload(report, server, heap);
    EXPECT_TRUE(out.sent);
    EXPECT_GT(out.held_while_posted, 0u) << "libcurl's transfer lives on the upload's heap";
    EXPECT_FALSE(heap.IsCreated()) << "destroyed after the upload";
    EXPECT_EQ(heap.GetBytesHeld(), 0u);
    EXPECT_FALSE(KeptAHeap(log));
    EXPECT_EQ(log.Count(), 0u) << log.entries.at(0).text;
    ASSERT_EQ(server.Connections(), 1);
    report.ExpectWhole(server.Forms().at(0));
  }
}

// When the heap cannot be made, or refuses libcurl before the form is whole, no byte reaches the
// server; the reason is logged. A later upload over a new heap to the same server is then its only
// request: the server takes connections in order, so an earlier one would have come first.
TEST(CrashUpload, NothingIsSentWhenTheHeapCannotServeTheUpload) {
  struct Case {
    const char* name;
    std::function<void(PrivateHeap&, UploadForm&)> prepare;
    const char* reason;
    bool heap_stays;  // the heap was someone else's already and is left as it was
  };
  const Case cases[] = {
      {"heap already held", [](PrivateHeap& heap, UploadForm&) { ASSERT_TRUE(heap.Create()); },
       "Crash report not sent: no private heap for the upload", true},
      {"heap refuses the first block", [](PrivateHeap& heap, UploadForm&) { heap.SetCap(1); },
       "Crash report not sent: the transfer cannot be set up", false},
      {"a report file is missing", [](PrivateHeap&, UploadForm& form) { form.crash_text_path += ".gone"; },
       "Crash report not sent: the form cannot be made", false},
  };
  Report report;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::LogRecorder log;
    FormServer server;
    PrivateHeap heap;
    UploadForm form = report.Form(server.Url());
    c.prepare(heap, form);
    void* own_block = c.heap_stays ? heap.Alloc(64) : nullptr;

    EXPECT_FALSE(UploadCrashReport(form, &heap));
    EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, c.reason));
    EXPECT_EQ(heap.IsCreated(), c.heap_stays);
    if (c.heap_stays) {
      EXPECT_EQ(heap.GetBytesHeld(), 64u) << "the holder's own block is untouched";
      EXPECT_TRUE(heap.Free(own_block));
    }
    EXPECT_FALSE(KeptAHeap(log));

    PrivateHeap next;
    EXPECT_TRUE(Upload(report, server, next).sent);
    EXPECT_EQ(server.Connections(), 1) << "the refused upload reached the server";
    ASSERT_EQ(server.Forms().size(), 1u);
    report.ExpectWhole(server.Forms().at(0));
  }
}

// Caps from far too small to enough: whatever block the heap refuses (setup, form, connection or
// mid-transfer), every block libcurl took comes back and the heap is destroyed; a report counts as
// sent only when the whole form arrived.
TEST(CrashUpload, UnderAnyCapEveryBlockComesBackAndOnlyAWholeFormCountsAsSent) {
  Report report;
  int refused = 0;
  int sent_in_a_row = 0;
  size_t cap = 1000;
  for (; sent_in_a_row < 5 && cap <= 16u << 20; cap += 1000) {
    SCOPED_TRACE(cap);
    cvtest::LogRecorder log;
    FormServer server;
    PrivateHeap heap;
    heap.SetCap(cap);
    Outcome out = Upload(report, server, heap);
    EXPECT_FALSE(heap.IsCreated());
    EXPECT_FALSE(KeptAHeap(log));
    if (out.sent) {
      ++sent_in_a_row;
      ASSERT_EQ(server.Forms().size(), 1u);
      report.ExpectWhole(server.Forms().at(0));
      EXPECT_GT(out.held_while_posted, 0u);
      EXPECT_LE(out.held_while_posted, cap);
    } else {
      sent_in_a_row = 0;
      ++refused;
      EXPECT_GT(log.Count(), 0u) << "a report not sent says why";
    }
  }
  EXPECT_EQ(sent_in_a_row, 5) << "no cap up to " << cap << " bytes let the report out";
  EXPECT_GT(refused, 0);
}

// A part of the process that set libcurl up before (with the C allocator) keeps it: the report
// still goes out, and the log says its memory was not on the upload's heap.
TEST(CrashUpload, LibcurlSetUpEarlierStillSendsAndSaysSo) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  Report report;
  cvtest::LogRecorder log;
  FormServer server;
  PrivateHeap heap;
  Outcome out = Upload(report, server, heap);
  curl_global_cleanup();
  EXPECT_TRUE(out.sent);
  EXPECT_EQ(out.held_while_posted, 0u);
  EXPECT_TRUE(log.ContainsAt(K7LOG_WARNING, "was set up before the upload"));
  EXPECT_FALSE(heap.IsCreated());
  ASSERT_EQ(server.Connections(), 1);
  report.ExpectWhole(server.Forms().at(0));
}
