// The mount table's bulk copy and verify engine: whole trees and name lists copied between mounts
// by a pool of copy workers in two passes (every target created and reserved, then the data with
// times and MD5), tree removal and MD5 verification, and the throughput reporter.
//
// A file counts as copied only when every byte of the source, as large as the reserve pass saw
// it, reached the target; any other end (open failure, short read, short write, a stop) fails
// the file, so no target is left holding part of its data under a digest or a size that claims
// more. Each operation's state (its mounts, whether the tree goes in place as one, the name placed
// last) is a CopyJob that its tasks carry; only the pool, the counters and the last outcome are
// the mount table's.
//
// Into a host folder (FileSystem::CreateCopyTarget works out each file's place once, in the
// reserve pass): an old file is replaced by a copy written beside it and renamed into place once
// whole, so a failed one keeps its old file; a file with no old one is written in place and
// removed when it fails. A whole-tree copy renames none until all arrived, the file marked last
// (always written beside, also when new) after all others, and when any file fails it drops every
// replacement and removes every new file; the programs it names are written beside and placed
// runnable under the caller's spelling. Names that end in the replacements' suffix are left out.
//
// Into a pak: from a pak, each record that carries a digest is read through and checked in the
// reserve pass, before the target is prepared. A pak target that did not receive every file is
// closed without writing its table back; when a file fails before the data pass, that pass does
// not run, and a pak target that received no data byte gets back the file it had when it was
// mounted (or last written back).
#include <strings.h>

#include <algorithm>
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
  damagedSource_.store(false, std::memory_order_relaxed);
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

bool DuskmereFileSystem::RunCopyPasses(std::vector<CopyTask>& tasks, const CopyJob& job) {
  bytesCopied_.store(0, std::memory_order_relaxed);
  reporterStop_.store(false, std::memory_order_relaxed);
  progressThread_ = CvThread(&DuskmereFileSystem::ProgressReporter, this);

  PakFileSystem* pakTarget = AsPak(job.target);
  // A record damaged on disc after its digest was stored must never land in a pak: it would carry
  // that digest over other bytes. Checked before any target exists, and so before the pak target is
  // prepared, so a mismatch leaves that archive as it was. Copies into a host folder are not checked
  // so: the client's extraction would read every byte twice, and its speed counts.
  if (pakTarget != nullptr && AsPak(job.source) != nullptr) CheckSourceDigests(tasks, job);
  RunPool(tasks);  // reserve pass

  // Why the data pass does not run (null: it runs). A pak target is written back only when every
  // file arrived: once one failed to be opened or reserved, its data pass could only damage the
  // archive on disc, so the copy ends here with the file untouched. A whole tree would not be put
  // in place either.
  const char* skip = nullptr;
  if (stopWorkers_.load(std::memory_order_acquire)) {
    skip = "stopped";
  } else if ((pakTarget != nullptr || job.wholeTree) && tasksFailed_.load(std::memory_order_acquire) != 0) {
    skip = "another file failed";
  } else if (!PrepareCopyTarget(job.target)) {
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
      DropFailedTarget(&task, skip);  // the reserve pass made the host file or its replacement
    }
  }
  if (skip == nullptr) RunPool(tasks);  // data pass

  StopReporter();
  bool ok = skip == nullptr && tasksFailed_.load(std::memory_order_acquire) == 0 &&
            !stopWorkers_.load(std::memory_order_acquire);
  if (job.wholeTree && pakTarget == nullptr) ok = PlaceWholeTree(tasks, job, ok);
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

bool DuskmereFileSystem::PlaceWholeTree(std::vector<CopyTask>& tasks, const CopyJob& job, bool arrived) {
  FileSystem* folder = AsHostFolder(job.target);
  if (folder == nullptr) return arrived;
  std::vector<CopyTask*> order;
  CopyTask* last = nullptr;
  for (CopyTask& task : tasks) {
    if (task.kind == CopyTask::kDropped || task.place.replacement.empty()) continue;
    if (task.last) {
      last = &task;
    } else {
      order.push_back(&task);
    }
  }
  if (last != nullptr) {
    last->place.vouches = true;
    order.push_back(last);
  }
  bool placed = arrived;
  for (CopyTask* task : order) {
    if (placed && folder->PlaceCopyTarget(task->place)) continue;
    if (placed) {
      K7Log(K7LOG_ALWAYS, "copy of %s failed (rename): %s and the files after it keep their old bytes",
            task->sourcePath.c_str(), task->targetPath.c_str());
      placed = false;
    }
    folder->DropCopyTarget(task->place);
  }
  if (placed) return true;
  // The new files written in place go too: a tree that failed leaves nothing of its own.
  for (CopyTask& task : tasks) {
    if (task.kind != CopyTask::kDropped && task.place.replacement.empty()) folder->DropCopyTarget(task.place);
  }
  if (!arrived) K7Log(K7LOG_ALWAYS, "copy into %s failed: its old files are kept", folder->GetHostPath());
  return false;
}

