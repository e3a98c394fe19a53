// The link to the publisher's launcher. The launcher listens on a Unix socket in the runtime folder
// named by its window-title identifier; finding its window is connecting there (the peer must run
// as the same user). A message to it is one frame {uint32 data value, uint32 byte count, bytes};
// its frames back (a new launch token) reach the user-interface thread as the window's
// WM_COPYDATA. The connection is kept for the run; a broken one is forgotten, so the next search
// connects again.
#pragma once

#include <cstdint>

// Connects when not connected; true when connected. newly tells whether this call connected.
bool LauncherConnect(bool* newly);
// Sends one frame; false (and the link forgotten) when it cannot be sent.
bool LauncherSend(uint32_t data_value, const void* bytes, uint32_t size);
bool LauncherConnected();
void LauncherDisconnect();
