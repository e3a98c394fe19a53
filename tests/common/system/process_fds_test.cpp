// Starting a process with its descriptors given: the child sees the mapped ones and nothing else.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "common/system/process.h"
#include "common/system/sync.h"

namespace {

TEST(CvProcessFds, TheChildSeesOnlyTheMappedDescriptors) {
  int out[2], extra[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe(extra), 0);
  // Inheritable on purpose and far up: a plain start would hand it on.
  int stray = fcntl(extra[0], F_DUPFD, 60);
  ASSERT_GE(stray, 60);
  // The child's 1 is our pipe, 3 and 4 the two ends of another; 0 and 2 are /dev/null. Source 1
  // lands on 3 and must not be overwritten before it is copied.
  int fds[5] = {-1, out[1], -1, extra[0], extra[1]};
  const char* argv[] = {"/bin/sh", "-c",
                        "for f in /proc/$$/fd/*; do echo ${f##*/}; done; echo hi >&4; readlink /proc/$$/fd/0", nullptr};
  HANDLE child = CvStartProcessWithFds("/bin/sh", argv, nullptr, fds, 5);
  ASSERT_NE(child, nullptr);
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  ASSERT_EQ(CvWaitForSyncObject(child, 10000), kCvWaitSignaled);
  CvCloseSyncObject(child);
  std::set<std::string> seen;
  std::istringstream lines(text);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (line.find('/') == std::string::npos) seen.insert(line);
    last = line;
  }
  // The shell's listing holds a descriptor of its own; ours beyond 0..4 are not there.
  EXPECT_EQ(seen.count(std::to_string(stray)), 0u) << "an unmapped descriptor was inherited";
  close(stray);
  for (const char* want : {"0", "1", "2", "3", "4"}) EXPECT_EQ(seen.count(want), 1u) << want;
  EXPECT_EQ(last, "/dev/null");
  // What the child wrote to its 4 comes out of our extra pipe.
  close(extra[1]);
  ssize_t n = read(extra[0], buf, sizeof(buf));
  close(extra[0]);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::string(buf, 3), "hi\n");
}

}  // namespace
