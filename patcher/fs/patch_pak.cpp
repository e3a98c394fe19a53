#include "patcher/fs/patch_pak.h"

#include <cstring>
#include <set>
#include <string>

#include "base/path_helpers.h"
#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pak_file_system.h"
#include "patcher/fs/path_parts.h"
#include "patcher/fs/text_line_list.h"

namespace {

using CryStr = CryStringT<char>;

constexpr char kPatchMount[] = "/tmp";
constexpr char kDeleteList[] = "/tmp/deleted.txt";

// The whole text of an open file, with a line end added when the last line has none (so that it
// is read as a line). Empty when nothing could be read.
std::string ReadListText(DuskmereFileSystem* fs, FileHandle* handle) {
  char* buffer = nullptr;
  int64_t size = 0;
  int64_t got = fs->ReadAll(handle, &buffer, &size);
  std::string text;
  if (buffer != nullptr && got > 0) text.assign(buffer, static_cast<size_t>(got));
  void* owned = buffer;
  fs->FreeBuffer(&owned);
  if (!text.empty() && text.back() != '\n' && text.back() != '\r') text.push_back('\n');
  return text;
}

}  // namespace

void RunDeleteList(const char* targetRoot) {
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  if (fs == nullptr || targetRoot == nullptr) return;
  FileHandle* handle = fs->Open(kDeleteList, "r", 0);
  if (handle == nullptr) {
    K7Log(K7LOG_ALWAYS, "WARNING: failed to open on delete list. (%s)", kDeleteList);
    return;
  }
  std::string text = ReadListText(fs, handle);
  fs->Close(&handle);
  if (text.empty()) {
    K7Log(K7LOG_ALWAYS, "ERROR: failed to read on delete list. (%s)", kDeleteList);
    return;
  }
  TextLineList lines;
  if (!lines.LoadFromMemory(text.data(), static_cast<int32_t>(text.size()))) {
    K7Log(K7LOG_WARNING, "can't parse data %s!", kDeleteList);
  }
  const CryStr root = AddTrailingSlash(NormalizeMountPath(CryStr(targetRoot)));
  for (int32_t i = 0; i < lines.Count(); ++i) {
    const char* line = lines.Line(i);
    CryStr path = NormalizeMountPath(JoinPath(CryStr(targetRoot), CryStr(line)));
    if (PathHasDotPart(line) || path.GetLength() <= root.GetLength() ||
        std::strncmp(path.c_str(), root.c_str(), static_cast<size_t>(root.GetLength())) != 0) {
      K7Log(K7LOG_ALWAYS, "ERROR: refused name on delete list. (%s)", line);
      continue;
    }
    if (!fs->RemoveFile(path.c_str())) K7Log(K7LOG_ALWAYS, "ERROR: failed to delete on delete list. (%s)", path.c_str());
  }
  fs->RemoveFile(kDeleteList);  // on the read-only patch mount this stays; the list is copied along
}

bool ApplyPatchPak(const char* targetRoot, const char* hostPath, bool* patchDamaged) {
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  const char* shown = hostPath != nullptr ? hostPath : "";
  if (patchDamaged != nullptr) *patchDamaged = false;
  K7Log(K7LOG_ALWAYS, "BEGIN: apply patch %s", shown);
  if (fs == nullptr || targetRoot == nullptr || hostPath == nullptr) return false;
  IFileSystemIO* patch = fs->Mount(kPatchMount, hostPath, false, nullptr);
  if (patch == nullptr) {
    K7Log(K7LOG_ALWAYS, "Failed to mount a pak (%s)", shown);
    if (patchDamaged != nullptr) *patchDamaged = true;
    return false;
  }
  CryStr root = AddTrailingSlash(NormalizeMountPath(CryStr(targetRoot)));
  PakFileSystem* pak = AsPak(fs->FindMount(root.c_str()));
  if (pak != nullptr) pak->SetJournalNote(hostPath);
  RunDeleteList(targetRoot);
  // A patch is applied once its records are on disc: a later patch of the same run that fails
  // then puts the archive back to this one, not to the run's start.
  if (fs->CopyTree("/tmp/", targetRoot) && (pak == nullptr || pak->WriteBack())) {
    fs->Unmount(patch);
    K7Log(K7LOG_ALWAYS, "END: apply patch %s", shown);
    return true;
  }
  K7Log(K7LOG_ALWAYS, "Failed to apply a pak (%s)", shown);
  if (patchDamaged != nullptr && fs->LastCopyFoundDamagedSource()) *patchDamaged = true;
  // Deletions were made and part of the patch may be in: the target must not be written back as
  // a mix of the two trees. Without a data byte written it stays the archive it was.
  if (pak != nullptr) pak->DiscardChanges();
  fs->Unmount(patch);
  return false;
}

