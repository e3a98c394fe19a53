// Message boxes on a real screen through SDL: installed as the message-box stand-in's presenter
// while the window's video side runs. Under SDL's offscreen or dummy drivers (tests, headless runs)
// it declines, and the stand-in answers as it always does.
#pragma once

// Shows the box and waits for the user's answer (IDOK, IDCANCEL, ...); 0 when no screen is there.
int CvShowScreenMessageBox(const char* text, const char* caption, unsigned type);
