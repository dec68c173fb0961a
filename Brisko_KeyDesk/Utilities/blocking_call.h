// A module call that may wait a long time (for the token's button) run off
// the main thread, while the main thread waits for it in a local event
// loop and so keeps painting and handling events in the meantime.
#ifndef BRISKO_KEYDESK_UTILITIES_BLOCKING_CALL_H
#define BRISKO_KEYDESK_UTILITIES_BLOCKING_CALL_H

#include <functional>

class VOBlockingCallRunner {
 public:
  virtual ~VOBlockingCallRunner() = default;
  // Runs the call and answers its result once it has returned.
  virtual int run(std::function<int()> call) = 0;
};

// The call runs on a thread of its own; the caller's thread waits in a
// QEventLoop until it has returned. Should the application quit meanwhile,
// the loop ends and the caller waits for the call without handling events.
class VOLocalLoopRunner : public VOBlockingCallRunner {
 public:
  int run(std::function<int()> call) override;
};

// The call runs at once on the caller's thread.
class VODirectRunner : public VOBlockingCallRunner {
 public:
  int run(std::function<int()> call) override { return call ? call() : 0; }
};

#endif
