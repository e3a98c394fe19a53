// Calls from the application object into modules built beside it: the patch window, the crash
// handler, the download manager, the patch applier, the client start, the pak key and the crash
// report's secret list. Each has one call site in the engine; until a module is built its body is
// a placeholder in not_built_yet.cpp that logs "<name>: not built yet" once.
#pragma once

#include <cstddef>

// The patch window: its per-tick update and its end.
void UpdatePatchWindow();
void DestroyPatchWindow();
// The crash handler of the common library.
bool InitExceptionHandler(const char* log_name, const char* folder, bool full_dump);
void CleanupExceptionHandler();
// The download manager and the patch applier (each waits for its own thread).
void DestroyDownloadManager();
void DestroyPatchApplier();
// Starts the game client with the parsed launch token (ends the patcher).
void LaunchClient();
// The configuration's pak archive key (32 hex digits) for the pak engine.
void ApplyPakArchiveKey(const char* hex);
// Bytes the crash report must never carry (launch tokens, login keys, the pak key).
void RegisterCrashReportSecret(const void* data, size_t size);
