// Checks of the machine the patcher runs on: the network adapter's MAC text sent to the service
// and used by the download method choice.
#pragma once

// The MAC text of the adapter that owns the host's address, cut to size; false (and the text
// empty) when it cannot be found.
bool GetMacAddressText(char* text, int size);
