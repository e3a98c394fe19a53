// The mount table's bulk copy and verify engine: whole trees and name lists copied between mounts
// by a pool of copy workers in two passes (every target created and reserved, then the data with
// times and MD5), tree removal and MD5 verification, and the throughput reporter.
//
// A file counts as copied only when every byte of the source, as large as the reserve pass saw
// it, reached the target; any other end (open failure, short read, short write, a stop) fails
// the file, so no target is left holding part of its data under a digest or a size that claims
// more. A host target is written beside its place and renamed into place once whole (a failed
// one keeps its old file); a whole-tree copy renames none until all arrived. A pak target that did
// not receive every file is closed without writing its table back; when a file fails before the
// data pass, that pass does not run, and a pak target that received no data byte gets back the
// file it had when it was mounted (or last written back).
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/path_helpers.h"
#include "common/digest/md5.h"
#include "common/log/log.h"
#include "common/system/time_utils.h"
#include "patcher/fs/host_file_system.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pak_file_system.h"
#include "patcher/fs/path_parts.h"
#include "patcher/fs/pak_format.h"
#include "patcher/fs/text_line_list.h"

namespace {

using CryStr = CryStringT<char>;

constexpr int64_t kCopyBlock = 4194304;  // 4 MiB per read and write

bool RefuseDotName(const char* name) {
  if (!PathHasDotPart(name)) return false;
  K7Log(K7LOG_ALWAYS, "refused file name with a '.' or '..' part: %s", name);
  return true;
}

// A root of a bulk operation: normalised, without '.', with a trailing '/'. Empty when refused.
CryStr PrepareRoot(const char* root) {
  if (root == nullptr) return CryStr();
  CryStr path = NormalizeMountPath(CryStr(root));
  if (path.IsEmpty() || path.FindChar('.') >= 0) return CryStr();
  return AddTrailingSlash(path);
}

bool StartsWith(const CryStr& text, const CryStr& prefix) {
  return text.GetLength() >= prefix.GetLength() &&
         std::strncmp(text.c_str(), prefix.c_str(), static_cast<size_t>(prefix.GetLength())) == 0;
}

// Whether a pak on this side of a copy could never serve the file: the game never looks such a
// name up, and archives from other tools may still hold one.
bool NeverServed(IFileSystemIO* fileSystem, const CryStr& path) {
  PakFileSystem* pak = AsPak(fileSystem);
  return pak != nullptr && !PakIsServedRecordName(pak->StripMountPoint(path.c_str()));
}

}  // namespace

CopyTask MakeRemoveTask(const char* path) {
  CopyTask task;
  task.kind = CopyTask::kRemove;
  task.targetPath = path != nullptr ? path : "";
  return task;
}

bool HandlesHaveSameContent(FileHandle* a, FileHandle* b) {
  if (a == nullptr || b == nullptr || a->entry == nullptr || b->entry == nullptr) return false;
  return PakRecordHasSameContent(a->entry, b->entry);
}

// ---- the operation lock and the pool ----

bool DuskmereFileSystem::BeginBulkOperation() {
  if (operationRunning_.exchange(true, std::memory_order_acq_rel)) return false;
  stopWorkers_.store(false, std::memory_order_relaxed);
  tasksFailed_.store(0, std::memory_order_relaxed);
  return true;
}

void DuskmereFileSystem::EndBulkOperation() { operationRunning_.store(false, std::memory_order_release); }

bool DuskmereFileSystem::StartCopyWorkers() {
  if (completionPort_ != nullptr) return true;
  completionPort_ = std::make_unique<CopyPort>();
  for (int32_t i = 0; i < workerCount_; ++i) workerThreads_.emplace_back(&DuskmereFileSystem::CopyWorker, this);
  return true;
}

bool DuskmereFileSystem::PostCopyTasks(std::vector<CopyTask>& tasks) {
  if (completionPort_ == nullptr) return false;
  for (CopyTask& task : tasks) {
    if (task.kind != CopyTask::kDropped) completionPort_->Post(reinterpret_cast<uintptr_t>(&task));
  }
  return true;
}

void DuskmereFileSystem::StopCopyWorkers() {
  if (completionPort_ == nullptr) return;
  for (size_t i = 0; i < workerThreads_.size(); ++i) completionPort_->Post(0);
  for (CvThread& worker : workerThreads_) {
    if (worker.joinable()) worker.join();
  }
  workerThreads_.clear();
  completionPort_.reset();
}

