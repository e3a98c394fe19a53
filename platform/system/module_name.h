// Which loaded module (program or shared library) holds a code address: the file name the log
// prints for the caller of a security log line.
#pragma once

#include "common/cvcommon_api.h"

// Writes the file name (without folders) of the module holding address into buf; false (buf
// empty) when no module holds it.
CVCOMMON_API bool CvModuleFileNameOf(const void* address, char* buf, int size);