void MergeDeleteList(const char* listPath, const char* hostPath) {
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  if (fs == nullptr || listPath == nullptr || hostPath == nullptr) return;
  IFileSystemIO* patch = fs->Mount(kPatchMount, hostPath, false, nullptr);
  if (patch == nullptr) {
    K7Log(K7LOG_ALWAYS, "Failed to mount a pak (%s)", hostPath);
    return;
  }
  FileHandle* patchList = fs->Open(kDeleteList, "r", 0);
  if (patchList == nullptr) {
    fs->Unmount(patch);
    return;
  }
  FileHandle* current = fs->Open(listPath, "r", 0);
  if (current == nullptr) {
    fs->Close(&patchList);
    if (!fs->CopySingleFile(kDeleteList, listPath)) K7Log(K7LOG_ALWAYS, "ERROR: failed to write delete list. (%s)", listPath);
    fs->Unmount(patch);
    return;
  }
  std::string currentText = ReadListText(fs, current);
  std::string patchText = ReadListText(fs, patchList);
  fs->Close(&current);
  fs->Close(&patchList);
  std::set<std::string> lines;
  TextLineList::AddLinesToSet(static_cast<int32_t>(currentText.size()), currentText.data(), &lines, listPath);
  TextLineList::AddLinesToSet(static_cast<int32_t>(patchText.size()), patchText.data(), &lines, kDeleteList);
  fs->Unmount(patch);
  std::string merged;
  for (const std::string& line : lines) merged += line + "\n";

  // The new text goes to a file beside the list first; the list is replaced only once that
  // write is whole.
  CryStr staged(listPath);
  staged.Append(".new");
  FileHandle* out = fs->Open(staged.c_str(), "w", 0);
  bool written = out != nullptr &&
                 fs->Write(out, merged.data(), static_cast<int64_t>(merged.size())) == static_cast<int64_t>(merged.size());
  if (out != nullptr) fs->Close(&out);
  written = written && fs->GetFileSize(staged.c_str()) == static_cast<int64_t>(merged.size());
  if (!written) {
    fs->RemoveFile(staged.c_str());
    K7Log(K7LOG_ALWAYS, "ERROR: failed to write delete list. (%s)", listPath);
    return;
  }
  CryStr stagedHost = fs->MountPathToHostPath(staged.c_str(), ResolveKeepPath);
  CryStr listHost = fs->MountPathToHostPath(listPath, ResolveKeepPath);
  bool replaced = !stagedHost.IsEmpty() && !listHost.IsEmpty() && CvRenameFile(stagedHost.c_str(), listHost.c_str());
  if (!replaced) {
    // A list inside a pak has no host file of its own: copied over, then the staged file goes.
    replaced = fs->CopySingleFile(staged.c_str(), listPath) || merged.empty();
    fs->RemoveFile(staged.c_str());
  }
  if (!replaced) K7Log(K7LOG_ALWAYS, "ERROR: failed to write delete list. (%s)", listPath);
}
