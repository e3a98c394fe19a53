// Launch arguments: PatchApp::ParseCommandLine by launch mode, the channel table, tokens that
// arrive later from the publisher's launcher, and the arguments of a relaunch.
#include <cstring>

#include "common/crash/crash_secrets.h"
#include "common/log/log.h"
#include "common/system/process.h"
#include "common/text/string_utils.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/patch_app.h"
#include "platform/system/registry.h"

namespace {

// The position in this table is the channel number, so "cv" is 0 and "kb" is 2. Reordering it
// changes which page address in launcher_urls a code selects.
const char* const kChannelCodes[PatchApp::kChannelUnknown] = {"cv", "ka", "kb", "kc", "kd", "ke", "kf"};

const char kVexClientKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vex-client.exe";

bool IsHttpUrl(const char* s) { return strncmp(s, "http://", 7) == 0 || strncmp(s, "https://", 8) == 0; }

void RegisterSecret(const std::string& s) {
  if (!s.empty()) CvAddCrashReportSecret(s.data(), s.size());
}

}  // namespace

const char* PatchApp::ChannelCode(int index) {
  if (index < 0 || index >= kChannelUnknown) return "";
  return kChannelCodes[index];
}

int PatchApp::GetChannelIndex(const char* code) const {
  if (code == nullptr) return kChannelUnknown;
  for (int i = 0; i < kChannelUnknown; ++i) {
    if (CvCompareStringI(code, kChannelCodes[i]) == 0) return i;
  }
  return kChannelUnknown;
}

// The first parser present decides the mode, in the order tested here. nft_parser is not tested,
// because it only changes how many arguments ParseDefault expects. The parsers read their values
// from args[1] on.
bool PatchApp::ParseCommandLine() {
  if (!have_args_) return false;
  const std::vector<std::string>& args = args_;
  if (orvel_parser != nullptr) return ParseOrvel(args);
  if (dummy_provider != nullptr) return true;
  if (thailand_parser != nullptr) return ParseRegion(args);
  return ParseDefault(args);
}

bool PatchApp::ParseOrvel(const std::vector<std::string>& args) {
  // Without a token now, the launcher sends one later (OnLaunchToken).
  if (args.size() != 3) return true;
  char first[1024], second[1024];
  CvCopySafeUtf(first, sizeof(first), args[1].c_str());
  CvCopySafeUtf(second, sizeof(second), args[2].c_str());
  RegisterSecret(args[1]);
  RegisterSecret(args[2]);
  std::string text = first;
  // The launcher's token reaches this process as two arguments, while the parser splits one text
  // at its first blank. "1|2|3|4|5|0|7" and "00010000" are therefore joined again with a blank
  // between them.
  if (second[0] != 0) text += std::string(" ") + second;
  RegisterSecret(text);
  orvel_parser->SetText(text.c_str());
  // SetText has copied the text into the parser's own buffer, so this copy can be wiped before
  // parsing.
  explicit_bzero(text.data(), text.size());
  bool ok = orvel_parser->Parse();
  if (!ok) {
    char a[64], b[64];
    MaskSecret(first, a, sizeof(a));
    MaskSecret(second, b, sizeof(b));
    K7Log(K7LOG_ERROR, "ERROR: failed to parse(%s %s).", a, b);
  }
  // The wipe comes after the failure branch, which still needs both halves for its masked log
  // line.
  explicit_bzero(first, sizeof(first));
  explicit_bzero(second, sizeof(second));
  return ok;
}

bool PatchApp::ParseRegion(const std::vector<std::string>& args) {
  if (config.patch_only) return true;
  if (args.size() != 3) {
    // No token: the publisher's own client has to start the game instead.
    char client[512];
    if (CvRegGetString(CV_HKEY_LOCAL_MACHINE, kVexClientKey, "", client, sizeof(client)) &&
        strstr(client, "vex-client.exe") != nullptr) {
      if (CvShellExecute(nullptr, "runas", client, nullptr, nullptr, 1)) {
        K7Log(K7LOG_ERROR, "ERROR: execute vex client.");
      } else {
        K7Log(K7LOG_ERROR, "ERROR: failed to excute vex client.");
      }
    } else {
      K7Log(K7LOG_ERROR, "ERROR: can't find vex.");
    }
    // The result is false even when the other client was started, since this process has no token
    // to go on with.
    return false;
  }
  // Only the first three characters count, so a longer word that begins with VEX passes too, and
  // the size test turns away anything shorter.
  if (args[2].size() < 3 || CvComparePrefixI(args[2].c_str(), "VEX", 3) != 0) {
    K7Log(K7LOG_ERROR, "ERROR: can't parse token.");
    return false;
  }
  RegisterSecret(args[1]);
  thailand_parser->SetToken(args[1].c_str());
  thailand_parser->set_locale(LOCALE_EN_SG);
  return true;
}

