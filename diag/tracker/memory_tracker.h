// The memory tracker of the diagnostics library: an allocator a module can put under its own
// operator new and delete. Every block records the code that asked for it (its site), live blocks
// form one list from oldest to newest, each site counts its allocations and frees, and the tracker
// writes dump files on request and a leak list when the library unloads. Nothing in the patcher or
// the libraries links it in; it is part of the library's interface.
//
// Each block has a 32-byte header in front of the address handed out: the older and newer block, the
// size with bit 31 set (0xFFFFFFFF once freed), the serial number (the allocation count when it was
// made) and its site record. Sizes of 2^31 bytes and more cannot be marked and are refused.
//
// Which pointers are the tracker's is decided by the tracker's own heap (tracker_heap.h), not by the
// bytes in front of a pointer: cv_delete, cv_realloc and cv_msize treat a pointer the tracker never
// handed out as a block of the C run time (free, realloc, size 0), and a block given back already as
// counted only.
//
// Dump files are written to the current folder, else to the temporary folder ($TMPDIR, else /tmp).
// A site is a code address; symbol texts come from the library's symbol lookup (symbol_lookup.h).
// Ticks are milliseconds of the monotonic clock (the common library's CvGetTickCount64 clock).
// The debugger stop at _cv_break_alloc is SIGTRAP; a negative _cv_break_alloc never stops.
//
// Every function may run on any thread; one spin lock guards the block list, the sites and the
// totals. _c0 and _c1 change by atomic add.
#pragma once

#include "diag/cvdiag_api.h"

// Allocations so far (also the next serial number); frees so far (a reallocation counts one free).
CVDIAG_C_API int _c0;
CVDIAG_C_API int _c1;
// The serial number at which an allocation stops in the debugger; -1 at load.
CVDIAG_C_API int _cv_break_alloc;

// A tracked block of size bytes charged to caller (or to the address set by UseReturnAddress on this
// thread); null for size 0, for 2^31 bytes and more, and when the tracker's heap refuses.
CVDIAG_C_API void* cv_new(unsigned size, void* caller);
// Frees block; returns its size (0 for null, for a block freed already and for a C run-time block,
// which goes to free()).
CVDIAG_C_API unsigned cv_delete(void* block);
// block null: cv_new(size, the caller of cv_realloc). size 0: null, the block stays. A tracked block
// moves to a new one of size bytes with the same site and a new serial; on null it stays as it was.
// A C run-time block goes to realloc(); a block freed already gives null.
CVDIAG_C_API void* cv_realloc(void* block, unsigned size);
// The size of a live tracked block; 0 for anything else.
CVDIAG_C_API unsigned cv_msize(void* block);
// The next cv_new on this thread records address as its site instead of its caller argument.
CVDIAG_C_API void UseReturnAddress(void* address);
CVDIAG_C_API int cv_GetNumAllocated();
CVDIAG_C_API unsigned cv_GetAllocatedMemSize();
// 4 turns the leak list and clean-up at unload off; other values change nothing (2 at load).
CVDIAG_C_API void SetMemTrackFlags(unsigned flags);

// "mem_tracker_dump_from.txt": the live blocks from block (a live tracked block) to the newest, one
// line "#[serial], size, size, ptr, address, module, symbol" each.
CVDIAG_C_API void cv_DumpMemFrom(void* block);
// Into out (at most size bytes, terminated): the live blocks whose site allocated after since_ticks,
// counted in 31 power-of-two classes of their size, lines " < 2^j \t: count \n".
CVDIAG_C_API void cv_DumpMemAllocProfile(unsigned long since_ticks, char* out, unsigned size);
// Appends to "mem_tracker_mem_stat.txt": "# title", then each site (in address order) whose live
// count reaches min_count or whose live bytes (live count x its latest size) reach min_bytes, as
// "symbol : [count,bytes]". Nothing when there are 4096 sites or more.
CVDIAG_C_API void cv_DumpMemStat(const char* title, unsigned min_count, unsigned min_bytes);

CVDIAG_C_API bool register_module();
CVDIAG_C_API bool resolve_symbols();
