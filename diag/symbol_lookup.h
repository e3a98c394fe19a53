// Symbol lookup of the diagnostics library: code addresses of the running process turned into the
// module that holds them and the function with its source file and line, for crash reports and
// the memory tracker's dumps.
//
// The symbol engine is started once (InitSymbol, or the first lookup) and kept until
// CleanupSymbol; modules loaded later are seen after a cleanup and a new start. Module names come
// from the loader's list of loaded objects, names and lines from DWARF (the object's own, or a
// separate debug file found in the search path: the program's folder, ".", and the local folder
// of a symbol-server entry "srv*<folder>*<server>" in _NT_SYMBOL_PATH). Only local files are read;
// no debug-information server is asked.
//
// All five functions may be called from any thread; they are serialised.
#pragma once

#include "diag/cvdiag_api.h"

// Starts the symbol engine unless it has been started; true when the program's own debug
// information was found (function names and lines can be given). The outcome is kept until
// CleanupSymbol: a failed start is not retried by every lookup.
CVDIAG_C_API bool InitSymbol();
CVDIAG_C_API bool IsSymbolInitialized();
// Ends the symbol engine; the next start sees the modules loaded by then.
CVDIAG_C_API void CleanupSymbol();
// 1 and "<module> <file>(<line>):<function>()" in buf when a symbol covers address (the file
// "__unknown__" and line 0 when there is no line information); 0 otherwise, buf unchanged. At most
// size bytes are written, the terminator included.
CVDIAG_C_API int LookupSymbolName(void* address, char* buf, int size);
// The file name (no folder) of the module holding address, or "<Unknown>"; at most size bytes,
// terminator included. Returns the length of the text written.
CVDIAG_C_API int LookupModuleName(void* address, char* buf, int size);
