// Export marker for what every module carrying the engine base publishes under its own name
// (the module memory statistics). The engine base is compiled into each such module, so the symbol
// exists once per module and each module answers for itself.
#pragma once

#define CV_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
