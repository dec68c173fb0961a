// The window program's side of the library's requests: reads them from the
// socket pair, opens each dialog with its controller (one per kind, made on
// first need and kept), reports PINs and ends, and follows the front
// application for the library.
#ifndef VO_PANELKIT_PANEL_WINDOWS_H
#define VO_PANELKIT_PANEL_WINDOWS_H

#include <QObject>
#include <QSocketNotifier>
#include <QWindow>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "change_user_pin_controller.h"
#include "front_app_tracker.h"
#include "message_window_controllers.h"
#include "panel_protocol.h"
#include "qt_message_windows.h"
#include "qt_pin_dialog.h"
#include "set_pin_controller.h"
#include "trans_info_controller.h"
#include "verify_pin_controller.h"
#include "x11_front_app.h"

class PanelWindows : public QObject {
 public:
  explicit PanelWindows(int channelFd);
  ~PanelWindows() override;

  // Reports that the program is ready and starts reading.
  void Start();

  // The open windows by name, for the test driver.
  QWidget* WindowNamed(const QString& name) const;

 private:
  template <class Controller, class View>
  struct Dialog {
    std::unique_ptr<View> view;
    std::unique_ptr<Controller> controller;
    uint32_t window = 0;  // the request it shows now; 0 none
  };

  void OnReadable();
  void ProcessQueue();
  void Dispatch(const PanelMessage& message);
  void Send(PanelMessageType type, uint32_t window, int64_t first = 0,
            const std::string& firstText = std::string(),
            const std::string& secondText = std::string());
  [[noreturn]] void HostGone();

  void OpenVerify(uint32_t window, int64_t langId);
  void OpenChange(uint32_t window, int64_t langId);
  void OpenSet(uint32_t window, int64_t langId);
  void OpenTrans(uint32_t window, int64_t langId, const std::string& text);
  void OpenPress(uint32_t window, int64_t langId);
  void OpenWait(uint32_t window, int64_t langId);
  void Alert(uint32_t window, int32_t flag, int32_t tries);
  void Close(uint32_t window);

  // The PIN callbacks of the dialogs: report the PIN and wait, without user
  // input, until the library says that its caller's callback returned.
  static int64_t OnVerifyPin(void* self, unsigned char* pin, uint64_t length);
  void SendMessage(const PanelMessage& message);
  static int64_t OnChangePin(void* self, unsigned char* oldPin, unsigned char* newPin);
  void AwaitResume(uint32_t window);

  void WatchFrontApplication();
  // Makes a window about to show a dialog of the host's own window, centred
  // over it, when the host shows one on this program's X server.
  void PlaceOverHost(QWidget* window);

  int m_fd;
  QSocketNotifier* m_notifier = nullptr;
  PanelFrameReader m_reader;
  std::deque<PanelMessage> m_queue;
  bool m_processScheduled = false;

  Dialog<VerifyPinController, QtPinDialog> m_verify;
  Dialog<ChangeUserPinController, QtPinDialog> m_change;
  Dialog<SetPinController, QtPinDialog> m_set;
  Dialog<TransInfoController, QtTransInfoWindow> m_trans;
  Dialog<PressConfirmController, QtMessageWindow> m_press;
  Dialog<WaitingController, QtMessageWindow> m_wait;
  std::set<uint32_t> m_waitWindows;
  unsigned char m_pin[32] = {};
  unsigned char m_oldPin[32] = {};
  unsigned char m_newPin[32] = {};

  uint32_t m_awaitedWindow = 0;
  bool m_resumed = false;
  QEventLoop* m_resumeLoop = nullptr;

  // The process the library runs in, as the channel's kernel reports it.
  int64_t m_hostPid = 0;
  std::unique_ptr<QWindow> m_hostWindow;

  std::unique_ptr<CX11FrontApps> m_desktop;
  std::unique_ptr<FrontAppTracker> m_tracker;
  QSocketNotifier* m_desktopNotifier = nullptr;
};

// The window program's main: no display, no program (the library then shows
// no windows). `beforeRun` sees the windows before requests are served.
int RunPanelWindows(int argc, char** argv,
                    const std::function<void(PanelWindows&)>& beforeRun = nullptr);

#endif
