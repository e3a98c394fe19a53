// What the reporter does to the crashed process's surroundings: ending its own browser children
// and starting the program again once it has ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Ends every child of parent whose program file is named "AwesomiumProcess.exe". Processes of
// that name that belong to others are left alone.
void EndBrowserChildren(pid_t parent);

// The program file and argument vector of a running process (empty when it cannot be read).
bool ReadProcessCommand(pid_t pid, std::string* program, std::vector<std::string>* args);

// Starts, detached, a waiter that starts program with args delay seconds after pid has ended.
void RestartAfterEnd(pid_t pid, const std::string& program, const std::vector<std::string>& args, int delay);
