// A stand-in for the game client, for tests and benchmarks of the client start (never shipped).
// With CV_SAMPLE_CLIENT_PING set it first writes one byte to standard output, so a caller can time
// the start. With CV_SAMPLE_CLIENT_RECORD naming a file it appends what it got there:
//
//   arg=<each argument after the program, one line each>
//   token=ok ip=<a.b.c.d> port=<n> service=<n>     (or token=bad)
//   fds=<its open descriptors, comma-separated>
//   lock=<1 when it took the client's single-instance lock, 0 when another holds it>
//   revision=<its revision stamp>
//   exe=<the program file that runs, as the system names it: which of the clients was started>
//   --
// and prints the same lines, each after "client: ", on standard output.
//
// It carries a revision stamp like the game client (the int64 alone in its ".corvane" section);
// the sample-install generator writes each copy's revision there.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/system/named_mutex.h"
#include "patcher/ui/client_token.h"

extern "C" {
__attribute__((section(".corvane"), used, aligned(8))) volatile const int64_t cv_sample_client_stamp = 0;
}

int main(int argc, char** argv) {
  if (getenv("CV_SAMPLE_CLIENT_PING") != nullptr) {
    char byte = 1;
    if (write(1, &byte, 1) != 1) return 3;
  }
  const char* record = getenv("CV_SAMPLE_CLIENT_RECORD");
  if (record == nullptr) return 0;
  // Descriptors first, before this program opens any of its own.
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
      fds += (fds.empty() ? "" : ",") + std::string(e->d_name);
    }
    closedir(d);
  }
  bool exists = true;
  HANDLE lock = CvCreateNamedMutex("Lumenfield", &exists);
  std::string text;
  for (int i = 1; i < argc; ++i) text += "arg=" + std::string(argv[i]) + "\n";
  ClientTokenFields token;
  if (argc > 1 && DecodeClientToken(argv[1], &token)) {
    char line[128];
    snprintf(line, sizeof line, "token=ok ip=%u.%u.%u.%u port=%u service=%u\n", token.ip[0], token.ip[1], token.ip[2],
             token.ip[3], token.port, token.service);
    text += line;
  } else {
    text += "token=bad\n";
  }
  text += "fds=" + fds + "\nlock=" + std::to_string(lock != nullptr && !exists ? 1 : 0) + "\n";
  text += "revision=" + std::to_string(static_cast<long long>(cv_sample_client_stamp)) + "\n";
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  text += "exe=" + std::string(exe, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
  FILE* f = fopen(record, "a");
  if (f == nullptr) return 2;
  fprintf(f, "%s--\n", text.c_str());
  fclose(f);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    printf("client: %s\n", text.substr(at, end - at).c_str());
    at = end + 1;
  }
  fflush(stdout);
  return 0;
}
