// Addresses the page wants opened outside the patcher (a new window, a link to another target):
// only web addresses (http and https) go to the desktop's browser through xdg-open; any other
// address (file:, a local program, a custom scheme) is logged and not opened. Both web views use it.
#pragma once

#include <string>

// True when the address was handed to xdg-open.
bool OpenExternalLink(const std::string& url);
// Whether an address may be opened outside (http:// or https://, nothing before the scheme).
bool IsOpenableExternalLink(const std::string& url);
