// The symbol lookup behind PrintStackTrace: the diagnostics library's symbol engine.
#include "common/system/stack_symbols.h"

#include "diag/symbol_lookup.h"

void CvStackSymbolsInit() { InitSymbol(); }

bool CvStackSymbolLookup(void* address, char* buf, int size) { return LookupSymbolName(address, buf, size) == 1; }