void DuskmereFileSystem::TerminateCopyWorkers() { stopWorkers_.store(true, std::memory_order_release); }

void DuskmereFileSystem::EndCopyEngine() {
  stopWorkers_.store(true, std::memory_order_release);
  StopCopyWorkers();
  StopReporter();
}

void DuskmereFileSystem::RunPool(std::vector<CopyTask>& tasks) {
  taskCount_.store(static_cast<uint32_t>(tasks.size()), std::memory_order_relaxed);
  tasksDone_.store(0, std::memory_order_relaxed);
  StartCopyWorkers();
  PostCopyTasks(tasks);
  StopCopyWorkers();
}

void DuskmereFileSystem::StopReporter() {
  if (!progressThread_.joinable()) return;
  reporterStop_.store(true, std::memory_order_release);
  progressThread_.join();
}

// ---- the two passes ----

bool DuskmereFileSystem::RunCopyPasses(std::vector<CopyTask>& tasks) {
  bytesCopied_.store(0, std::memory_order_relaxed);
  reporterStop_.store(false, std::memory_order_relaxed);
  progressThread_ = CvThread(&DuskmereFileSystem::ProgressReporter, this);

  RunPool(tasks);  // reserve pass
  PakFileSystem* pakTarget = AsPak(copyTarget_);
  // Why the data pass does not run (null: it runs). A pak target is written back only when every
  // file arrived: once one failed to be opened or reserved, its data pass could only damage the
  // archive on disc, so the copy ends here with the file untouched. A whole tree would not be put
  // in place either.
  const char* skip = nullptr;
  if (stopWorkers_.load(std::memory_order_acquire)) {
    skip = "stopped";
  } else if ((pakTarget != nullptr || wholeTree_) && tasksFailed_.load(std::memory_order_acquire) != 0) {
    skip = "another file failed";
  } else if (!PrepareCopyTarget()) {
    skip = "no room for the data";
  }
  for (CopyTask& task : tasks) {
    if (task.kind == CopyTask::kDropped) continue;
    if (skip == nullptr) {
      task.kind = CopyTask::kCopy;
    } else if (pakTarget != nullptr) {
      // Its reservation lives in the mount's memory only, and the mount's changes go below.
      task.kind = CopyTask::kDropped;
      tasksFailed_.fetch_add(1, std::memory_order_acq_rel);
    } else {
      DropFailedTarget(&task, skip);  // the reserve pass made the host file
    }
  }
  if (skip == nullptr) RunPool(tasks);  // data pass

  StopReporter();
  bool ok = skip == nullptr && tasksFailed_.load(std::memory_order_acquire) == 0 &&
            !stopWorkers_.load(std::memory_order_acquire);
  if (wholeTree_ && pakTarget == nullptr) ok = PlaceWholeTree(tasks, ok);
  // An archive that did not receive every file is never written back over its partial data; one
  // that received no byte at all is left exactly as it was.
  if (pakTarget != nullptr && !ok) {
    if (skip != nullptr) K7Log(K7LOG_ALWAYS, "copy into %s not started (%s)", pakTarget->GetHostPath(), skip);
    switch (pakTarget->DiscardChanges()) {
      case PakFileSystem::Discarded::kPutBack:
        K7Log(K7LOG_ALWAYS, "pack file(%s): copy failed before any data was written: the archive is left as it was",
              pakTarget->GetHostPath());
        break;
      case PakFileSystem::Discarded::kDataWritten:
        K7Log(K7LOG_ALWAYS, "pack file(%s): copy failed after data was written: the table is not written back",
              pakTarget->GetHostPath());
        break;
      case PakFileSystem::Discarded::kNotPutBack:
        K7Log(K7LOG_ALWAYS, "pack file(%s): copy failed and the archive could not be put back as it was",
              pakTarget->GetHostPath());
        break;
    }
  }
  return ok;
}