bool PatchApp::ParseDefault(const std::vector<std::string>& args) {
  // One argument, "key&channel", follows args[0]; with nft_parser the locale and the region come
  // after it.
  const size_t expected = nft_parser != nullptr ? 4 : 2;
  if (args.size() != expected) {
    // The page may still hand over a login key and channel.
    channel_index = 0;
    return true;
  }
  if (nft_parser != nullptr) {
    nft_parser->SetLocale(args[2].c_str());
    nft_parser->SetRegion(args[3].c_str());
  }
  explicit_bzero(login_key, sizeof(login_key));
  CvCopySafeUtf(login_key, sizeof(login_key), args[1].c_str());
  RegisterSecret(args[1]);
  // The first '&' divides key and channel. For "abc&kb" the lookup of "kb" gives 2, and the wipe
  // from '&' on leaves "abc" in login_key.
  char* amp = strchr(login_key, '&');
  bool ok = false;
  if (amp == nullptr) {
    K7Log(K7LOG_ERROR, "ERROR: failed to parse(DT2)");
  } else {
    int index = GetChannelIndex(amp + 1);
    if (index == kChannelUnknown || index > launcher_url_count) {
      K7Log(K7LOG_ERROR, "ERROR: failed to parse(DT)");
    } else {
      explicit_bzero(amp, strlen(amp));
      // channel_index changes only once the code is accepted. After a failure it still holds the
      // earlier channel, which then picks the page to open.
      channel_index = index;
      // The key alone, as the client's command line and the page will carry it.
      if (login_key[0] != 0) CvAddCrashReportSecret(login_key, strlen(login_key));
      ok = true;
    }
  }
  if (ok) return true;
  // A rejected key must not stay behind, because RelaunchArguments builds its first argument from
  // login_key.
  explicit_bzero(login_key, sizeof(login_key));
  // A bad key or channel: the channel's page lets the user start again properly. Only a web
  // address is handed to the desktop.
  const CryStringT<char>& page = launcher_urls[channel_index >= 0 && channel_index < kLauncherUrlCount ? channel_index : 0];
  if (!page.IsEmpty() && IsHttpUrl(page.c_str())) CvShellExecute(nullptr, "open", page.c_str(), nullptr, nullptr, 1);
  return false;
}

// Here the token comes as one text with the blank already in it, so nothing is joined. A valid
// token starts the client at once; an invalid one is only logged, masked, and a later call can
// bring another.
void PatchApp::OnLaunchToken(const char* text) {
  if (orvel_parser == nullptr || text == nullptr) return;
  received_token_ = text;
  RegisterSecret(received_token_);
  orvel_parser->SetText(text);
  if (orvel_parser->Parse()) {
    LaunchClient();
    return;
  }
  char masked[64];
  MaskSecret(text, masked, sizeof(masked));
  K7Log(K7LOG_ERROR, "ERROR: failed to parse(%s).", masked);
}

// Builds the arguments that the matching Parse method accepts, without the leading args[0]. An
// empty list means that there is no valid publisher token or that the dummy mode is on.
std::vector<std::string> PatchApp::RelaunchArguments() const {
  std::vector<std::string> out;
  if (orvel_parser != nullptr) {
    if (!orvel_parser->Validate()) return out;
    // Parse has cut the head into separate fields, so it is put together again with '|' between
    // them; the tail goes out as the second argument, as ParseOrvel expects.
    std::string head;
    for (int i = 0; i < OrvelTokenParser::kHeadFields; ++i) {
      if (i > 0) head += '|';
      head += orvel_parser->Field(i);
    }
    out.push_back(head);
    out.push_back(orvel_parser->Tail());
    return out;
  }
  if (dummy_provider != nullptr) return out;
  if (thailand_parser != nullptr) {
    out.push_back(thailand_parser->token());
    out.push_back("VEX");
    return out;
  }
  // ParseDefault cut the channel off the key, so it is added back: "abc" with channel 2 becomes
  // "abc&kb".
  out.push_back(std::string(login_key) + "&" + ChannelCode(channel_index));
  if (nft_parser != nullptr) {
    out.push_back(CvGetLocaleString(nft_parser->locale()));
    out.push_back(nft_parser->GetRegion());
  }
  return out;
}
