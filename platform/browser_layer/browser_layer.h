// libcvbrowser.so: the first web view's browser layer, loaded on first use with dlopen from beside
// the program. Its one exported entry, CvBrowserLayerGet, hands out the table of calls of the
// version asked for (null for a version it does not serve). Behind it sits the browser client
// (platform/browser): headless Chromium on a pipe, one page per browser, its frames and input.
//
// Everything is driven from the user-interface thread: do_message_loop_work takes the browser's
// waiting messages and makes the callbacks (load, console, popup, paint, process messages) from
// inside that call. Only send_process_message may be called from any thread; its messages reach
// the page in the order they were sent.
//
// Only C types cross this boundary; process-message arguments are JSON texts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define CV_BROWSER_LAYER_VERSION 1
#define CV_BROWSER_LAYER_ENTRY "CvBrowserLayerGet"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CvBrowser CvBrowser;

// Paint element types.
enum { CV_PET_VIEW = 0, CV_PET_POPUP = 1 };

typedef struct CvBrowserSettings {
  // The browser program (null: the system's Chromium).
  const char* browser_path;
  // The browser's profile folder.
  const char* user_data_path;
  // The user agent every request carries (null: the browser's own).
  const char* user_agent;
} CvBrowserSettings;

// The view's side. Every callback gets context first and runs on the user-interface thread.
typedef struct CvBrowserClient {
  void* context;
  void (*on_after_created)(void* context, int browser_id);
  // Main frame only. A load of the page's document began (http_status: its HTTP status, -1 when
  // none), ended, or failed (the net error's number and name, the address that failed).
  void (*on_load_start)(void* context, int http_status, const char* url);
  void (*on_load_end)(void* context, int http_status);
  void (*on_load_error)(void* context, int error_code, const char* error_text, const char* failed_url);
  // A console message of the page; non-zero: handled (not printed by the layer).
  int (*on_console_message)(void* context, const char* message, const char* source, int line);
  // The page asks for a new window; non-zero cancels it. The layer never keeps such a window.
  int (*on_before_popup)(void* context, const char* target_url);
  // The place of a frame of width x height (32-bit BGRA, top row first, width * height * 4 bytes);
  // the layer decodes the frame into it and then calls on_paint with the same place. Null: skip.
  uint8_t* (*get_paint_buffer)(void* context, int type, int width, int height);
  void (*on_paint)(void* context, int type, const uint8_t* pixels, int width, int height);
  void (*on_popup_show)(void* context, int show);
  void (*on_popup_size)(void* context, int x, int y, int width, int height);
  // A message from the page's renderer: name and its arguments as a JSON array text. Non-zero:
  // handled.
  int (*on_process_message)(void* context, int browser_id, const char* name, const char* args_json);
} CvBrowserClient;

typedef struct CvBrowserLayer {
  int version;
  // Starts the browser; 0 on failure, with the reason in error (error_size bytes, terminated).
  int (*initialize)(const CvBrowserSettings* settings, char* error, size_t error_size);
  // Closes every browser and ends the browser process.
  void (*shutdown)(void);
  // Makes a browser of width x height showing url; client must outlive it. Null on failure.
  CvBrowser* (*create_browser)(const CvBrowserClient* client, int width, int height, const char* url);
  void (*close_browser)(CvBrowser* browser);
  int (*browser_id)(CvBrowser* browser);
  // One round of the browser's messages, callbacks included; then the newest frame, if one came.
  void (*do_message_loop_work)(void);
  void (*send_mouse_move)(CvBrowser* browser, int x, int y, int mouse_leave);
  void (*send_mouse_click)(CvBrowser* browser, int x, int y, int mouse_up, int click_count);
  void (*send_mouse_wheel)(CvBrowser* browser, int x, int y, int delta_x, int delta_y);
  // "FunctionCall" ({"fname": name, "fargs": [strings]}) or "SetData" ({key: value}) to the page's
  // renderer; args_json the dictionary as a JSON text. Any thread. 0 when it could not be sent.
  int (*send_process_message)(CvBrowser* browser, const char* name, const char* args_json);
} CvBrowserLayer;

typedef const CvBrowserLayer* (*CvBrowserLayerGetFn)(int version);

#ifdef __cplusplus
}
#endif
