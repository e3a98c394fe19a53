// The report's files beside the dump: the copy of the program's log and the wiping of secrets.
#pragma once

#include <string>
#include <vector>

// Copies the crashed program's log into to: for "Lumenfield.exe" the game log "Duskmere.log" (whole
// below 24576 bytes, else its first 16384 and last 8192 bytes between markers), for any other
// program "<program name without extension>.log" when it is not empty. The log is looked for in
// folder, its name matched without case. False when no copy was made.
bool CopyProgramLog(const std::string& folder, const std::string& program_name, const std::string& to);

// Overwrites every occurrence of each secret, as its bytes and as UTF-16, in the file.
void WipeSecrets(const std::string& path, const std::vector<std::string>& secrets);

// Reads {uint32 size, bytes} records from fd to its end.
std::vector<std::string> ReadSecrets(int fd);
