// Disc install from strips: the manifest, the strip records, the merge and the disc requests.
#include "patcher/engine/disc_install.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/config/data.h"
#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/system/desktop.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "common/text/code_page.h"
#include "common/text/format.h"
#include "common/text/string_utils.h"
#include "patcher/engine/apply_space.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/patch_applier.h"
#include "patcher/engine/self_update.h"
#include "platform/system/message_box.h"
#include "platform/system/registry.h"

bool ReadStripRecord(const char* stripBase, const Data* node, StripRecord* out) {
  memset(out, 0, sizeof(*out));
  int id = node->IntAttribute("id", -1);
  int media = node->IntAttribute("media", -1);
  int64_t length = node->Int64Attribute("length", 0);
  if (id < 0 || media < 0 || length <= 0) return false;
  CvFormatString(out->path, sizeof(out->path), "%s_c%02d", stripBase, id);
  out->length = static_cast<uint64_t>(length);
  out->disc = media;
  return true;
}

namespace {

// The caption of the box that ends an install that can not go on. It is shown at every start
// until the install can go on, so that a start never ends without saying why.
constexpr const char* kFailureCaption = "fatal error";

void ShowInstallFailure(const PatchApp& app, const char* text) {
  if (!app.StopRequested()) CryMessageBox(text, kFailureCaption, MB_OK);
}

// Ends the run with the disk-space box when the client files do not fit beside game_pak: counted
// from its table as the apply counts its extraction.
void EndWhenShortForClientFiles() { EndWhenDiskShortOf(SpaceNeededToApply({}, true), "install the client files"); }

// The client files out of game_pak, with their room; a failure for room ends with the box.
bool ExtractInstalledClientFiles() {
  EndWhenShortForClientFiles();
  if (ExtractClientFiles(nullptr)) return true;
  EndWhenShortForClientFiles();
  return false;
}

// The revision of the strips' manifest in the working folder; -1 without one.
int32_t ManifestRevision() {
  Data root;
  if (!CvFileExists("manifest.g") || !root.LoadFromFile("./manifest.g")) return -1;
  return root.IntAttribute("revision", -1);
}

// Whether files of a merge of that revision (its strips, its output) lie in the working folder.
bool HasStripFiles(int32_t revision) {
  char prefix[64];
  CvFormatString(prefix, sizeof(prefix), "%dto%d_pak", revision, revision);
  dirent_t entry;
  HANDLE find = CvOpenDir(".", &entry);
  if (find == INVALID_HANDLE_VALUE || find == nullptr) return false;
  bool found = false;
  do {
    if ((entry.dwFileAttributes & CV_FILE_ATTRIBUTE_DIRECTORY) != 0 || entry.cFileName[0] == '.') continue;
    found = strncmp(entry.cFileName, prefix, strlen(prefix)) == 0;
  } while (!found && CvReadDir(find, &entry));
  CvCloseDir(find);
  return found;
}

// A merge whose pak became game_pak but that a kill or crash cut short before its end: the disc
// is still noted (it is forgotten only after a complete merge), or the strips still lie in the
// working folder. Its last steps are made now: the client files, then the disc's note or the
// strips. False when the client files cannot be extracted.
bool FinishCutShortMerge() {
  char disc[512] = {};
  const bool fromDisc = ReadInstallDiscDrive(disc, sizeof(disc));
  const int32_t revision = fromDisc ? -1 : ManifestRevision();
  if (!fromDisc && (revision < 0 || !HasStripFiles(revision))) return true;
  K7Log(K7LOG_ALWAYS, "NOTICE: the install from %s was cut short after game_pak was made: finishing it",
        fromDisc ? disc : "strips");
  if (!ExtractInstalledClientFiles()) return false;
  if (fromDisc) {
    ClearInstallDiscDrive();
  } else {
    DeleteStripFiles(revision);
  }
  return true;
}

}  // namespace

bool PatchApp::InstallFirstTime() {
  if (CvFileExists("game_pak")) {
    if (FinishCutShortMerge()) return true;
    K7Log(K7LOG_ERROR, "failed to finish the install from disc");
    ShowInstallFailure(*this, "The game's install could not be finished. Relaunch Patcher!");
    return false;
  }
  char disc[512] = {};
  if (ReadInstallDiscDrive(disc, sizeof(disc))) {
    SetState(PS_UNPACK);
    if (!MergeStrips(disc, nullptr)) {
      K7Log(K7LOG_ERROR, "failed to merge strips from the install disc [%s]", disc);
      char text[700];
      CvFormatString(text, sizeof(text),
                     "The game could not be installed from the disc at %s. "
                     "Put the disc in and relaunch Patcher!",
                     disc);
      ShowInstallFailure(*this, text);
      return false;
    }
    // Only a complete merge forgets the disc: an interrupted one starts again from it.
    ClearInstallDiscDrive();
  } else if (CvFileExists("manifest.g")) {
    SetState(PS_UNPACK);
    int32_t revision = 0;
    if (!MergeStrips(".", &revision)) K7Log(K7LOG_WARNING, "failed to merge strips!");
    DeleteStripFiles(revision);
  } else {
    K7Log(K7LOG_ALWAYS, "can not find manifest.g!");
  }
  return true;
}

