// The second web view over the web core.
#include "patcher/ui/awesomium_web_view.h"

#include <cstring>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/path/paths.h"
#include "common/system/desktop.h"
#include "common/text/string_utils.h"
#include "common/system/sync.h"
#include "common/text/format.h"
#include "patcher/engine/page_link.h"
#include "patcher/engine/patch_app.h"
#include "patcher/ui/page_bridge.h"
#include "patcher/ui/patch_window.h"
#include "platform/system/message_box.h"

using nlohmann::json;

namespace {

// The page's commands, bound as callbacks of patcherObject in this order.
const char* const kCommands[] = {"SetConfig",  "Minimize",   "Close",
                                 "Pause",      "Resume",     "StartClient",
                                 "AgreeLegal", "ToggleAutoStartClient", "ToggleRun64bitClient",
                                 "setLang",    "SetLoginKey"};

// Texts cut as the view's fixed buffers cut them (whole characters kept).
std::string Cut(const char* text, size_t bytes) {
  char buffer[2048];
  if (bytes >= sizeof(buffer)) bytes = sizeof(buffer) - 1;
  CvCopySafeUtf(buffer, static_cast<int>(bytes + 1), text != nullptr ? text : "");
  return buffer;
}

}  // namespace

std::string AwesomiumWebView::PluginFolder() {
  char base[kCvMaxPath] = {0};
  const PatchApp* app = GetPatchApp();
  if (app->working_folder[0] != 0) {
    CvCopyString(base, sizeof(base), app->working_folder);
  } else {
    CvCurrentDir(base, sizeof(base));
  }
  // The program's own folder is bin32 in lower case here, as every name the patcher writes; a
  // "Bin32" beside it would be a second folder on a case-sensitive system.
  return base[0] != 0 ? std::string(base) + "/bin32/plugins" : std::string();
}

const char* AwesomiumWebView::StringResource(int id) {
  switch (id) {
    case kStringReinstallKo:
      return "\xEC\x9E\xAC\xEC\x84\xA4\xEC\xB9\x98\xEA\xB0\x80 \xED\x95\x84\xEC\x9A\x94\xED\x95\xA9\xEB\x8B\x88\xEB\x8B\xA4.";
    case kStringReinstallJa:
      return "\xE5\x86\x8D\xE3\x82\xA4\xE3\x83\xB3\xE3\x82\xB9\xE3\x83\x88\xE3\x83\xBC\xE3\x83\xAB\xE3\x81\x8C\xE5\xBF\x85"
             "\xE8\xA6\x81\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82";
    case kStringReinstallEn:
      return "Reinstallation is required.";
    default:
      return "";
  }
}

AwesomiumWebView::AwesomiumWebView(const CvWebCoreConfig* config) { owns_core_ = InitializeAwesomium(config); }

AwesomiumWebView::~AwesomiumWebView() {
  if (view_ != nullptr) CvWebCoreDestroyView(view_);
  view_ = nullptr;
  ShutdownAwesomium();
  if (find_gate_ != nullptr) CvCloseSyncObject(find_gate_);
}

bool AwesomiumWebView::InitializeAwesomium(const CvWebCoreConfig* given) {
  CvWebCoreConfig config;
  if (given != nullptr) config = *given;
  char agent[260];
  CvFormatString(agent, sizeof(agent),
                 "Mozilla/5.0 (Duskmere; Windows; U; Windows NT 5.1; %s; en-US) AppleWebKit/531.3 (KHTML, like Gecko) "
                 "Version/3.2.1 Safari/531.3",
                 GetPatchApp()->allow_64bit ? "x64" : "x86");
  config.user_agent = agent;
  // Both folders keep their '/' (no ToBackslashPath): the browser is given paths of this system.
  if (config.user_data_path.empty()) {
    char save[kCvMaxPath];
    if (CvGetSaveGameDir(save, sizeof(save))) config.user_data_path = std::string(save) + "/Web";
  }
  if (config.plugin_path.empty()) config.plugin_path = PluginFolder();
  // Made with its parents, as the data folder is, even when the core runs already.
  if (!config.plugin_path.empty() && !CvMakeDir(config.plugin_path.c_str(), true)) {
    K7Log(K7LOG_WARNING, "[AWE] plug-in folder %s not made", config.plugin_path.c_str());
  }
  // A core started already (by a test) stays its starter's.
  if (CvWebCoreIsRunning()) return false;
  // The same-origin policy stays on: the page works with it, and without it any page the view
  // shows (an advert frame, a hijacked link) could read the service's answers.
  if (!CvWebCoreInitialize(config)) {
    K7Log(K7LOG_ERROR, "[AWE] failed to initialize the web core (browser %s)", config.browser_path.c_str());
    return false;
  }
  return true;
}

