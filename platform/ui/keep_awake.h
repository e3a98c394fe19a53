// Keeping the machine awake while the patcher works: a logind "idle" inhibitor, taken once and held
// until the process ends. Without a system bus or logind the machine may sleep; that is logged once
// as a Warning and never retried.
#pragma once

// Takes the inhibitor unless it is held already; true while it is held.
bool CvKeepSystemAwake();
// Whether the inhibitor is held (for tests).
bool CvSystemKeptAwake();