bool DuskmereFileSystem::PlaceWholeTree(std::vector<CopyTask>& tasks, bool arrived) {
  FileSystem* folder = AsHostFolder(copyTarget_);
  std::vector<CopyTask*> order;
  CopyTask* last = nullptr;
  for (CopyTask& task : tasks) {
    if (task.kind == CopyTask::kDropped || !task.replaces) continue;
    if (last == nullptr && !lastPath_.IsEmpty() && strcasecmp(task.targetPath.c_str(), lastPath_.c_str()) == 0) {
      last = &task;
    } else {
      order.push_back(&task);
    }
  }
  if (last != nullptr) order.push_back(last);
  bool placed = arrived;
  for (CopyTask* task : order) {
    if (placed && folder->PlaceReplacement(task->targetPath.c_str())) continue;
    if (placed) {
      K7Log(K7LOG_ALWAYS, "copy of %s failed (rename): %s and the files after it keep their old bytes",
            task->sourcePath.c_str(), task->targetPath.c_str());
      placed = false;
    }
    folder->DropReplacement(task->targetPath.c_str());
  }
  if (!arrived) K7Log(K7LOG_ALWAYS, "copy into %s failed: its old files are kept", copyTarget_->GetHostPath());
  return placed;
}

bool DuskmereFileSystem::PrepareCopyTarget() {
  PakFileSystem* pak = AsPak(copyTarget_);
  return pak == nullptr || pak->PrepareForCopy();
}

// ---- operations ----

bool DuskmereFileSystem::PrepareCopyRoots(const char* sourceRoot, const char* targetRoot, CryStr* source,
                                          CryStr* target, IFileSystemIO** sourceFs, IFileSystemIO** targetFs) {
  *source = PrepareRoot(sourceRoot);
  *target = PrepareRoot(targetRoot);
  if (source->IsEmpty() || target->IsEmpty() || *source == *target) return false;
  *sourceFs = FindMount(source->c_str());
  *targetFs = FindMount(target->c_str());
  return *sourceFs != nullptr && *targetFs != nullptr;
}

bool DuskmereFileSystem::CopyTree(const char* sourceRoot, const char* targetRoot) {
  return CopyTreeOf(sourceRoot, targetRoot, false, nullptr);
}

bool DuskmereFileSystem::ReplaceTree(const char* sourceRoot, const char* targetRoot, const char* last) {
  return CopyTreeOf(sourceRoot, targetRoot, true, last);
}

void DuskmereFileSystem::AddCopyTask(std::vector<CopyTask>* tasks, CryStr sourcePath, CryStr targetPath) {
  if (NeverServed(copySource_, sourcePath) || NeverServed(copyTarget_, targetPath)) {
    K7Log(K7LOG_ALWAYS, "left out %s: name begins with '.', which is never looked up", sourcePath.c_str());
    return;
  }
  CopyTask task;
  task.kind = CopyTask::kReserve;
  task.sourcePath = std::move(sourcePath);
  task.targetPath = std::move(targetPath);
  task.replaces = AsHostFolder(copyTarget_) != nullptr;
  tasks->push_back(std::move(task));
}

bool DuskmereFileSystem::CopyTreeOf(const char* sourceRoot, const char* targetRoot, bool wholeTree, const char* last) {
  if (!BeginBulkOperation()) return false;
  BulkOperationEnd end{this};
  CryStr source, target;
  IFileSystemIO* sourceFs = nullptr;
  IFileSystemIO* targetFs = nullptr;
  if (!PrepareCopyRoots(sourceRoot, targetRoot, &source, &target, &sourceFs, &targetFs)) return false;

  copySource_ = sourceFs;
  copyTarget_ = targetFs;
  wholeTree_ = wholeTree;
  lastPath_ = last != nullptr ? NormalizeMountPath(JoinPath(target, CryStr(last))) : CryStr();
  FindList found;
  sourceFs->FindFiles(source.c_str(), &found, -1);
  std::vector<CopyTask> tasks;
  for (const FindEntry& entry : found) {
    if (entry.isDirectory) continue;
    if (RefuseDotName(entry.name.c_str())) return false;  // before anything is written
    AddCopyTask(&tasks, JoinPath(source, entry.name), JoinPath(target, entry.name));
  }
  if (tasks.empty()) return true;
  return RunCopyPasses(tasks);
}