bool DuskmereFileSystem::PrepareCopyTarget(IFileSystemIO* target) {
  PakFileSystem* pak = AsPak(target);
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
  return CopyTreeOf(sourceRoot, targetRoot, false, nullptr, {});
}

bool DuskmereFileSystem::ReplaceTree(const char* sourceRoot, const char* targetRoot, const char* last,
                                     const std::vector<const char*>& programs) {
  return CopyTreeOf(sourceRoot, targetRoot, true, last, programs);
}

void DuskmereFileSystem::AddCopyTask(std::vector<CopyTask>* tasks, CopyJob* job, CryStr sourcePath,
                                     CryStr targetPath) {
  if (NeverServed(job->source, sourcePath) || NeverServed(job->target, targetPath)) {
    K7Log(K7LOG_ALWAYS, "left out %s: name begins with '.', which is never looked up", sourcePath.c_str());
    return;
  }
  // Written, such a file would be taken for the replacement of its namesake without the suffix
  // (and that one's copy would be written over it).
  if (AsHostFolder(job->target) != nullptr && FileSystem::IsReplacementName(targetPath.c_str())) {
    K7Log(K7LOG_ALWAYS, "left out %s: its name ends as the host folder's replacements do", sourcePath.c_str());
    return;
  }
  CopyTask task;
  task.kind = CopyTask::kReserve;
  task.job = job;
  task.sourcePath = std::move(sourcePath);
  task.targetPath = std::move(targetPath);
  tasks->push_back(std::move(task));
}

bool DuskmereFileSystem::CopyTreeOf(const char* sourceRoot, const char* targetRoot, bool wholeTree, const char* last,
                                    const std::vector<const char*>& programs) {
  if (!BeginBulkOperation()) return false;
  BulkOperationEnd end{this};
  CryStr source, target;
  CopyJob job;
  if (!PrepareCopyRoots(sourceRoot, targetRoot, &source, &target, &job.source, &job.target)) return false;
  job.wholeTree = wholeTree;
  FindList found;
  job.source->FindFiles(source.c_str(), &found, -1);
  std::vector<CopyTask> tasks;
  for (const FindEntry& entry : found) {
    if (entry.isDirectory) continue;
    if (RefuseDotName(entry.name.c_str())) return false;  // before anything is written
    AddCopyTask(&tasks, &job, JoinPath(source, entry.name), JoinPath(target, entry.name));
  }
  if (tasks.empty()) return true;
  // The files the caller names, as it spells them (the names in the archive are lower case).
  auto named = [&](const char* name) -> CopyTask* {
    if (!wholeTree || name == nullptr || *name == '\0') return nullptr;
    const CryStr path = NormalizeMountPath(JoinPath(target, CryStr(name)));
    for (CopyTask& task : tasks) {
      if (strcasecmp(task.targetPath.c_str(), path.c_str()) == 0) return &task;
    }
    return nullptr;
  };
  if (CopyTask* task = named(last)) {
    task->last = true;
    task->spelling = last;
  }
  for (const char* program : programs) {
    if (CopyTask* task = named(program)) {
      task->program = true;
      task->spelling = program;
    }
  }
  return RunCopyPasses(tasks, job);
}

bool DuskmereFileSystem::CopyPairs(const std::vector<std::pair<CryStr, CryStr>>& pairs, const char* sourceRoot,
                                   const char* targetRoot) {
  if (!BeginBulkOperation()) return false;
  BulkOperationEnd end{this};
  CryStr source, target;
  CopyJob job;
  if (!PrepareCopyRoots(sourceRoot, targetRoot, &source, &target, &job.source, &job.target)) return false;
  std::vector<CopyTask> tasks;
  for (const auto& [from, to] : pairs) {
    if (RefuseDotName(from.c_str()) || RefuseDotName(to.c_str())) return false;
    CryStr sourcePath = NormalizeMountPath(JoinPath(source, from));
    CryStr targetPath = NormalizeMountPath(JoinPath(target, to));
    if (!StartsWith(targetPath, target) || !StartsWith(sourcePath, source)) {
      K7Log(K7LOG_ALWAYS, "refused file name outside the copy roots: %s", to.c_str());
      return false;
    }
    AddCopyTask(&tasks, &job, std::move(sourcePath), std::move(targetPath));
  }
  if (tasks.empty()) return true;
  return RunCopyPasses(tasks, job);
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
  CopyJob job;
  job.target = fileSystem;
  std::vector<CopyTask> tasks;
  for (const FindEntry& entry : found) {
    if (entry.isDirectory) continue;
    CopyTask task;
    task.kind = CopyTask::kVerify;
    task.job = &job;
    task.targetPath = JoinPath(base, entry.name);
    tasks.push_back(std::move(task));
  }
  if (tasks.empty()) return false;
  RunPool(tasks);
  for (const CopyTask& task : tasks) {
    if (task.kind == CopyTask::kDropped) return false;
  }
  return !stopWorkers_.load(std::memory_order_acquire);
}

