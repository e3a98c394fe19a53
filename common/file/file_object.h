// Inside the common library: the object behind a file handle, and the conversion of wide paths.
#pragma once

#include "common/system/handle_object.h"

struct CvFileObject : CvHandleObject {
  explicit CvFileObject(int descriptor) : CvHandleObject(CvHandleKind::kFile), fd(descriptor) {}
  ~CvFileObject() override;
  bool OnClose() override;
  int fd;
};

CvFileObject* CvFileFrom(HANDLE h);
HANDLE CvFileHandleFromDescriptor(int fd);

// UTF-16 path to the byte path the system takes; false (errno ENAMETOOLONG / EINVAL) when it does
// not convert into size bytes.
bool CvWidePathToNarrow(const char16_t* wide, char* out, int size);
inline constexpr int kCvNarrowPathSize = 4096;
