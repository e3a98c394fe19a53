// The pak archive key: one 16-byte AES-128 key for every archive of the deployment.
//
// The key is a setting, never a literal of the code: the start-up reads the configuration's
// `pak_key` (32 hex digits), parses it with ParsePakArchiveKey and hands it over with
// SetPakArchiveKey before any archive is opened; the `pak` tool takes it from its environment.
// Pack::Open refuses to open an archive while no key is set. The key is never logged, and every
// temporary copy of it is wiped; Pack keeps only the AES key schedules it derives.
#pragma once

#include <cstdint>

// Parses 32 hex digits (either case, nothing before or after) into key. False, and key wiped,
// for anything else.
bool ParsePakArchiveKey(const char* hex32, uint8_t key[16]);

// Sets the process-wide key (a copy is kept) and registers it, as bytes and as hex text, with the
// crash report's secrets. Call before other threads open archives.
void SetPakArchiveKey(const uint8_t key[16]);

// Forgets the key (wiping it); archives can no longer be opened.
void ClearPakArchiveKey();

// Whether a key is set.
bool HasPakArchiveKey();

// Copies the key into out; false (out untouched) when none is set. The caller wipes its copy.
bool CopyPakArchiveKey(uint8_t out[16]);

// Wipes bytes in a way the compiler may not drop.
void WipePakKeyBytes(void* bytes, unsigned count);
