// Internal to the common library: the symbol lookup behind PrintStackTrace.
#pragma once

// Starts the symbol engine once for the process; later calls return at once.
void CvStackSymbolsInit();
// The diagnostics library's text for a code address, "<module> <file>(<line>):<function>()", in
// buf; false when no symbol covers the address.
bool CvStackSymbolLookup(void* address, char* buf, int size);
