// Data reports against a form server of the test's own on 127.0.0.1: the fields as they arrive, the
// reply and its cut, refused names and sizes, error statuses and a server that never answers; no
// file is ever left behind.
#include "common/report/data_report.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_recorder.h"
#include "support/loopback_listener.h"
#include "support/test_files.h"

namespace {

// An HTTP server on 127.0.0.1 that records each request and answers with a set status and body, or
// (silent) reads the request and never answers.
class FormServer {
 public:
  struct Request {
    std::string head;
    std::string body;
  };

  FormServer() {
    listener_ = cvtest::ListenOnLoopback(&port_);
    // The thread starts in the constructor body, after all members have been initialised, because
    // Serve uses the flags, the lock and the answer fields declared below thread_.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FormServer() {
    // The order matters: the flag ends the waits in Serve, the join makes sure nobody still polls
    // the listener, and only then is it closed.
    stop_ = true;
    thread_.join();
    close(listener_);
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Status and body change together under the lock. Serve copies both after it has read a request,
  // so the setting holds for later requests until the next call.
  void Answer(int status, const std::string& body) {
    std::lock_guard<std::mutex> hold(lock_);
    status_ = status;
    body_ = body;
  }
  void Silent() { silent_ = true; }
  // Returns a copy, so a test can examine the requests while the server thread goes on running.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // Waits in slices of 50 ms so that a stop is noticed soon. A timeout or a poll error just
      // leads to another round, so false means the server is being stopped.
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (WaitReadable(listener_)) {
      int c = accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      Request r;
      std::string data;
      char buf[65536];
      size_t headEnd = std::string::npos;
      size_t length = 0;
      bool continued = false;
      // The request may arrive in pieces of any size. Everything is gathered in data and searched
      // again after each piece, so a header end split between two reads is still found.
      while (WaitReadable(c)) {
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
          r.head = data.substr(0, headEnd);
          size_t at = Lower(r.head).find("content-length:");
          // The 15 is the length of "content-length:", and stoul skips the space after it. Without
          // that header the length stays 0 and the request ends with its head.
          if (at != std::string::npos) length = std::stoul(r.head.substr(at + 15));
          // A client that sends this header may hold its body back until it is told to go on. The
          // interim reply is sent once, and without it the body could come late or not at all.
          if (!continued && Lower(r.head).find("expect: 100-continue") != std::string::npos) {
            send(c, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
            continued = true;
          }
        }
        // The 4 covers the blank line between head and body, which neither headEnd nor the
        // announced length includes.
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + length) break;
      }
      if (headEnd != std::string::npos) r.body = data.substr(headEnd + 4);
      int status;
      std::string body;
      {
        std::lock_guard<std::mutex> hold(lock_);
        // The request is recorded before the reply goes out, so a test whose call has returned
        // with a reply finds it in Requests().
        requests_.push_back(r);
        status = status_;
        body = body_;
      }
      // A silent server keeps the connection open until it is stopped. Closing it would end the
      // client's call early, and the timeout would not be tested.
      if (silent_) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
        // MSG_NOSIGNAL keeps a client that has already hung up from ending the test process with
        // SIGPIPE.
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  }

