// The desktop shortcut of a launch channel: a link that opens the channel's launcher page, made
// once per channel at start-up (the window decides when).
#pragma once

class PatchWindow;

// Makes the shortcut of channel (0..6) to url; false when it could not be made.
bool CreateDesktopShortcut(PatchWindow* window, const char* url, int channel);
