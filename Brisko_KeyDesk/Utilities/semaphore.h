// The application's own counting semaphores. They keep their POSIX names
// inside the application's namespace: as free C functions they would
// replace the C library's for the PKCS#11 module loaded into the same
// process, which uses the real ones.
#ifndef BRISKO_KEYDESK_UTILITIES_SEMAPHORE_H
#define BRISKO_KEYDESK_UTILITIES_SEMAPHORE_H

#include <semaphore.h>

#include <atomic>
#include <cstdint>

namespace keydesk {

struct sem_t {
  ::sem_t msem;
  // A shadow of the count, changed only after the semaphore call
  // succeeded; only sem_getvalue reads it.
  std::atomic<int32_t> value{0};
};

// Each answers the result of the underlying call: 0 on success.
int sem_init(sem_t* sem, int shared, unsigned value);
int sem_destroy(sem_t* sem);
int sem_wait(sem_t* sem);
int sem_trywait(sem_t* sem);
int sem_post(sem_t* sem);
// -1 for a null semaphore; else stores the shadow count and answers it.
int sem_getvalue(sem_t* sem, int* out);

}  // namespace keydesk

#endif
