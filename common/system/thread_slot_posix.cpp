// The pthread key behind a per-thread slot.
#include "common/system/thread_slot.h"

#include <pthread.h>

static_assert(sizeof(pthread_key_t) <= sizeof(unsigned), "a key fits the slot's field");

CvThreadSlotKey::CvThreadSlotKey(Release release) noexcept {
  pthread_key_t key;
  // The key is never deleted: the library stays loaded once loaded (-z nodelete), so the release
  // function stays valid for every thread that ends later.
  if (pthread_key_create(&key, release) != 0) return;
  key_ = static_cast<unsigned>(key);
  ready_ = true;
}

void* CvThreadSlotKey::Find() const noexcept {
  return ready_ ? pthread_getspecific(static_cast<pthread_key_t>(key_)) : nullptr;
}

bool CvThreadSlotKey::Keep(void* object) const noexcept {
  return ready_ && pthread_setspecific(static_cast<pthread_key_t>(key_), object) == 0;
}
