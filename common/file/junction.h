// Directory junctions: a folder entry that leads to another folder. Here a junction is a symbolic
// link to a directory. Creation of junctions to one target is serialised across processes by an
// flock on a lock file in the runtime folder, named by the MurmurHash3 128-bit digest of the
// target's UTF-16 bytes; two processes creating the same junction both succeed and leave one link.
// The working folder (common/path/paths.h) is such a junction to the install root.
#pragma once

#include "common/cvcommon_api.h"

// Makes link a junction to target (made with its parents when missing). True when link already is
// a junction to target.
CVCOMMON_API bool CvCreateJunction(const char* link, const char16_t* target);
// Writes the target of the junction link into buf (UTF-8) when it fits; returns the system error
// code of the query (0 on success).
CVCOMMON_API unsigned CvGetJunctionOriginDir(const char* link, char* buf, int size);
// True when link is a junction whose target is exactly target (UTF-8).
CVCOMMON_API bool CvIsJunctionTo(const char* link, const char* target);
