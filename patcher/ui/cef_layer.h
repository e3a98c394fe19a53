// The first web view's browser layer as a loaded library (cef_layer_posix.cpp).
#pragma once

#include <string>

#include "platform/browser_layer/browser_layer.h"

// Loads the layer at path and resolves its entry for this program's version; null with the
// reason in error when the file is missing or no such library, the entry is missing, or the
// version is not served.
const CvBrowserLayer* LoadBrowserLayer(const std::string& path, std::string* error);