bool PatchApp::MergeStrips(const char* stripFolder, int32_t* revisionOut) {
  std::string manifestPath = std::string(stripFolder) + "/manifest.g";
  Data root;
  if (!root.LoadFromFile(manifestPath.c_str())) {
    K7Log(K7LOG_ERROR, "Can't open %s!", manifestPath.c_str());
    return false;
  }
  int revision = root.IntAttribute("revision", -1);
  int count = root.IntAttribute("count", -1);
  if (revision < 0 || count < 0) {
    K7Log(K7LOG_ERROR, "invalid manifest(rev,cnt)!");
    return false;
  }
  const Data* catalog = root.Find("catalog");
  if (catalog == nullptr || catalog->Size() != count) {
    K7Log(K7LOG_ERROR, "invalid manifest(count mismatch!");
    return false;
  }
  if (revisionOut != nullptr) *revisionOut = revision;
  char base[260];
  CvFormatString(base, sizeof(base), "%s/%dto%d_pak", stripFolder, revision, revision);
  std::vector<StripRecord> strips(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    memset(&strips[static_cast<size_t>(i)], 0, sizeof(StripRecord));
    const Data* child = catalog->ChildAt(i);
    if (CvCompareStringI(child->StrValue(), "strip") != 0) continue;
    if (!ReadStripRecord(base, child, &strips[static_cast<size_t>(i)])) {
      K7Log(K7LOG_ERROR, "invalid strip record %d in %s", i, manifestPath.c_str());
      return false;
    }
  }
  const uint64_t unpacked = strips.empty() ? 0 : GetCompressZUnpackedSize(strips[0].path);
  if (unpacked == 0) {
    K7Log(K7LOG_ALWAYS, "%s is not compressed!", strips.empty() ? manifestPath.c_str() : strips[0].path);
    return false;
  }
  char cwd[260], output[260];
  CvCurrentDir(cwd, sizeof(cwd));
  CvFormatString(output, sizeof(output), "%s/%dto%d_pak_de", cwd, revision, revision);
  // The pak the strips unpack to is counted before the first strip is read. The client files are
  // counted from its table once it is whole, before the first of them is written: the table lies
  // at the end of the stream, which a count made first would have to read from every disc twice.
  // A shortfall found then leaves game_pak in place, and the next start only extracts them.
  EndWhenDiskShortOf(SpaceNeededToUnpack(unpacked, output), "install");
  // Strips in the working folder need no disc; from a disc the next one is asked for.
  NextMediaCallback callback = stripFolder[0] != '.' ? &AskForNextMedia : nullptr;
  if (!DecompressZStrips(&strips, output, callback)) {
    // A failure for room ends as the check before would have.
    EndWhenDiskShortOf(SpaceNeededToUnpack(unpacked, output), "install");
    K7Log(K7LOG_ALWAYS, "failed to decompress %s", output);
    return false;
  }
  if (!InstallFullPatchPak(output)) return false;
  return ExtractInstalledClientFiles();
}

int32_t AskForNextMedia(const char* folder, int32_t media, int32_t lastMedia) {
  EjectMedia(folder);
  PatchApp* app = GetPatchApp();
  char format[PatchApp::kMessageSize];
  if (CvMultiToAcp(format, sizeof(format), app->messages[MSG_NEXT_MEDIA]) == 0)
    CvCopySafeUtf(format, sizeof(format), app->messages[MSG_NEXT_MEDIA]);
  char text[512];
  // The page's text is a format for two numbers; any other conversion is shown as it stands.
  bool numbersOnly = true;
  int conversions = 0;
  for (const char* p = format; *p != 0; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
      continue;
    }
    const char* q = p + 1;
    while (*q != 0 && strchr("-+ #0123456789", *q) != nullptr) ++q;
    if ((*q != 'd' && *q != 'i' && *q != 'u') || ++conversions > 2) numbersOnly = false;
    p = *q != 0 ? q : q - 1;
  }
  if (numbersOnly) {
    CvFormatString(text, sizeof(text), format, media + 1, lastMedia + 1);
  } else {
    CvCopySafeUtf(text, sizeof(text), format);
  }
  return CryMessageBox(text, "action", MB_OK);
}

bool EjectMedia(const char* folder) {
  char device[256];
  if (folder == nullptr || !RemovableMountDevice(folder, device, sizeof(device))) return true;
  std::string eject = FindOnPath("eject");
  if (eject.empty()) return true;
  const char* argv[] = {eject.c_str(), folder, nullptr};
  HANDLE p = CvStartProcess(eject.c_str(), argv, nullptr);
  if (p != nullptr) {
    CvWaitForSyncObject(p, 30000);
    CvCloseSyncObject(p);
  }
  return true;
}

bool ReadInstallDiscDrive(char* folder, int size) {
  char value[512];
  if (!CvRegGetString(CV_HKEY_LOCAL_MACHINE, kInstallRegistryKey, kInstallDiscValue, value, sizeof(value)) ||
      strlen(value) < 2) {
    if (size > 0) folder[0] = 0;
    return false;
  }
  CvCopySafeUtf(folder, size, value);
  return true;
}

void ClearInstallDiscDrive() { CvRegSetString(CV_HKEY_LOCAL_MACHINE, kInstallRegistryKey, kInstallDiscValue, ""); }

void DeleteStripFiles(int32_t revision) {
  char prefix[64];
  CvFormatString(prefix, sizeof(prefix), "%dto%d_pak", revision, revision);
  dirent_t entry;
  HANDLE find = CvOpenDir(".", &entry);
  if (find == INVALID_HANDLE_VALUE || find == nullptr) return;
  std::vector<std::string> doomed;
  do {
    if ((entry.dwFileAttributes & CV_FILE_ATTRIBUTE_DIRECTORY) != 0 || entry.cFileName[0] == '.') continue;
    if (strncmp(entry.cFileName, prefix, strlen(prefix)) == 0) doomed.push_back(entry.cFileName);
  } while (CvReadDir(find, &entry));
  CvCloseDir(find);
  for (const std::string& name : doomed) CvRemoveFile(name.c_str());
}
