// Disc install: a first installation merged from CompressZ strips described by manifest.g, from
// the install disc whose mount folder the installer left in the registry (value "dvd" of
// HKLM "SOFTWARE\CORVANE\Duskmere") or from strip files already copied into the working folder.
// The merged pak becomes game_pak and the client files are extracted from it (patch_applier.h).
// The patch run calls it when game_pak is missing; PatchApp::MergeStrips is the entry.
//
// The room of each step is counted as the apply counts it (apply_space.h) before the step starts,
// and again after a step failed: a shortfall ends the run with the disk-space box. An install from
// a disc that fails, and a finish of a cut-short install that fails, end the run with a box of
// their own; a failed merge of strips in the working folder lets the run go on to download the game.
#pragma once

#include <cstdint>

#include "patcher/fs/compress_z.h"

class Data;

inline constexpr const char* kInstallRegistryKey = "SOFTWARE\\CORVANE\\Duskmere";
inline constexpr const char* kInstallDiscValue = "dvd";

// One strip record from a catalog child; false when id, media or length is missing or out of range.
bool ReadStripRecord(const char* stripBase, const Data* node, StripRecord* out);
// The next-disc request: ejects the disc, shows the slot-11 box with the disc numbers counted
// from 1, returns the box's answer.
int32_t AskForNextMedia(const char* folder, int32_t media, int32_t lastMedia);
// Ejects the disc mounted at folder when folder is the mount point of a removable device; always
// true (results are not looked at).
bool EjectMedia(const char* folder);
// Whether folder is the mount point of a removable block device, and that device (platform part).
bool RemovableMountDevice(const char* folder, char* device, int size);