void AwesomiumWebView::ShutdownAwesomium() {
  if (owns_core_) CvWebCoreShutdown();
  owns_core_ = false;
}

bool AwesomiumWebView::Create(PatchWindow* window, int x, int y, int width, int height, bool shown, const char* url) {
  window_ = window;
  x_ = x;
  y_ = y;
  width_ = width;
  height_ = height;
  shown_ = shown;
  view_ = CvWebCoreCreateView(width, height);
  if (view_ == nullptr) {
    K7Log(K7LOG_ERROR, "[AWE] no web view");
    FailLoad();
    return false;
  }
  view_->SetListener(this);
  if (!view_->LoadUrl(url, "", "", "")) {
    K7Log(K7LOG_ERROR, "[AWE] the page could not be opened");
    FailLoad();
    return false;
  }
  view_->Focus();
  return true;
}

void AwesomiumWebView::FailLoad() {
  status_ = -1;
  GetPageLink()->SignalLoadFailed();
}

void AwesomiumWebView::Paint(CvPixels* back_buffer) {
  if (!shown_ || view_ == nullptr || back_buffer == nullptr || view_->IsLoading()) return;
  const CvWebCoreBuffer* frame = view_->Render();
  if (frame == nullptr || frame->pixels == nullptr) return;
  // The frame at its own size, clipped to the view.
  CvPixels source;
  source.pixels = const_cast<uint32_t*>(frame->pixels);
  source.width = frame->width < width_ ? frame->width : width_;
  source.height = frame->height < height_ ? frame->height : height_;
  source.pitch = frame->pitch;
  CvCopyPixels(source, back_buffer, x_, y_);
}

void AwesomiumWebView::OnMouseMove(int x, int y) {
  if (view_ != nullptr) view_->InjectMouseMove(x, y);
}

void AwesomiumWebView::OnLButtonDown(int, int) {
  if (view_ != nullptr) view_->InjectMouseDown();
}

void AwesomiumWebView::OnLButtonUp(int, int) {
  if (view_ != nullptr) view_->InjectMouseUp();
}

void AwesomiumWebView::OnMouseWheel(int, int, int delta) {
  if (view_ != nullptr) view_->InjectMouseWheel(static_cast<int16_t>(delta), 0);
}

void AwesomiumWebView::Update() { CvWebCoreUpdate(); }

void AwesomiumWebView::OnConfigWaitFailed() {
  HANDLE stop = GetPatchApp()->StopEvent();
  if (view_ != nullptr && !crashed_) {
    if (find_gate_ == nullptr) find_gate_ = CvCreateEvent(true);
    view_->RequestFind(kFindRequest, "connection reset", true, false, false);
    // The result comes through the next tick; a stop request ends the wait as well.
    void* objects[2] = {find_gate_, stop};
    CvWaitForMultipleSyncObjects(stop != nullptr ? 2 : 1, objects, false, INFINITE);
  }
  K7Log(K7LOG_ERROR, "[AWE] error load config");
}

void AwesomiumWebView::SignalFind() {
  if (find_gate_ != nullptr) CvSetEvent(find_gate_);
}

// ---- page-ward calls ----

int AwesomiumWebView::P2WStageChanged(const char* state_name) {
  if (view_ == nullptr) return 0;
  view_->CallJavascriptFunction("", "P2WStageChanged", {state_name != nullptr ? state_name : ""}, "");
  return 1;
}

