#ifndef VO_RUNTIME_THREAD_NUMBER_H
#define VO_RUNTIME_THREAD_NUMBER_H

#include <pthread.h>

#include <cstdint>

// A number per thread, kept with a pthread key rather than thread_local:
// the module is loaded with dlopen, where a TLS block of its own is either
// dynamic, which leak checkers in the host misread (LeakSanitizer took a
// small block in the static TLS surplus for one with a header in front,
// and crashed scanning the range it read there), or static, whose room a
// host can run out of. The module's libraries have no TLS segment at all
// (scripts/binary-check.sh checks it).
//
// Made once and never destroyed: threads of the host still count while the
// process exits.
class ThreadNumber {
 public:
  ThreadNumber() { pthread_key_create(&key_, nullptr); }
  ThreadNumber(const ThreadNumber&) = delete;
  ThreadNumber& operator=(const ThreadNumber&) = delete;

  uintptr_t Get() const { return reinterpret_cast<uintptr_t>(pthread_getspecific(key_)); }
  void Add(intptr_t delta) { Set(Get() + static_cast<uintptr_t>(delta)); }
  void Set(uintptr_t value) { pthread_setspecific(key_, reinterpret_cast<void*>(value)); }

 private:
  pthread_key_t key_;
};

#endif  // VO_RUNTIME_THREAD_NUMBER_H
