// The page bridge: the page's commands, its configuration and the properties it is sent.
#include "patcher/ui/page_bridge.h"

#include <cmath>
#include <strings.h>

#include <cstring>
#include <limits>
#include <mutex>

#include "common/crash/crash_secrets.h"
#include "common/log/log.h"
#include "common/text/format.h"
#include "common/text/locale.h"
#include "common/text/string_utils.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/page_link.h"
#include "patcher/engine/patch_app.h"
#include "patcher/ui/patch_window.h"
#include "patcher/ui/user_settings.h"
#include "patcher/ui/web_view.h"
#include "patcher/ui/web_view_choice.h"

using nlohmann::json;

namespace {

// The message slots whose texts are used as formats, and the one opened as a web address.
constexpr int kFormatSlots[] = {MSG_INSUFFICIENT_VOLUME, MSG_CAUTIOUS_DRIVER};
constexpr int kAddressSlot = MSG_DRIVER_HELP;

// The page's keys of the twelve message slots, in slot order.
const char* const kMessageKeys[PatchApp::kMessageCount] = {
    "insufficientVolume", "patchServerDown",       "brokenGameData",      "cdnFailed",
    "torrentDownFailed",  "cautiousDriver",        "cautionsDriverNetwork", "cautionsDriverVideo",
    "cautionsDriverHelp", "servicePackWarning",    "warningMultiClient",  "nextMedia",
};

// The conversions of a format text in order ("f", "s", "lld", ...); false for one that takes its
// width from the arguments or writes through them.
bool Conversions(const char* text, std::string* out) {
  // Flags, width and precision are dropped but length modifiers stay: "%5.1f" and "%f" both give
  // "f,", while "%d" gives "d," and "%lld" gives "lld,". A text without conversions succeeds with
  // an empty list.
  out->clear();
  for (const char* p = text; *p != 0; ++p) {
    if (*p != '%') continue;
    ++p;
    // "%%" prints a percent sign and takes no argument, so it is not listed.
    if (*p == '%') continue;
    while (*p != 0 && strchr("-+ #0", *p) != nullptr) ++p;
    while ((*p >= '0' && *p <= '9') || *p == '.' || *p == '*') {
      if (*p == '*') return false;
      ++p;
    }
    // Digits are accepted here as well, so that a modifier such as I64 stays whole: "%I64d" gives
    // "I64d,".
    std::string conv;
    while (*p != 0 && strchr("hlLqjztI0123456789", *p) != nullptr) conv += *p++;
    // A text that ends inside a conversion, such as "50%", is refused. Going on would also let the
    // loop step past the terminator.
    if (*p == 0) return false;
    if (*p == 'n') return false;
    conv += *p;
    *out += conv;
    *out += ',';
  }
  return true;
}

// The match is case-sensitive and looks at the scheme alone.
bool IsHttpAddress(const char* text) {
  return strncmp(text, "http://", 7) == 0 || strncmp(text, "https://", 8) == 0;
}

// An integer of the page: a number is cut toward zero and clamped to the 32-bit range; anything
// else (missing, null for NaN, text) is 0.
int32_t PageInt(const json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_number()) return 0;
  double d = it->get<double>();
  if (std::isnan(d)) return 0;
  // The range is tested before the cast, because casting a double that does not fit is undefined.
  // 3000000000 gives 2147483647, and -7.9 gives -7.
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

// A missing key or a value of another type gives an empty text. The type is tested first because
// get would throw on a mismatch.
std::string PageText(const json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The region parser wins when both exist. The result is null for a launch with neither, and
// callers must test for it.
ThailandParser* LaunchParser(PatchApp* app) {
  if (app->thailand_parser != nullptr) return app->thailand_parser;
  return app->nft_parser;
}

// The parser's locale from a saved index: the kept locales as they are, other known ones en_sg;
// anything else leaves it.
void NormalizeLocale(ThailandParser* parser, int32_t index) {
  switch (index) {
    case LOCALE_KO:
    case LOCALE_ZH_TW:
    case LOCALE_TH:
    case LOCALE_IND:
    case LOCALE_EN_SG:
      parser->set_locale(static_cast<Locale>(index));
      break;
    default:
      if (index >= 0 && index < LOCALE_EN_SG) parser->set_locale(LOCALE_EN_SG);
      break;
  }
}

bool Allow64Bit(const PatchApp* app) { return app->allow_64bit && app->config.use_64binaries; }

void CommandSetLang(WebView* view, const json& args) {
  PatchApp* app = GetPatchApp();
  ThailandParser* parser = LaunchParser(app);
  if (parser == nullptr) return;
  UserSettings* settings = GetUserSettings();
  // The parser is brought to the saved locale first, so the comparison below is made against the
  // saved choice even if nothing has set the parser yet.
  NormalizeLocale(parser, settings->locale_index);
  // Until SetLang has sent the first lang and instanceToken, the page's choice is ignored.
  if (view->lang_pending) return;
  std::string code = !args.empty() && args[0].is_string() ? args[0].get<std::string>() : std::string();
  // The second view reads the code into a 6-byte buffer.
  if (!UseCefWebView && code.size() > 5) code.resize(5);
  // Choosing the current language again, in any letter case, neither answers the page nor saves.
  if (strcasecmp(code.c_str(), CvGetLocaleString(parser->locale())) == 0) return;
  Locale looked = CvGetLocaleFromString(code.c_str());
  NormalizeLocale(parser, looked);
  // The index is saved as looked up, while the page is told the parser's locale. The two differ
  // when NormalizeLocale put en_sg in its place; a later call maps the saved index the same way.
  settings->locale_index = looked;
  view->SetDataString("lang", CvGetLocaleString(parser->locale()));
  if (PatchWindow* window = GetPatchWindow()) window->SaveUserSettings();
}

void CommandSetLoginKey(const json& args) {
  if (args.size() != 2) {
    K7Log(K7LOG_ERROR, "more argument values are required.");
    return;
  }
  PatchApp* app = GetPatchApp();
  std::string key = args[0].is_string() ? args[0].get<std::string>() : std::string();
  std::string channel = args[1].is_string() ? args[1].get<std::string>() : std::string();
  // The second view reads the channel code into 15 bytes.
  if (!UseCefWebView && channel.size() > 15) channel.resize(15);
  // Cleared in full, so that no tail of a longer earlier key stays behind a shorter one.
  memset(app->login_key, 0, sizeof(app->login_key));
  CvCopySafeUtf(app->login_key, PatchApp::kLoginKeySize, key.c_str());
  // Registered from the stored copy, so a key cut to the buffer is registered in the form the
  // program holds.
  if (app->login_key[0] != 0) CvAddCrashReportSecret(app->login_key, strlen(app->login_key));
  // Only the index is kept; OnPageLoadStart turns it back into a code for the page.
  app->channel_index = app->GetChannelIndex(channel.c_str());
}

}  // namespace

bool PageTextFitsSlot(int slot, const char* text) {
  // A missing key gives an empty text: nothing to format or open.
  if (text[0] == 0) return true;
  if (slot == kAddressSlot) return IsHttpAddress(text);
  for (int s : kFormatSlots) {
    if (s != slot) continue;
    std::string page, builtin;
    // The program passes the arguments that the built-in text expects, so kinds and order must
    // agree. If the built-in list is "f,s,", a page text giving "s,f," would make a number be read
    // as a pointer. Wording and precision may differ.
    return Conversions(text, &page) && Conversions(PatchApp::DefaultMessage(slot), &builtin) && page == builtin;
  }
  return true;
}

bool ApplyPageConfig(WebView* view, const json& args) {
  PatchApp* app = GetPatchApp();
  if (args.size() != 1 || !args[0].is_object()) {
    if (UseCefWebView) {
      K7Log(K7LOG_ALWAYS, "[CEF] ERROR: SetConfig() no argument.");
      // Not the settings: the run must not go on with empty service addresses, so the gate stays
      // shut and the page is asked again.
      view->OnConfigRefused();
    } else {
      K7Log(K7LOG_ALWAYS, "[AWE] ERROR: jsSetConfig() no argument.");
      GetPageLink()->SignalLoadFailed();
    }
    return false;
  }
  const json& config = args[0];
  // Held on the view for now; StartClient later copies it to license_version.
  view->page_legal_version = PageInt(config, "legalVersion");
  int32_t port = PageInt(config, "serverPort");
  std::string name = PageText(config, "serverName");
  char address[256];
  CvFormatString(address, sizeof(address), "http://%s:%d/", name.c_str(), static_cast<int>(port));
  app->client.SetBaseUrl(address);
  CvFormatString(address, sizeof(address), "http://%s/", PageText(config, "cdn").c_str());
  app->client.SetUpdateUrl(address);
  // Only the low byte is kept: 257 becomes 1, and -1 becomes 255.
  app->auth_svc = static_cast<uint8_t>(PageInt(config, "authSVC") & 0xFF);
  {
    // Held over the whole loop and tessel_param, so a reader that takes the same lock finds one
    // complete set of texts, not a mix of old and new.
    std::lock_guard<std::mutex> hold(PageTextLock());
    for (int i = 0; i < PatchApp::kMessageCount; ++i) {
      std::string text = PageText(config, kMessageKeys[i]);
      // An absent key passes this test as an empty text and empties its slot; the built-in text
      // returns only for a refused one.
      if (!PageTextFitsSlot(i, text.c_str())) {
        K7Log(K7LOG_WARNING, "page text of %s refused; the built-in text stays", kMessageKeys[i]);
        text = PatchApp::DefaultMessage(i);
      }
      // Cut to the slot at a whole character.
      CvCopySafeUtf(app->messages[i], PatchApp::kMessageSize, text.c_str());
    }
    app->tessel_param = PageText(config, "tessel").c_str();
  }
  // Signalled after the addresses and texts are stored, because whoever waits for the settings may
  // use them at once.
  GetPageLink()->SignalConfig();
  // The second view takes a region launch's page version as accepted at once.
  if (!UseCefWebView && app->thailand_parser != nullptr) {
    app->service.license_version = view->page_legal_version;
    if (PatchWindow* window = GetPatchWindow()) window->SaveUserSettings();
  }
  return true;
}

// Names are matched exactly, including the small first letter of "setLang". True means that the
// name is known, not that the command succeeded: it is also returned when there is no window, when
// a toggle is not allowed or when SetConfig refuses its argument.
bool RunPageCommand(WebView* view, const std::string& name, const json& args) {
  PatchApp* app = GetPatchApp();
  PatchWindow* window = GetPatchWindow();
  UserSettings* settings = GetUserSettings();
  if (name == "SetConfig") {
    ApplyPageConfig(view, args);
  } else if (name == "Minimize") {
    if (window != nullptr) window->Minimize();
  } else if (name == "Close") {
    if (window != nullptr) window->Close();
  } else if (name == "Pause") {
    if (window != nullptr) window->Pause();
  } else if (name == "Resume") {
    if (window != nullptr) window->Resume();
  } else if (name == "StartClient") {
    bool started = window != nullptr && window->StartClient();
    // Under the second view a failed start closes the patcher. Unless files are being applied,
    // Close ends the process, and the line below is not reached.
    if (!started && !UseCefWebView && window != nullptr) window->Close();
    // Set after StartClient, which therefore still runs with the earlier accepted version.
    app->service.license_version = view->page_legal_version;
  } else if (name == "AgreeLegal") {
    if (window != nullptr) {
      window->SaveUserSettings();
      window->LaunchClient();
    }
  } else if (name == "ToggleAutoStartClient") {
    settings->auto_start_client = !settings->auto_start_client;
    SetAutoStartClient(view, settings->auto_start_client);
    if (window != nullptr) window->SaveUserSettings();
  } else if (name == "ToggleRun64bitClient") {
    // Where 64-bit is not allowed, the setting stays and the page gets no answer.
    if (Allow64Bit(app)) {
      settings->run_64bit_client = !settings->run_64bit_client;
      SetRun64BitClient(view, settings->run_64bit_client);
      if (window != nullptr) window->SaveUserSettings();
    }
  } else if (name == "setLang") {
    CommandSetLang(view, args);
  } else if (name == "SetLoginKey") {
    CommandSetLoginKey(args);
  } else {
    return false;
  }
  return true;
}

void SetIsFromWeb(WebView* view, bool flag) { view->SetDataBool("isFromWeb", flag); }
void SetChannelling(WebView* view, const char* code) { view->SetDataString("channelling", code); }

void SetProgress(WebView* view, int64_t step, int64_t goal) {
  // A double holds whole numbers exactly up to 2^53, far above the size of a download in bytes.
  view->SetDataDouble("step", static_cast<double>(step));
  view->SetDataDouble("goal", static_cast<double>(goal));
}

void SetAutoStartClient(WebView* view, bool flag) { view->SetDataBool("autoStartClient", flag); }

void SetRun64BitClient(WebView* view, bool flag) {
  // This asks only for use_64binaries, not for allow_64bit as Allow64Bit does, so the page can be
  // sent the property while its toggle is refused.
  if (GetPatchApp()->config.use_64binaries) view->SetDataBool("run64BitClient", flag);
}

void SetLang(WebView* view) {
  ThailandParser* parser = LaunchParser(GetPatchApp());
  if (parser == nullptr) return;
  // Done on each call, even when the page has had its language already, so the parser follows the
  // saved index after a reload.
  NormalizeLocale(parser, GetUserSettings()->locale_index);
  if (!view->lang_pending) return;
  view->lang_pending = false;
  view->SetDataString("lang", CvGetLocaleString(parser->locale()));
  view->SetDataString("instanceToken", parser->token());
}

void OnPageLoadStart(WebView* view) {
  PatchApp* app = GetPatchApp();
  PatchWindow* window = GetPatchWindow();
  UserSettings* settings = GetUserSettings();
  SetIsFromWeb(view, app->login_key[0] != 0);
  SetChannelling(view, PatchApp::ChannelCode(app->channel_index));
  SetProgress(view, 0, 0);
  // Loaded before the two switches below are read, so the page is sent the stored choices.
  if (window != nullptr) window->LoadUserSettings();
  SetAutoStartClient(view, settings->auto_start_client);
  // A stored "off" is turned on again at each page load where 64-bit is allowed, so switching it
  // off lasts only until the next load.
  if (Allow64Bit(app) && !settings->run_64bit_client) {
    settings->run_64bit_client = true;
    if (window != nullptr) window->SaveUserSettings();
  }
  SetRun64BitClient(view, settings->run_64bit_client);
  SetLang(view);
}

void OnPageLoadEnd(WebView* view) {
  SetProgress(view, 0, 0);
  // The page's answer comes back as the SetConfig command, which RunPageCommand hands to
  // ApplyPageConfig.
  view->P2WSetConfig();
}
