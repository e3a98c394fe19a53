// The headless message box: logged and answered from the scripted answers.
#include "platform/system/message_box.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "common/log/log.h"

namespace {

// Answers each box from a shared script, else from a presenter, else with the box type's default
// button. The lock guards the answer text, the read position and the two flags that choose between
// the environment and a call; the counter and presenter are atomics outside it. Zero means "no
// answer yet" on the way through.
std::mutex g_lock;
std::string g_answers;
size_t g_next = 0;
bool g_set_by_call = false;
bool g_env_read = false;
std::atomic<int> g_count{0};
std::atomic<CvMessageBoxPresenter> g_presenter{nullptr};

// The index of a name equals its ID constant, so "yes" and "6" both give IDYES. An unknown word
// gives 0 and so leads to the default button.
int ParseAnswer(const std::string& word) {
  static const char* const kNames[] = {"", "ok", "cancel", "abort", "retry", "ignore", "yes", "no"};
  for (int i = 1; i <= 7; ++i)
    if (strcasecmp(word.c_str(), kNames[i]) == 0) return i;
  if (word.size() == 1 && word[0] >= '1' && word[0] <= '7') return word[0] - '0';
  return 0;
}

int DefaultAnswer(unsigned type) {
  static const int kButtons[6][3] = {
      {IDOK, 0, 0},                     // MB_OK
      {IDOK, IDCANCEL, 0},              // MB_OKCANCEL
      {IDABORT, IDRETRY, IDIGNORE},     // MB_ABORTRETRYIGNORE
      {IDYES, IDNO, IDCANCEL},          // MB_YESNOCANCEL
      {IDYES, IDNO, 0},                 // MB_YESNO
      {IDRETRY, IDCANCEL, 0},           // MB_RETRYCANCEL
  };
  unsigned kind = type & 0xF;
  if (kind > 5) kind = 0;
  unsigned which = (type >> 8) & 0xF;  // MB_DEFBUTTON2 = 1, MB_DEFBUTTON3 = 2
  // A default-button number the box does not have falls back to the first button. MB_YESNO with
  // MB_DEFBUTTON2 gives IDNO, while MB_OKCANCEL with MB_DEFBUTTON3 gives IDOK.
  if (which > 2 || kButtons[kind][which] == 0) which = 0;
  return kButtons[kind][which];
}

// The next scripted answer; 0 when none is left. scripted tells whether any were given.
int NextAnswer(bool* scripted) {
  std::lock_guard<std::mutex> lock(g_lock);
  // The environment is read once, at the first box, and not at all if answers were set by call
  // before that.
  if (!g_set_by_call && !g_env_read) {
    const char* env = getenv("CV_MESSAGEBOX_ANSWERS");
    g_answers = env != nullptr ? env : "";
    g_next = 0;
    g_env_read = true;
  }
  *scripted = !g_answers.empty();
  while (g_next < g_answers.size()) {
    size_t comma = g_answers.find(',', g_next);
    if (comma == std::string::npos) comma = g_answers.size();
    std::string word = g_answers.substr(g_next, comma - g_next);
    g_next = comma + 1;
    while (!word.empty() && word.front() == ' ') word.erase(word.begin());
    while (!word.empty() && word.back() == ' ') word.pop_back();
    // Blank items are passed over without using up a box: "yes,,no" answers two boxes.
    if (word.empty()) continue;
    return ParseAnswer(word);
  }
  return 0;
}

}  // namespace

int CvPlatformMessageBox(const char* text, const char* caption, unsigned type) {
  g_count.fetch_add(1);
  bool scripted = false;
  int answer = NextAnswer(&scripted);
  CvMessageBoxPresenter presenter = g_presenter.load();
  // A used-up script still counts as scripted, so the presenter is not called then. The lock is
  // already released here, so a slow presenter does not hold up other boxes.
  if (answer == 0 && !scripted && presenter != nullptr) answer = presenter(text, caption, type);
  if (answer == 0) answer = DefaultAnswer(type);
  K7Log(K7LOG_ALWAYS, "MessageBox [%s] %s -> %d", caption != nullptr ? caption : "",
        text != nullptr ? text : "", answer);
  return answer;
}

void CvSetMessageBoxAnswers(const char* answers) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_answers = answers != nullptr ? answers : "";
  g_next = 0;
  g_set_by_call = true;
}

void CvSetMessageBoxPresenter(CvMessageBoxPresenter presenter) { g_presenter.store(presenter); }

int CvMessageBoxCount() { return g_count.load(); }