void AwesomiumWebView::P2WPopupLegal() {
  if (view_ != nullptr) view_->CallJavascriptFunction("", "P2WPopupLegal", {"dummy"}, "");
}

void AwesomiumWebView::P2WSetConfig() {
  if (view_ != nullptr) view_->CallJavascriptFunction("", "P2WSetConfig", {"dummy"}, "");
}

void AwesomiumWebView::SetDataString(const char* key, const char* text) {
  if (view_ != nullptr) view_->SetObjectProperty(object_name_.c_str(), key, text != nullptr ? text : "");
}

void AwesomiumWebView::SetDataDouble(const char* key, double number) {
  if (view_ != nullptr) view_->SetObjectProperty(object_name_.c_str(), key, number);
}

void AwesomiumWebView::SetDataBool(const char* key, bool flag) {
  if (view_ != nullptr) view_->SetObjectProperty(object_name_.c_str(), key, flag);
}

// ---- the core's callbacks (user-interface thread) ----

void AwesomiumWebView::OnOpenExternalLink(const char* url, const char*) { CvWebCoreOpenExternalLink(Cut(url, 1023).c_str()); }

void AwesomiumWebView::OnBeginLoading(const char* url, const char*, int status, const char*, bool main_frame) {
  // A frame inside the page neither fails nor rescues it: its status is not the page's.
  if (!main_frame) return;
  status_ = status;
  if (status == 200) {
    view_->CreateObject(object_name_.c_str());
    for (const char* command : kCommands) view_->SetObjectCallback(object_name_.c_str(), command);
    OnPageLoadStart(this);
  } else {
    K7Log(K7LOG_ALWAYS, "[AWE] failed open page(%s)(%d)", Cut(url, 1023).c_str(), status);
  }
}

void AwesomiumWebView::OnFinishLoading() {
  int status = status_;
  if (status != 200) {
    K7Log(K7LOG_ALWAYS, "[AWE] loading failed(%d)", status);
    GetPageLink()->SignalLoadFailed();
    return;
  }
  shown_ = true;
  OnPageLoadEnd(this);
}

void AwesomiumWebView::OnJsCallback(const char* object, const char* callback, const json& args) {
  if (Cut(object, 511) != object_name_) return;
  std::string name = Cut(callback, 511);
  // A SetConfig without its one argument counts as a failed page: the worker's wait reports it.
  if (name == "SetConfig" && (args.size() != 1 || !args[0].is_object())) status_ = -1;
  if (!RunPageCommand(this, name, args)) K7Log(K7LOG_ALWAYS, "[AWE] unknown js function(%s).", name.c_str());
}

void AwesomiumWebView::OnWebViewCrashed() {
  K7Log(K7LOG_ALWAYS, "[AWE] web view crashed");
  crashed_ = true;
  // Without the page the worker would wait for ever; a page that configured already keeps its run.
  if (!GetPageLink()->ConfigArrived()) FailLoad();
  SignalFind();
}

void AwesomiumWebView::OnPluginCrashed(const char* plugin) {
  K7Log(K7LOG_ALWAYS, "[AWE] plugin crashed(%s)", plugin != nullptr ? plugin : "");
}

void AwesomiumWebView::OnJsConsoleMessage(const char* message, int line, const char* source) {
  K7Log(K7LOG_ALWAYS, "[AWE] %s(%d): %s", Cut(source, 1023).c_str(), line, Cut(message, 1023).c_str());
}

void AwesomiumWebView::OnGetFindResults(int request, int matches, int, int, bool final) {
  if (request != kFindRequest) return;
  if (matches > 0) {
    if (view_ != nullptr) view_->StopFind(true);
    const PatchApp* app = GetPatchApp();
    int id = kStringReinstallKo;
    if (app->orvel_parser != nullptr) id = kStringReinstallJa;
    else if (app->thailand_parser != nullptr || app->dummy_provider != nullptr || app->nft_parser != nullptr)
      id = kStringReinstallEn;
    CryMessageBox(StringResource(id), "", MB_OK);
  }
  if (final) SignalFind();
}

bool CreateWebView() {
  if (GetWebView() != nullptr) return false;
  InstallWebView(new AwesomiumWebView);
  return true;
}
