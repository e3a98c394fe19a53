// The page bridge: what the page's commands do and what the page is told, shared by both web views.
// A view hands every page command (name and arguments, as the page half sent them: a JSON array of
// booleans, numbers, strings, arrays and objects) to RunPageCommand, and calls OnPageLoadStart and
// OnPageLoadEnd at its main frame's load start and end. Everything runs on the user-interface
// thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

class WebView;
class PatchWindow;

// Runs the command; false when name is none of the page's commands (nothing is done then).
bool RunPageCommand(WebView* view, const std::string& name, const nlohmann::json& args);

// Page load: the properties at load start; progress and the request for settings at load end.
void OnPageLoadStart(WebView* view);
void OnPageLoadEnd(WebView* view);

// The view operations of the page's properties.
void SetIsFromWeb(WebView* view, bool flag);
void SetChannelling(WebView* view, const char* code);
void SetProgress(WebView* view, int64_t step, int64_t goal);
void SetAutoStartClient(WebView* view, bool flag);
void SetRun64BitClient(WebView* view, bool flag);
// Sends lang and instanceToken once per view (region and NFT launches).
void SetLang(WebView* view);

// The page's configuration (exposed for tests): stores it as SetConfig does; false when the
// argument is missing or no object.
bool ApplyPageConfig(WebView* view, const nlohmann::json& args);
// Whether a page text may replace the default of slot: format slots keep the default's
// conversions, the help address slot takes http(s) addresses only.
bool PageTextFitsSlot(int slot, const char* text);
