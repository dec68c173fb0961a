// The window program seen from the host process: started with posix_spawn
// on first need, reached over a private socket pair, read by a thread of
// its own. One program serves one host process; it ends when the host's end
// of the pair closes.
#ifndef VO_PANELKIT_WINDOW_LINK_H
#define VO_PANELKIT_WINDOW_LINK_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "panel_protocol.h"

class CWindowLink {
 public:
  class Listener {
   public:
    // On the link's reader thread.
    virtual void OnWindowMessage(const PanelMessage& message) = 0;
    virtual void OnWindowLinkLost() = 0;

   protected:
    ~Listener() = default;
  };

  explicit CWindowLink(Listener* listener) : m_listener(listener) {}
  ~CWindowLink();
  CWindowLink(const CWindowLink&) = delete;
  CWindowLink& operator=(const CWindowLink&) = delete;

  // Starts the program and waits until it reports that it has its display;
  // false when it cannot start or ends first (no display, no program).
  bool Start(const std::string& program);
  // Thread-safe; false once the program is gone.
  bool Send(const PanelMessage& message);
  bool IsAlive() const { return m_state.load() == kReady; }

 private:
  enum State { kIdle, kStarting, kReady, kGone };
  void ReaderLoop();
  void MarkGone();
  void ReapChild();

  Listener* m_listener;
  int m_fd = -1;
  pid_t m_pid = -1;
  std::thread m_reader;
  std::mutex m_sendMutex;
  std::mutex m_stateMutex;
  std::condition_variable m_stateChanged;
  std::atomic<State> m_state{kIdle};
};

#endif