bool DuskmereFileSystem::CopyPairs(const std::vector<std::pair<CryStr, CryStr>>& pairs, const char* sourceRoot,
                                   const char* targetRoot) {
  if (!BeginBulkOperation()) return false;
  BulkOperationEnd end{this};
  CryStr source, target;
  IFileSystemIO* sourceFs = nullptr;
  IFileSystemIO* targetFs = nullptr;
  if (!PrepareCopyRoots(sourceRoot, targetRoot, &source, &target, &sourceFs, &targetFs)) return false;
  copySource_ = sourceFs;
  copyTarget_ = targetFs;
  wholeTree_ = false;
  lastPath_ = CryStr();
  std::vector<CopyTask> tasks;
  for (const auto& [from, to] : pairs) {
    if (RefuseDotName(from.c_str()) || RefuseDotName(to.c_str())) return false;
    CryStr sourcePath = NormalizeMountPath(JoinPath(source, from));
    CryStr targetPath = NormalizeMountPath(JoinPath(target, to));
    if (!StartsWith(targetPath, target) || !StartsWith(sourcePath, source)) {
      K7Log(K7LOG_ALWAYS, "refused file name outside the copy roots: %s", to.c_str());
      return false;
    }
    AddCopyTask(&tasks, std::move(sourcePath), std::move(targetPath));
  }
  if (tasks.empty()) return true;
  return RunCopyPasses(tasks);
}

bool DuskmereFileSystem::CopyList(const std::vector<CryStr>& names, const char* sourceRoot, const char* targetRoot) {
  std::vector<std::pair<CryStr, CryStr>> pairs;
  pairs.reserve(names.size());
  for (const CryStr& name : names) pairs.emplace_back(name, name);
  return CopyPairs(pairs, sourceRoot, targetRoot);
}

bool DuskmereFileSystem::CopyListFile(const char* listPath, const char* sourceRoot, const char* targetRoot) {
  TextLineList list;
  if (!list.LoadFromFile(listPath)) {
    K7Log(K7LOG_WARNING, "can't parse file %s!", listPath != nullptr ? listPath : "");
    return false;
  }
  std::vector<CryStr> names;
  for (int32_t i = 0; i < list.Count(); ++i) names.emplace_back(list.Line(i));
  return CopyList(names, sourceRoot, targetRoot);
}

bool DuskmereFileSystem::RemoveListed(const char* listPath) {
  TextLineList list;
  if (!list.LoadFromFile(listPath)) {
    K7Log(K7LOG_WARNING, "can't parse file %s!", listPath != nullptr ? listPath : "");
    return false;
  }
  if (!BeginBulkOperation()) return false;
  std::vector<CopyTask> tasks;
  for (int32_t i = 0; i < list.Count(); ++i) {
    if (RefuseDotName(list.Line(i))) continue;
    tasks.push_back(MakeRemoveTask(NormalizeMountPath(CryStr(list.Line(i))).c_str()));
  }
  RunPool(tasks);
  EndBulkOperation();
  return true;
}

bool DuskmereFileSystem::RemoveTree(const char* root) {
  if (!BeginBulkOperation()) return false;
  BulkOperationEnd end{this};
  CryStr base = PrepareRoot(root);
  if (base.IsEmpty()) return false;
  IFileSystemIO* fileSystem = FindMount(base.c_str());
  if (fileSystem == nullptr) return false;
  FindList found;
  fileSystem->FindFiles(base.c_str(), &found, -1);
  std::vector<CopyTask> tasks;
  for (const FindEntry& entry : found) {
    if (entry.isDirectory || RefuseDotName(entry.name.c_str())) continue;
    tasks.push_back(MakeRemoveTask(JoinPath(base, entry.name).c_str()));
  }
  if (tasks.empty()) return false;
  RunPool(tasks);
  return true;
}

bool DuskmereFileSystem::HashVerify(const char* root) {
  if (!BeginBulkOperation()) return false;
  BulkOperationEnd end{this};
  CryStr base = PrepareRoot(root);
  IFileSystemIO* fileSystem = base.IsEmpty() ? nullptr : FindMount(base.c_str());
  if (fileSystem == nullptr) return false;
  if (fileSystem->GetType() != kFsTypePak) {
    K7Log(K7LOG_ALWAYS, "wrong file system on HashVerify()");
    return false;
  }
  FindList found;
  fileSystem->FindFiles(base.c_str(), &found, -1);
  std::vector<CopyTask> tasks;
  for (const FindEntry& entry : found) {
    if (entry.isDirectory) continue;
    CopyTask task;
    task.kind = CopyTask::kVerify;
    task.targetPath = JoinPath(base, entry.name);
    tasks.push_back(std::move(task));
  }
  if (tasks.empty()) return false;
  copyTarget_ = fileSystem;
  RunPool(tasks);
  for (const CopyTask& task : tasks) {
    if (task.kind == CopyTask::kDropped) return false;
  }
  return !stopWorkers_.load(std::memory_order_acquire);
}

// ---- the workers ----

