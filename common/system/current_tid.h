// The calling thread's kernel id, as the locks and waits of the common library record owners.
//
// Locks read it on every entry, so it is cached in static TLS and read inline; a new thread, and the
// thread of a forked child, start with an empty cache that the first call fills.
#pragma once

#include "common/cvcommon_api.h"

CVCOMMON_API extern __thread unsigned cv_current_tid_cache __attribute__((tls_model("initial-exec")));
CVCOMMON_API unsigned CvFetchCurrentTid();

inline unsigned CvCurrentTid() {
  unsigned tid = cv_current_tid_cache;
  return tid != 0 ? tid : CvFetchCurrentTid();
}
