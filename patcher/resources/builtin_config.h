// The patcher's built-in configuration text: patch.g of this folder, embedded at build time
// (with the build setting CV_BUILTIN_PAK_KEY added as pak_key when it is set). It applies when the
// install has no readable patch.g. Every address in it is on this machine, so a patcher started
// without patch.g sends nothing elsewhere.
#pragma once

// The text (not terminated) and its length in bytes.
const char* BuiltinConfigText(int* length);
