// The deflate library's work memory, taken from the patcher's module allocator.
//
// Every inflate and deflate stream of the patcher (the CompressZ unpacker and packer) gets its
// state, window and hash tables through these hooks, so CryModuleGetMemoryInfo of the patcher counts
// them with the rest of its module memory. The hooks have the deflate library's own shapes; the
// opaque argument is ignored.
//
// zlib's stream record carries an allocate and a free slot only, and zlib never resizes a block it
// took: each block is allocated once (at init or at the first call that needs it) and freed at the
// stream's end. DeflateReallocate is therefore reached by no zlib call; it is the reallocation hook
// with the same contract for deflate code that grows its blocks, and goes to ModuleReallocate.
#pragma once

#include <zlib.h>

#include <cstddef>

// ModuleAllocate(items x size); never null (an allocation failure ends the process).
voidpf DeflateAllocate(voidpf opaque, uInt items, uInt size);
// ModuleRelease(address); null is ignored.
void DeflateRelease(voidpf opaque, voidpf address);
// ModuleReallocate(address, items x size); a null address allocates. A product that does not fit
// size_t takes the allocation-failure path instead of a short block.
void* DeflateReallocate(void* opaque, void* address, size_t items, size_t size);

// Sets a stream's allocate and free slots to the hooks above; call before its init.
void UseModuleAllocator(z_stream* stream);
