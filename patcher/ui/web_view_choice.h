// The program's choice of web view, made once at the entry: the first view when its browser layer
// (libcvbrowser.so) is readable beside the program, else the second.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kBrowserLayerName = "libcvbrowser.so";

// 1: the first (Chromium) view; 0: the second. Fixed once the entry has chosen.
extern uint8_t UseCefWebView;

// The folder the program runs from (where its layers are shipped); "." when it cannot be told.
std::string ProgramFolder();

// Looks for the layer in folder (the program's own); sets UseCefWebView and returns it.
bool ChooseWebView(const char* folder);
