// Patch paks: a delta patch is a pak archive holding the new and changed game files under their
// paths and, optionally, a delete list ("deleted.txt" at its root, one target-relative path a
// line). Applying one mounts it read-only at "/tmp", removes the listed files from the target
// mount and copies every file of the patch over the target with the bulk copy engine. The patch
// run applies each downloaded patch to "/master"; MergeDeleteList (not used by the patch run)
// gathers a patch's delete list into a list file.
//
// Names from the delete list and from the patch are joined below the target; a name with a "."
// or ".." part is refused (logged), and a leading '/' still joins below the target.
#pragma once

// Applies the patch pak at hostPath to the mount path targetRoot. A target pak has its table
// written back before the result is true, so an applied patch stays applied whatever comes after;
// its journal until then names hostPath, so that a patch cut short by a kill can be applied again.
// False when the patch cannot be mounted, any file of it failed to arrive or the write-back
// failed; the target pak then takes no more writes and is closed at unmount without writing its
// table back, and when no data byte of the patch landed it is as it was before the patch. A patch
// that does not open as a pak, or a record of it whose bytes do not match its stored digest, sets
// *patchDamaged (when given): such a patch is refused before the target is touched.
bool ApplyPatchPak(const char* targetRoot, const char* hostPath, bool* patchDamaged = nullptr);

// Removes from targetRoot the files that "/tmp/deleted.txt" of the mounted patch names. A last
// line without a line end counts as a line.
void RunDeleteList(const char* targetRoot);

// Merges the delete list of the patch pak at hostPath into the list file at the mount path
// listPath (distinct lines, sorted). The patch is mounted read-only, and the list file is replaced
// only after the new text was written whole.
void MergeDeleteList(const char* listPath, const char* hostPath);