// ---- the workers ----

bool DuskmereFileSystem::OpenTaskFiles(CopyTask* task, bool create) {
  CopyJob* job = task->job;
  if (task->source == nullptr) task->source = job->source->Open(task->sourcePath.c_str(), "rb", 0);
  if (task->source == nullptr) {
    K7Log(K7LOG_ALWAYS, "Failed to open src file: %s", task->sourcePath.c_str());
    return false;
  }
  if (task->target == nullptr) {
    if (FileSystem* folder = AsHostFolder(job->target)) {
      task->target = create ? folder->CreateCopyTarget(task->targetPath.c_str(), task->last,
                                                       task->spelling.IsEmpty() ? nullptr : task->spelling.c_str(),
                                                       task->program, &task->place)
                            : folder->ReopenCopyTarget(task->place);
    } else {
      // The reserve pass creates the target; the data pass opens it again without truncating it.
      task->target = job->target->Open(task->targetPath.c_str(), create ? "wb" : "r+b", 0);
    }
  }
  if (task->target == nullptr) {
    job->source->Close(&task->source);
    K7Log(K7LOG_ALWAYS, "Failed to open dst file: %s", task->targetPath.c_str());
    return false;
  }
  return true;
}

void DuskmereFileSystem::DropFailedTarget(CopyTask* task, const char* why) {
  CopyJob* job = task->job;
  if (task->source != nullptr) job->source->Close(&task->source);
  if (task->target != nullptr) job->target->Close(&task->target);
  // A target left behind would hold part of its data (or a pak record's old digest over new
  // bytes): it goes. A replacement written beside a host file goes, and the old file stays.
  if (FileSystem* folder = AsHostFolder(job->target)) {
    const bool removed = folder->DropCopyTarget(task->place);
    K7Log(K7LOG_ALWAYS, "copy of %s failed (%s): target %s %s", task->sourcePath.c_str(), why,
          task->targetPath.c_str(),
          !task->place.replacement.empty() ? "left as it was" : removed ? "removed" : "not there");
  } else {
    bool removed = job->target->RemoveFile(task->targetPath.c_str());
    K7Log(K7LOG_ALWAYS, "copy of %s failed (%s): target %s%s", task->sourcePath.c_str(), why,
          task->targetPath.c_str(), removed ? " removed" : " not there");
  }
  task->kind = CopyTask::kDropped;
  tasksFailed_.fetch_add(1, std::memory_order_acq_rel);
}

bool DuskmereFileSystem::SourceMatchesDigest(CopyTask* task, void* buffer, const char** failure) {
  CopyJob* job = task->job;
  uint8_t stored[16];
  if (!job->source->GetMd5(task->source, stored)) return true;  // nothing to check against
  if (buffer == nullptr) {
    *failure = "no buffer";
    return false;
  }
  const int64_t size = job->source->GetHandleSize(task->source);
  MD5Context context;
  MD5Init(&context);
  int64_t read = 0;
  for (;;) {
    if (stopWorkers_.load(std::memory_order_acquire)) {
      *failure = "stopped";
      return false;
    }
    int64_t n = job->source->Read(task->source, buffer, kCopyBlock);
    if (n <= 0) break;
    MD5Update(&context, buffer, static_cast<unsigned>(n));
    read += n;
  }
  if (read != size) {
    *failure = "short read";
    return false;
  }
  uint8_t computed[16];
  MD5Final(computed, &context);
  if (std::memcmp(computed, stored, 16) == 0) return true;
  *failure = "digest mismatch";
  damagedSource_.store(true, std::memory_order_release);
  return false;
}