bool DuskmereFileSystem::OpenTaskFiles(CopyTask* task, const char* targetMode) {
  if (task->source == nullptr) task->source = copySource_->Open(task->sourcePath.c_str(), "rb", 0);
  if (task->source == nullptr) {
    K7Log(K7LOG_ALWAYS, "Failed to open src file: %s", task->sourcePath.c_str());
    return false;
  }
  if (task->target == nullptr) {
    task->target = task->replaces ? AsHostFolder(copyTarget_)->OpenReplacement(task->targetPath.c_str(), targetMode)
                                  : copyTarget_->Open(task->targetPath.c_str(), targetMode, 0);
  }
  if (task->target == nullptr) {
    copySource_->Close(&task->source);
    K7Log(K7LOG_ALWAYS, "Failed to open dst file: %s", task->targetPath.c_str());
    return false;
  }
  return true;
}

void DuskmereFileSystem::DropFailedTarget(CopyTask* task, const char* why) {
  if (task->source != nullptr) copySource_->Close(&task->source);
  if (task->target != nullptr) copyTarget_->Close(&task->target);
  // A target left behind would hold part of its data (or a pak record's old digest over new
  // bytes): it goes. A replacement written beside a host file goes, and the old file stays.
  if (task->replaces) {
    AsHostFolder(copyTarget_)->DropReplacement(task->targetPath.c_str());
    K7Log(K7LOG_ALWAYS, "copy of %s failed (%s): target %s left as it was", task->sourcePath.c_str(), why,
          task->targetPath.c_str());
  } else {
    bool removed = copyTarget_->RemoveFile(task->targetPath.c_str());
    K7Log(K7LOG_ALWAYS, "copy of %s failed (%s): target %s%s", task->sourcePath.c_str(), why,
          task->targetPath.c_str(), removed ? " removed" : " not there");
  }
  task->kind = CopyTask::kDropped;
  tasksFailed_.fetch_add(1, std::memory_order_acq_rel);
}

