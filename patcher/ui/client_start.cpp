// The start button, the client's command line and the client start.
#include "patcher/ui/client_start.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/system/desktop.h"
#include "common/system/process.h"
#include "common/system/time_utils.h"
#include "common/text/code_page.h"
#include "common/text/format.h"
#include "common/text/string_utils.h"
#include "patcher/engine/client_files.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/launch_tokens.h"
#include "patcher/engine/patch_app.h"
#include "patcher/fs/host_io.h"
#include "patcher/ui/client_token.h"
#include "patcher/ui/launcher_link.h"
#include "patcher/ui/patch_window.h"
#include "patcher/ui/web_view.h"
#include "platform/system/message_box.h"

namespace {

// Decides what a press of the start button leads to and starts the game client in place of the
// patcher. StartGameClient tries its cases in order and each one that applies returns, so
// LaunchGameClient is reached only when none did. The program comes from ClientExecutablePath and
// the arguments from BuildClientArgv, which puts Token before Switches. Launch kind, service
// address and settings are read from PatchApp at the moment of the start. The lock guards the test
// path alone.
std::mutex g_exe_lock;
std::string g_exe_for_test;

// Returns a copy, so the caller can use the path without holding the lock.
std::string ExePath() {
  {
    std::lock_guard<std::mutex> hold(g_exe_lock);
    if (!g_exe_for_test.empty()) return g_exe_for_test;
  }
  char path[4096] = {};
  CvGetProcessPath(path, sizeof path);
  return path;
}

std::string Token() {
  PatchApp* app = GetPatchApp();
  ClientTokenFields fields;
  in_addr addr = {};
  if (inet_pton(AF_INET, app->service.auth_ip.c_str(), &addr) == 1) memcpy(fields.ip, &addr.s_addr, 4);
  // Keeps the low 16 bits: 70000 would become 4464.
  fields.port = static_cast<uint16_t>(app->service.auth_port & 0xFFFF);
  fields.service = app->auth_svc;
  uint8_t random[4];
  ClientTokenRandom(random);
  char text[kClientTokenChars + 1];
  EncodeClientToken(fields, random, text);
  return text;
}

// The switches after the token, by launch kind; each element one argument of the client.
std::vector<std::string> Switches() {
  // The order of the tests is the precedence: a launcher token wins over the other kinds, and the
  // plain login key is looked at last.
  PatchApp* app = GetPatchApp();
  if (app->orvel_parser != nullptr) {
    if (!app->orvel_parser->Validate()) return {"-j"};
    std::string head;
    for (int i = 0; i < OrvelTokenParser::kHeadFields; ++i) {
      if (i > 0) head += '|';
      head += app->orvel_parser->Field(i);
    }
    return {"-j", head, app->orvel_parser->Tail()};
  }
  if (app->dummy_provider != nullptr) return {};
  if (app->thailand_parser != nullptr) {
    return {"-y", "-locale", CvGetLocaleString(app->thailand_parser->locale()), "-instant_token",
            app->thailand_parser->token()};
  }
  if (app->nft_parser != nullptr) {
    // login_key is passed even when empty, so that -instant_token keeps a value of its own and
    // -region is not read as one.
    return {"-k", "-locale", CvGetLocaleString(app->nft_parser->locale()), "-instant_token", app->login_key,
            "-region", app->nft_parser->GetRegion()};
  }
  if (app->login_key[0] != 0) return {"-k", app->login_key};
  return {"-k"};
}

// folder/name as the host spells it: the folder's last part and the name are matched in any case
// when missing as spelled, as the Windows file system finds them (a client that an older
// extraction left in lower case still starts); as given when nothing matches.
std::string InAnyCase(const std::string& folder, const char* name) {
  // For /games/bin32 the parent is /games and the relative path is bin32/ plus the name. A folder
  // without a slash is looked up from the current folder.
  const size_t cut = folder.rfind('/');
  const std::string parent = cut == std::string::npos ? "." : cut == 0 ? "/" : folder.substr(0, cut);
  const std::string relative = (cut == std::string::npos ? folder : folder.substr(cut + 1)) + "/" + name;
  std::string matched;
  bool whole = false;
  const int root = host_io::OpenFolder(parent.c_str());
  if (root >= 0) {
    host_io::MatchCaseBeneath(root, relative, &matched, &whole);
    host_io::CloseDescriptor(root);
  }
  // Also taken when the parent could not be opened, since whole is then still false.
  if (!whole) return folder + "/" + name;
  return (cut == std::string::npos ? std::string() : folder.substr(0, cut + 1)) + matched;
}

void Terminate(int code) {
  PatchWindow::terminate_process(code);
}

}  // namespace

void SetClientStartExePathForTest(const char* path) {
  std::lock_guard<std::mutex> hold(g_exe_lock);
  g_exe_for_test = path != nullptr ? path : "";
}

// The result holds at least the token, which BuildClientArgs relies on for argv[0]. Each call
// draws new random bytes, so two calls in the same state normally give different tokens.
std::vector<std::string> BuildClientArgv() {
  std::vector<std::string> argv = {Token()};
  for (std::string& s : Switches()) argv.push_back(std::move(s));
  return argv;
}