  static std::string Lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  int listener_;
  int port_ = 0;
  std::thread thread_;
  // The flags are atomic because the test thread sets them while the server thread reads them
  // without the lock.
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  // Guards status_, body_ and requests_, which both threads use.
  std::mutex lock_;
  int status_ = 200;
  std::string body_ = "ok";
  std::vector<Request> requests_;
};

struct Part {
  std::string headers;
  std::string content;
};

// The parts of a multipart/form-data body, by field name.
std::map<std::string, Part> ParseForm(const FormServer::Request& r) {
  std::map<std::string, Part> parts;
  size_t at = r.head.find("boundary=");
  if (at == std::string::npos) return parts;
  // The delimiter in the body is the header's value with two dashes in front. If the boundary
  // header is the last one, there is no line end after it and substr takes the rest of the head.
  std::string boundary = "--" + r.head.substr(at + 9, r.head.find("\r\n", at) - at - 9);
  size_t pos = r.body.find(boundary);
  while (pos != std::string::npos) {
    size_t start = pos + boundary.size();
    // Two dashes straight after the delimiter mark the end of the form.
    if (r.body.compare(start, 2, "--") == 0) break;
    start += 2;  // CRLF
    size_t headEnd = r.body.find("\r\n\r\n", start);
    // The line end before the next delimiter belongs to the delimiter, so it is left out of the
    // content. That is what allows a byte-for-byte comparison of the fields.
    size_t next = r.body.find("\r\n" + boundary, headEnd);
    if (headEnd == std::string::npos || next == std::string::npos) break;
    Part p{r.body.substr(start, headEnd - start), r.body.substr(headEnd + 4, next - headEnd - 4)};
    size_t n = p.headers.find("name=\"");
    // Takes the text between the quotes. The first match counts, because filename=" also contains
    // name=": a part with name="data_file" followed by filename="report.xml" is stored as
    // data_file.
    std::string name = p.headers.substr(n + 6, p.headers.find('"', n + 6) - n - 6);
    parts[name] = p;
    // Steps over the line end so that pos is again at the start of a delimiter, as the loop
    // expects.
    pos = next + 2;
  }
  return parts;
}

class DataReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables are read through the environment of this process, so the folder and the
    // server, both fixture members, exist before any test body runs.
    setenv("CV_TEMP_DIR", temp_.path().c_str(), 1);
    setenv("CV_DATA_REPORT_HOST", server_.Host().c_str(), 1);
  }
  void TearDown() override {
    // Runs after every test of the fixture, so refused, failed and timed-out reports are checked
    // for leftovers as well as successful ones.
    EXPECT_EQ(Entries(), std::vector<std::string>{}) << "nothing is left in the temporary folder";
    unsetenv("CV_TEMP_DIR");
    unsetenv("CV_DATA_REPORT_HOST");
  }
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    DIR* d = opendir(temp_.path().c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != kept_) names.push_back(n);
    }
    closedir(d);
    return names;
  }
  // Holds the cases where XML output can go wrong: quotes, an ampersand and angle brackets in an
  // attribute, two- and three-byte UTF-8 characters in the content, and an element without
  // content.
  static XmlNodeRef Document() {
    XmlNodeRef root = XmlNode::Create("report");
    root->SetAttribute("kind", "a \"quoted\" & <odd> one");
    XmlNodeRef child = XmlNode::Create("item");
    child->SetContent("caf\xc3\xa9 \xe2\x82\xac 1 < 2");
    root->AddChild(child);
    root->AddChild(XmlNode::Create("empty"));
    return root;
  }

  cvtest::TempDir temp_;
  FormServer server_;
  std::string kept_;  // a file the test itself put there
};

TEST_F(DataReportTest, FieldsArriveByteForByteAndTheReplyIsCut) {
  server_.Answer(200, "0123456789");
  XmlNodeRef doc = Document();
  // Longer than the 63 characters that are expected to arrive. The different first letter would
  // reveal a cut made at the front instead of the end.
  std::string guid(70, 'g');
  guid[0] = 'G';
  char reply[5];
  int got = DataReport(guid.c_str(), "report", 1234567890123ull, doc, reply, sizeof(reply));
  // The result is the length of the whole reply less one, 10 - 1, and does not depend on the cut.
  // The buffer of 5 holds four characters and the terminator.
  EXPECT_EQ(got, 9);
  EXPECT_STREQ(reply, "0123");
  EXPECT_EQ(doc->RefCount(), 1) << "the node is held only for the call";

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head.substr(0, requests[0].head.find("\r\n")),
            "POST /asset_db/datamining/auto_upload_data.php HTTP/1.1");
  auto form = ParseForm(requests[0]);
  ASSERT_EQ(form.size(), 4u);
  EXPECT_EQ(form["data_file"].content, doc->GetXML(0));
  EXPECT_NE(form["data_file"].headers.find("filename=\"report.xml\""), std::string::npos) << form["data_file"].headers;
  EXPECT_EQ(form["process_name"].content, "test_common_report");
  EXPECT_EQ(form["process_guid"].content, guid.substr(0, 63));
  EXPECT_EQ(form["revision"].content, "1234567890123");
  EXPECT_EQ(doc->GetXML(0),
            "<report kind=\"a &quot;quoted&quot; &amp; &lt;odd&gt; one\">\n"
            "  <item>caf\xc3\xa9 \xe2\x82\xac 1 &lt; 2</item>\n"
            "  <empty/>\n"
            "</report>\n");
}

TEST_F(DataReportTest, RepliesOfEverySize) {
  // The result is the body length less one but not below 0, so an empty body and "x" both give 0.
  // Size 7 just holds "abcdef" with its terminator, size 1 holds the terminator alone, and a null
  // buffer of size 0 still gets the result 5.
  struct Row {
    std::string body;
    int size;
    int result;
    const char* reply;
  } rows[] = {
      {"", 16, 0, ""},      {"x", 16, 0, "x"},  {"xy", 16, 1, "xy"}, {"abcdef", 1, 5, ""},
      {"abcdef", 7, 5, "abcdef"}, {"abcdef", 0, 5, nullptr},
  };
  for (const Row& row : rows) {
    server_.Answer(200, row.body);
    char reply[16];
    std::memset(reply, '#', sizeof(reply));
    int got = DataReport("guid", "r", 1, Document(), row.size > 0 ? reply : nullptr, row.size);
    EXPECT_EQ(got, row.result) << row.body << "/" << row.size;
    if (row.reply != nullptr) {
      EXPECT_STREQ(reply, row.reply) << row.body << "/" << row.size;
    }
  }
}