void DuskmereFileSystem::CheckSourceDigests(std::vector<CopyTask>& tasks, const CopyJob& job) {
  // Reading a pak's records is safe from many threads at once, and the digests are the cost: the
  // check runs on up to four threads of its own, before the reserve pass, which skips what fails.
  // The failures are logged afterwards, from this thread and in the tasks' order.
  std::atomic<size_t> next{0};
  std::vector<const char*> failures(tasks.size(), nullptr);
  auto check = [&] {
    void* buffer = AllocBuffer(kCopyBlock);
    for (size_t i = next++; i < tasks.size(); i = next++) {
      CopyTask* task = &tasks[i];
      task->source = job.source->Open(task->sourcePath.c_str(), "rb", 0);
      if (task->source == nullptr) continue;  // the reserve pass reports it
      SourceMatchesDigest(task, buffer, &failures[i]);
      job.source->Close(&task->source);
    }
    FreeBuffer(&buffer);
  };
  const size_t threads = std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()), tasks.size()});
  std::vector<CvThread> helpers;
  for (size_t i = 1; i < threads; ++i) helpers.emplace_back(check);
  check();
  for (CvThread& helper : helpers) helper.join();
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (failures[i] == nullptr) continue;
    CopyTask* task = &tasks[i];
    K7Log(K7LOG_ALWAYS, "copy of %s failed (%s): target %s not created", task->sourcePath.c_str(), failures[i],
          task->targetPath.c_str());
    task->kind = CopyTask::kDropped;
    tasksFailed_.fetch_add(1, std::memory_order_acq_rel);
  }
}

bool DuskmereFileSystem::ReserveTask(CopyTask* task) {
  CopyJob* job = task->job;
  if (!OpenTaskFiles(task, true)) {
    task->kind = CopyTask::kDropped;
    tasksFailed_.fetch_add(1, std::memory_order_acq_rel);
    return false;
  }
  task->size = job->source->GetHandleSize(task->source);
  bool reserved = task->size >= 0 && job->target->Reserve(task->target, task->size);
  // Closed again: a tree of thousands of files must not hold a descriptor per file.
  job->source->Close(&task->source);
  job->target->Close(&task->target);
  if (!reserved) {
    DropFailedTarget(task, "reserve");
    return false;
  }
  return true;
}

bool DuskmereFileSystem::CopyTaskData(CopyTask* task, void* buffer, int64_t* amount) {
  CopyJob* job = task->job;
  IFileSystemIO* source = job->source;
  IFileSystemIO* target = job->target;
  // The reserve pass created the target: reopened here without truncating it.
  if (!OpenTaskFiles(task, false)) {
    DropFailedTarget(task, "open");
    return false;
  }
  uint8_t md5[16] = {};
  const bool compute = !source->GetMd5(task->source, md5) && target->StoresMd5(task->target);
  MD5Context context;
  if (compute) MD5Init(&context);
  int64_t copied = 0;
  const char* failure = nullptr;
  for (;;) {
    if (stopWorkers_.load(std::memory_order_acquire)) {
      failure = "stopped";
      break;
    }
    int64_t n = source->Read(task->source, buffer, kCopyBlock);
    if (n <= 0) break;
    if (copied + n > task->size) {
      failure = "source grew";
      break;
    }
    if (target->Write(task->target, buffer, n) != n) {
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
    *amount = source->GetHandleSize(task->source);
  }
  FileTimes times;
  if (source->GetFileTimes(task->source, &times)) target->SetFileTimes(task->target, &times);
  if (compute) MD5Final(md5, &context);
  target->SetMd5(task->target, md5);
  FileSystem* folder = AsHostFolder(target);
  if (folder != nullptr) folder->FinishCopyTarget(task->target, task->place);
  source->Close(&task->source);
  target->Close(&task->target);
  // Each file takes its place as soon as it is whole, unless the tree goes in place as one.
  if (folder != nullptr && !job->wholeTree && !folder->PlaceCopyTarget(task->place)) {
    DropFailedTarget(task, "rename");
    return false;
  }
  return true;
}

bool DuskmereFileSystem::VerifyTask(CopyTask* task, void* buffer) {
  if (task->target == nullptr) task->target = task->job->target->Open(task->targetPath.c_str(), "rb", 0);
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
    int64_t n = task->job->target->Read(task->target, buffer, kCopyBlock);
    if (n <= 0) break;
    MD5Update(&context, buffer, static_cast<unsigned>(n));
  }
  uint8_t computed[16];
  MD5Final(computed, &context);
  uint8_t stored[16] = {};
  task->job->target->GetMd5(task->target, stored);
  task->job->target->Close(&task->target);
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
      case CopyTask::kReserve:
        if (!self->ReserveTask(task)) continue;
        self->tasksDone_.fetch_add(1, std::memory_order_relaxed);
        break;
      case CopyTask::kCopy:
        if (!self->CopyTaskData(task, buffer, &amount)) continue;
        self->tasksDone_.fetch_add(1, std::memory_order_relaxed);
        break;
      case CopyTask::kRemove:
        if (task->target != nullptr) self->Close(&task->target);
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