char* BuildClientArgs(char* buffer, int size) {
  if (buffer == nullptr || size < 25) {
    // Callers must read the returned pointer: here it is a shared empty text, not their buffer.
    static char empty[1] = {0};
    return empty;
  }
  memset(buffer, 0, static_cast<size_t>(size));
  std::vector<std::string> argv = BuildClientArgv();
  std::string text = argv[0];
  if (argv.size() > 1) {
    // The text form joins the parts as the client reads them: the head fields of a launcher
    // token and its tail are one "-j" value pair.
    for (size_t i = 1; i < argv.size(); ++i) text += " " + argv[i];
  }
  CvCopySafeUtf(buffer, size, text.c_str());
  return buffer;
}

std::string ClientExecutablePath(const char* exe_path, bool run64) {
  std::string exe = exe_path != nullptr ? exe_path : "";
  size_t slash = exe.rfind('/');
  std::string folder = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
  // The folders and the program's name are the client files table's, which the extraction
  // writes them by.
  const ClientFolder& started = StartedClientFolder(run64);
  if (run64) {
    size_t cut = folder.rfind('/');
    std::string parent = cut == std::string::npos ? std::string() : folder.substr(0, cut + 1);
    // Only the last folder is rewritten: /bin32/game/bin32 becomes /bin32/game/bin64.
    std::string own = cut == std::string::npos ? folder : folder.substr(cut + 1);
    char replaced[1024];
    CvReplaceStringI(replaced, sizeof replaced, own.c_str(), kClientFolder, started.folder);
    folder = parent + replaced;
  }
  return InAnyCase(folder, started.program);
}

void LaunchGameClient() {
  PatchApp* app = GetPatchApp();
  // Ending the patcher before the patch is complete would leave a half-patched game behind.
  if (app->state != PS_COMPLETED) {
    K7Log(K7LOG_ERROR, "ERROR: the client can start only when patching is complete (state %d)", static_cast<int>(app->state));
    return;
  }
  std::string path = ClientExecutablePath(ExePath().c_str(), app->user_settings.run_64bit_client && app->allow_64bit);
  std::vector<std::string> args = BuildClientArgv();
  // The pointers borrow from path and args, so neither may change or go away before the process is
  // started.
  std::vector<const char*> argv = {path.c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  // There is no way back from here: a failed start ends the patcher just as a successful one does.
  app->CloseMutexes();
  app->CloseSemaphore();
  const int fds[3] = {0, 1, 2};
  HANDLE child = CvStartProcessWithFds(path.c_str(), argv.data(), nullptr, fds, 3);
  if (child == nullptr) {
    K7Log(K7LOG_ALWAYS, "ERROR start process.(%d)", errno);
    Terminate(-1);
    return;
  }
  CvCloseSyncObject(child);
  K7Log(K7LOG_ALWAYS, "starting duskmere...");
  Terminate(0);
}

bool StartGameClient() {
  PatchApp* app = GetPatchApp();
  // 1.
  if (app->thailand_parser != nullptr && app->config.patch_only) {
    char text[256];
    // A result of 0 means nothing was converted, and the message is then shown in its stored
    // encoding.
    if (CvMultiToAcp(text, sizeof text, app->config.patch_only_message.c_str()) == 0) {
      CvCopySafeUtf(text, sizeof text, app->config.patch_only_message.c_str());
    }
    CryMessageBox(text, "Info", MB_OK);
    return false;
  }
  // 2.
  WebView* view = GetWebView();
  // Without a view the page's version counts as 0, so a license version of 0 or more passes the
  // next test.
  int32_t pageLegal = view != nullptr ? view->page_legal_version : 0;
  if (app->service.license_version < pageLegal) {
    if (PatchWindow* window = GetPatchWindow()) window->DisableDrag();
    if (view != nullptr) view->P2WPopupLegal();
    return true;
  }
  // 3.
  if (app->orvel_parser != nullptr) {
    uint64_t tokenTime = static_cast<uint64_t>(app->orvel_parser->TimeField());
    uint64_t now = CvGetCurrentFileTime();
    // The subtraction is unsigned: a difference of 1499 still starts the client and 1500 hands
    // over, while a token time ahead of the clock wraps to a huge age and hands over too.
    if (now - tokenTime >= kLauncherHandOverAge) {
      bool newly = false;
      if (LauncherConnect(&newly)) {
        // The first contact goes out only on a connection made by this call. A failed send forgets
        // the link, so the next press connects and introduces itself again. Both sizes count the
        // terminator: 36 characters travel as 37 bytes.
        bool sent = !newly || LauncherSend(0, kLauncherFirstContact, static_cast<uint32_t>(strlen(kLauncherFirstContact) + 1));
        if (sent) sent = LauncherSend(0, kLauncherTokenRequest, static_cast<uint32_t>(strlen(kLauncherTokenRequest) + 1));
        if (sent) return true;
      }
      // The client is not started with the old token; the press still counts as handled.
      K7Log(K7LOG_ERROR, "ERROR: failed to find Orvel Launcher Window.");
      return true;
    }
  }
  // 4.
  LaunchGameClient();
  return true;
}

bool PatchWindow::StartClient() { return StartGameClient(); }
// Skips the button's checks, but the completion check in LaunchGameClient still holds.
void PatchWindow::LaunchClient() { LaunchGameClient(); }
void LaunchClient() { LaunchGameClient(); }
