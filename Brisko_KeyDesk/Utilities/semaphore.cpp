#include "semaphore.h"

#include <cerrno>

namespace keydesk {

int sem_init(sem_t* sem, int /*shared*/, unsigned value) {
  if (sem == nullptr) return -1;
  // Only this process's threads share it, whatever the caller asked.
  const int rv = ::sem_init(&sem->msem, 0, value);
  sem->value = static_cast<int32_t>(value);
  return rv;
}

int sem_destroy(sem_t* sem) {
  if (sem == nullptr) return -1;
  const int rv = ::sem_destroy(&sem->msem);
  sem->value = -1;
  return rv;
}

int sem_wait(sem_t* sem) {
  if (sem == nullptr) return -1;
  int rv;
  // A signal handler's interruption is no reason to give up the wait.
  do {
    rv = ::sem_wait(&sem->msem);
  } while (rv != 0 && errno == EINTR);
  if (rv == 0) --sem->value;
  return rv;
}

int sem_trywait(sem_t* sem) {
  if (sem == nullptr) return -1;
  const int rv = ::sem_trywait(&sem->msem);
  if (rv == 0) --sem->value;
  return rv;
}

int sem_post(sem_t* sem) {
  if (sem == nullptr) return -1;
  const int rv = ::sem_post(&sem->msem);
  if (rv == 0) ++sem->value;
  return rv;
}

int sem_getvalue(sem_t* sem, int* out) {
  if (sem == nullptr) return -1;
  const int value = sem->value;
  if (out != nullptr) *out = value;
  return value;
}

}  // namespace keydesk
