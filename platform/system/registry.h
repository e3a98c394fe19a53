// The registry stand-in: a small store of string values per hive, kept as one file per hive in the
// configuration folder (platform/system/folders.h): "registry-hklm" for the machine hive and
// "registry-hkcu" for the user hive. The patcher reads where the publisher's client is installed
// from it, and the disc install keeps its disc folder there.
//
// Keys are paths such as "SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\vex-client.exe";
// keys and value names compare without regard to ASCII case; the empty (or null) name is the
// key's default value. Only string values exist.
//
// The file holds one line per value: key, name and value separated by tabs, with '\', tab, CR and
// LF written as \\, \t, \r and \n. Every change rewrites the file under a lock file in the runtime
// folder, into a new file of mode 0600 that then replaces the old one in one rename, so a reader
// sees either the old store or the new one.
#pragma once

#include "common/cvcommon_api.h"

enum CvRegistryHive {
  CV_HKEY_LOCAL_MACHINE = 0,
  CV_HKEY_CURRENT_USER = 1,
};

// Copies the value into buf (cut at a whole UTF-8 character); false when the value is missing.
CVCOMMON_API bool CvRegGetString(CvRegistryHive hive, const char* key, const char* name, char* buf, int size);
// Sets or replaces the value; false when the store cannot be written.
CVCOMMON_API bool CvRegSetString(CvRegistryHive hive, const char* key, const char* name, const char* value);
// Removes the value; true also when it was not there.
CVCOMMON_API bool CvRegDeleteValue(CvRegistryHive hive, const char* key, const char* name);
// The store file of a hive (for tests and tools); false when the configuration folder is unknown.
CVCOMMON_API bool CvRegGetStorePath(CvRegistryHive hive, char* buf, int size);
