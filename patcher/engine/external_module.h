// Loading the external downloader module (libtessel.so) and finding its two exports. The download
// manager is the only user; the module stays loaded until the manager goes.
#pragma once

#include <string>

#include "patcher/engine/downloader_api.h"

// The module's handle and its create and destroy functions; null (and the loader's error text)
// when the file is missing or lacks either export.
void* OpenExternalModule(const char* path, CreateTesselDownloaderFn* create, DestroyTesselDownloaderFn* destroy,
                         std::string* error);
void CloseExternalModule(void* module);