TEST_F(DataReportTest, NoHostNoReport) {
  unsetenv("CV_DATA_REPORT_HOST");
  char reply[8] = "abc";
  EXPECT_EQ(DataReport("guid", "report", 1, Document(), reply, sizeof(reply)), 0);
  // The old text "abc" must be gone: the reply buffer is emptied even when no report is sent.
  EXPECT_STREQ(reply, "");
  setenv("CV_DATA_REPORT_HOST", "", 1);
  EXPECT_EQ(DataReport("guid", "report", 1, Document(), reply, sizeof(reply)), 0);
  cvtest::LogRecorder log;
  // Each of these would change the meaning of the address if it were pasted in as it stands: a
  // path, a user part, a space with further words, and a query.
  for (const char* host : {"127.0.0.1/../x", "user@127.0.0.1", "127.0.0.1:1 -o x", "a?b"}) {
    setenv("CV_DATA_REPORT_HOST", host, 1);
    EXPECT_EQ(DataReport("guid", "report", 1, Document(), reply, sizeof(reply)), 0) << host;
  }
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "not a host"));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(DataReportTest, DocumentsOverFourMiBAreNotSent) {
  const size_t limit = 0x400000;
  // The empty element takes 8 bytes, so 4194296 letters make a document of exactly 4194304 bytes,
  // and one letter more is over the limit.
  const size_t frame = std::string("<d></d>\n").size();
  XmlNodeRef fits = XmlNode::Create("d");
  fits->SetContent(std::string(limit - frame, 'a').c_str());
  ASSERT_EQ(fits->GetXML(0).size(), limit);
  XmlNodeRef over = XmlNode::Create("d");
  over->SetContent(std::string(limit - frame + 1, 'a').c_str());
  char reply[8];
  // The oversized document goes first, so an empty request list proves that it was not sent. The
  // fitting one afterwards shows that the limit itself is allowed.
  EXPECT_EQ(DataReport("guid", "over", 1, over, reply, sizeof(reply)), 0);
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(Entries().empty()) << "the refused file is removed too";
  server_.Answer(200, "done");
  EXPECT_EQ(DataReport("guid", "fits", 1, fits, reply, sizeof(reply)), 3);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(ParseForm(requests[0])["data_file"].content.size(), limit);
}

TEST_F(DataReportTest, NamesThatAreNoPlainFileNamesAreRefused) {
  // Named so that TearDown ignores this file. A report's file gets .xml added to its name, so
  // "../victim" used from a folder one level down would overwrite it.
  kept_ = "victim.xml";
  std::string victim = temp_ / kept_;
  cvtest::WriteText(victim, "keep me");
  cvtest::LogRecorder log;
  const char* names[] = {"../victim", "../../victim", "a/b", "/tmp/x", "", ".", "..", nullptr};
  for (const char* name : names) {
    // Cleared for each name, so that an earlier message cannot stand in for a missing one.
    log.Clear();
    char reply[8];
    EXPECT_EQ(DataReport("guid", name, 1, Document(), reply, sizeof(reply)), 0) << (name ? name : "(null)");
    EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "is not a plain file name")) << (name ? name : "(null)");
    EXPECT_EQ(cvtest::ReadText(victim), "keep me");
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(DataReportTest, ErrorStatusesCountAsNothing) {
  // 199 lies just below the accepted range and 302 must not count as success. The text has 26
  // characters, so a reply wrongly accepted would give 25 instead of 0.
  for (int status : {500, 404, 302, 199}) {
    server_.Answer(status, "error text from the server");
    char reply[64];
    EXPECT_EQ(DataReport("guid", "report", 1, Document(), reply, sizeof(reply)), 0) << status;
  }
  server_.Answer(201, "created");
  char reply[64];
  EXPECT_EQ(DataReport("guid", "report", 1, Document(), reply, sizeof(reply)), 6);
}

TEST_F(DataReportTest, ASilentServerEndsTheCallInTime) {
  server_.Silent();
  char reply[16];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DataReport("guid", "report", 1, Document(), reply, sizeof(reply)), 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound shows that the call really waited for an answer, the upper one that it gave up
  // by itself. The recorded request proves that the connection was made.
  EXPECT_GE(seconds, 4.5);
  EXPECT_LT(seconds, 6.0);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(DataReportTest, NothingListensThere) {
  // A port that was just free: the connection is refused at once.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed structure, so the system picks a free one, which
  // getsockname then reads back. The socket never listens and is closed before the report is sent.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  setenv("CV_DATA_REPORT_HOST", ("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
  char reply[16];
  EXPECT_EQ(DataReport("guid", "report", 1, Document(), reply, sizeof(reply)), 0);
}

}  // namespace
