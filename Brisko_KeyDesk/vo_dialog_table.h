// The main window's dialogs without the window: which dialog is open for
// which token, the end report every dialog sends, and the dialog semaphore
// that keeps one token dialog up at a time. An opening never blocks: while
// another dialog is up it waits, in order, until the dialogs before it have
// ended.
#ifndef BRISKO_KEYDESK_VO_DIALOG_TABLE_H
#define BRISKO_KEYDESK_VO_DIALOG_TABLE_H

#include <deque>
#include <functional>
#include <map>
#include <memory>

#include <QString>

#include "Utilities/semaphore.h"

class VOMainQueue;

class VODialogTable {
 public:
  // The completion code of a dialog that asks for every token to be read again.
  static constexpr int kRefreshRequested = 0x8000001;
  // The key of the About sheet.
  static const QString& aboutKey();

  enum class Kind {
    kSheet,      // a token dialog: holds the dialog semaphore until its end report
    kAbout,      // the About sheet: no semaphore
    kCertPanel,  // the certificate panel: no semaphore, its close is not reported
  };
  struct Dialog {
    Kind kind = Kind::kSheet;
    // The controller's stop, or the panel's close.
    std::function<void()> stop;
  };

  explicit VODialogTable(VOMainQueue* queue);
  ~VODialogTable();
  VODialogTable(const VODialogTable&) = delete;
  VODialogTable& operator=(const VODialogTable&) = delete;

  // What else may hold the window (an alert, a panel, the About sheet): a
  // waiting opening does not run while it answers true.
  void setWindowBusy(std::function<bool()> busy) { m_windowBusy = std::move(busy); }
  // What the end report of 0x8000001 runs: the Refresh button's work.
  void setRefresh(std::function<void()> refresh) { m_refresh = std::move(refresh); }

  // A token dialog's opening. open() runs with the dialog semaphore taken,
  // at once when nothing is up and no opening waits, else from the main
  // queue when its turn has come; it answers whether its dialog opened
  // (which keeps the semaphore until its end report) or not (which gives
  // it back).
  void openTokenDialog(std::function<bool()> open);
  // Runs the waiting openings whose turn has come: after a window that is
  // no token dialog has closed.
  void runWaitingDialogs();
  size_t waitingDialogs() const { return m_waiting.size(); }

  // The dialog table, key to the dialog open for it (an earlier entry is
  // replaced).
  void addCurrentClass(const QString& key, Dialog dialog);
  bool getAndRemoveCurrentClassByKey(const QString& key, Dialog* dialog);
  bool hasDialog(const QString& key) const { return m_dictCurrentClass.count(key) != 0; }

  // The end report of every dialog: stops the dialog open for the key (a
  // panel is only closed), gives the semaphore back and lets the next
  // waiting opening run; 0x8000001 reads every token again. Without an
  // entry, an open About sheet is stopped.
  void funEnd(int returnCode, const QString& key);

  // The dialog semaphore's count: 1 while no token dialog holds it.
  int dialogSemaphoreValue();

 private:
  bool runNext();
  void postWaiting();

  VOMainQueue* m_queue;
  std::map<QString, Dialog> m_dictCurrentClass;
  std::deque<std::function<bool()>> m_waiting;
  std::function<bool()> m_windowBusy;
  std::function<void()> m_refresh;
  keydesk::sem_t m_sigSem;
  bool m_running = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

#endif