bool DuskmereFileSystem::CopyTaskData(CopyTask* task, void* buffer, int64_t* amount) {
  // The reserve pass created the target: reopened here without truncating it.
  if (!OpenTaskFiles(task, "r+b")) {
    DropFailedTarget(task, "open");
    return false;
  }
  uint8_t md5[16] = {};
  const bool compute = !copySource_->GetMd5(task->source, md5) && copyTarget_->StoresMd5(task->target);
  MD5Context context;
  if (compute) MD5Init(&context);
  int64_t copied = 0;
  const char* failure = nullptr;
  for (;;) {
    if (stopWorkers_.load(std::memory_order_acquire)) {
      failure = "stopped";
      break;
    }
    int64_t n = copySource_->Read(task->source, buffer, kCopyBlock);
    if (n <= 0) break;
    if (copied + n > task->size) {
      failure = "source grew";
      break;
    }
    if (copyTarget_->Write(task->target, buffer, n) != n) {
      failure = "short write";
      break;
    }
    if (compute) MD5Update(&context, buffer, static_cast<unsigned>(n));
    copied += n;
    bytesCopied_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  if (failure == nullptr && copied != task->size) failure = "short read";
  if (failure != nullptr) {
    DropFailedTarget(task, failure);
    return false;
  }
  if (PakFileEntry* record = GetHandleEntry(task->source)) {
    *amount = static_cast<int64_t>(record->storedSize + record->spare);
  } else {
    *amount = copySource_->GetHandleSize(task->source);
  }
  FileTimes times;
  if (copySource_->GetFileTimes(task->source, &times)) copyTarget_->SetFileTimes(task->target, &times);
  if (compute) MD5Final(md5, &context);
  copyTarget_->SetMd5(task->target, md5);
  copySource_->Close(&task->source);
  copyTarget_->Close(&task->target);
  // Each file takes its place as soon as it is whole, unless the tree goes in place as one.
  if (task->replaces && !wholeTree_ && !AsHostFolder(copyTarget_)->PlaceReplacement(task->targetPath.c_str())) {
    DropFailedTarget(task, "rename");
    return false;
  }
  return true;
}

bool DuskmereFileSystem::VerifyTask(CopyTask* task, void* buffer) {
  if (task->target == nullptr) task->target = copyTarget_->Open(task->targetPath.c_str(), "rb", 0);
  if (task->target == nullptr) {
    K7Log(K7LOG_ALWAYS, "Failed to open dst file: %s", task->targetPath.c_str());
    std::printf("FAILED: missing data\n");
    return false;
  }
  MD5Context context;
  MD5Init(&context);
  bool stopped = false;
  for (;;) {
    if (stopWorkers_.load(std::memory_order_acquire)) {
      stopped = true;
      break;
    }
    int64_t n = copyTarget_->Read(task->target, buffer, kCopyBlock);
    if (n <= 0) break;
    MD5Update(&context, buffer, static_cast<unsigned>(n));
  }
  uint8_t computed[16];
  MD5Final(computed, &context);
  uint8_t stored[16] = {};
  copyTarget_->GetMd5(task->target, stored);
  copyTarget_->Close(&task->target);
  if (stopped) return false;
  if (std::memcmp(computed, stored, 16) != 0) {
    K7Log(K7LOG_ALWAYS, "FAILED: verify pak md5(%s).", task->targetPath.c_str());
    std::printf("FAILED: verify hash.\n");
    return false;
  }
  return true;
}

void DuskmereFileSystem::CopyWorker(DuskmereFileSystem* self) {
  void* buffer = self->AllocBuffer(kCopyBlock);
  for (;;) {
    uintptr_t key = self->completionPort_->Take();
    if (key == 0) break;
    auto* task = reinterpret_cast<CopyTask*>(key);
    int64_t amount = 0;
    if (buffer == nullptr && task->kind == CopyTask::kVerify) {
      task->kind = CopyTask::kDropped;
      continue;
    }
    if (buffer == nullptr && task->kind == CopyTask::kCopy) {
      self->DropFailedTarget(task, "no buffer");
      continue;
    }
    if (self->stopWorkers_.load(std::memory_order_acquire) && task->kind != CopyTask::kRemove) {
      if (task->kind == CopyTask::kVerify) {
        task->kind = CopyTask::kDropped;
      } else if (task->kind == CopyTask::kReserve || task->kind == CopyTask::kCopy) {
        self->DropFailedTarget(task, "stopped");
      }
      continue;
    }
    switch (task->kind) {
      case CopyTask::kReserve: {
        if (!self->OpenTaskFiles(task, "wb")) {
          task->kind = CopyTask::kDropped;
          self->tasksFailed_.fetch_add(1, std::memory_order_acq_rel);
          continue;
        }
        task->size = self->copySource_->GetHandleSize(task->source);
        bool reserved = task->size >= 0 && self->copyTarget_->Reserve(task->target, task->size);
        // Closed again: a tree of thousands of files must not hold a descriptor per file.
        self->copySource_->Close(&task->source);
        self->copyTarget_->Close(&task->target);
        if (!reserved) {
          self->DropFailedTarget(task, "reserve");
          continue;
        }
        self->tasksDone_.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      case CopyTask::kCopy:
        if (!self->CopyTaskData(task, buffer, &amount)) continue;
        self->tasksDone_.fetch_add(1, std::memory_order_relaxed);
        break;
      case CopyTask::kRemove:
        if (task->target != nullptr) self->copyTarget_->Close(&task->target);
        self->RemoveFile(task->targetPath.c_str());
        self->tasksDone_.fetch_add(1, std::memory_order_relaxed);
        break;
      case CopyTask::kVerify:
        if (!self->VerifyTask(task, buffer)) task->kind = CopyTask::kDropped;
        self->tasksDone_.fetch_add(1, std::memory_order_relaxed);
        break;
      default:
        break;
    }
    if (self->progress_.total.load(std::memory_order_relaxed) != 0) self->progress_.Add(amount);
  }
  self->FreeBuffer(&buffer);
}

void DuskmereFileSystem::ProgressReporter(DuskmereFileSystem* self) {
  const uint64_t start = GetInterruptTime();
  unsigned last = 0;
  uint64_t lastBytes = 0;
  while (!self->reporterStop_.load(std::memory_order_acquire)) {
    unsigned seconds = hpc2sec(GetInterruptTime() - start);
    if (seconds > last) {
      uint64_t bytes = self->bytesCopied_.load(std::memory_order_relaxed);
      K7Log(K7LOG_ALWAYS, "%u sec(%u/%u): %.3f / %lld <-- %lld", seconds, self->tasksDone_.load(),
            self->taskCount_.load(), static_cast<double>(bytes) / seconds, static_cast<long long>(bytes),
            static_cast<long long>(bytes - lastBytes));
      last = seconds;
      lastBytes = bytes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
