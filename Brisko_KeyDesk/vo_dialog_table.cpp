#include "vo_dialog_table.h"

#include <utility>

#include "Utilities/main_queue.h"

const QString& VODialogTable::aboutKey() {
  static const QString key = QStringLiteral("-2");
  return key;
}

VODialogTable::VODialogTable(VOMainQueue* queue) : m_queue(queue) {
  keydesk::sem_init(&m_sigSem, 0, 1);
}

VODialogTable::~VODialogTable() {
  m_alive.reset();
  keydesk::sem_destroy(&m_sigSem);
}

void VODialogTable::openTokenDialog(std::function<bool()> open) {
  if (!open) return;
  m_waiting.push_back(std::move(open));
  // Behind an opening that already waits, this one waits too.
  if (m_waiting.size() == 1) runNext();
}

void VODialogTable::runWaitingDialogs() { postWaiting(); }

bool VODialogTable::runNext() {
  // An opening that itself lets events run must not start the next one.
  if (m_running) return false;
  while (!m_waiting.empty()) {
    if (m_windowBusy && m_windowBusy()) return false;
    // The main thread never waits for the semaphore: a taken one means a
    // dialog is up, whose end report lets the next opening run.
    if (keydesk::sem_trywait(&m_sigSem) != 0) return false;
    std::function<bool()> open = std::move(m_waiting.front());
    m_waiting.pop_front();
    m_running = true;
    const bool opened = open();
    m_running = false;
    if (opened) return true;
    keydesk::sem_post(&m_sigSem);
  }
  return false;
}

void VODialogTable::postWaiting() {
  // Posted: a controller's stop may itself be queued, and its sheet is
  // gone only once that work has run.
  if (m_waiting.empty()) return;
  m_queue->postGuarded(m_alive, [this] { runNext(); });
}

void VODialogTable::addCurrentClass(const QString& key, Dialog dialog) {
  m_dictCurrentClass[key] = std::move(dialog);
}

bool VODialogTable::getAndRemoveCurrentClassByKey(const QString& key, Dialog* dialog) {
  auto found = m_dictCurrentClass.find(key);
  if (found == m_dictCurrentClass.end()) return false;
  if (dialog != nullptr) *dialog = std::move(found->second);
  m_dictCurrentClass.erase(found);
  return true;
}

void VODialogTable::funEnd(int returnCode, const QString& key) {
  Dialog dialog;
  if (getAndRemoveCurrentClassByKey(key, &dialog)) {
    if (dialog.stop) dialog.stop();
    if (dialog.kind == Kind::kSheet) keydesk::sem_post(&m_sigSem);
    if (dialog.kind != Kind::kCertPanel && returnCode == kRefreshRequested && m_refresh)
      m_refresh();
    postWaiting();
    return;
  }
  // A sheet stopped from outside reports again and finds no entry; an open
  // About sheet then goes too.
  auto about = m_dictCurrentClass.find(aboutKey());
  if (about == m_dictCurrentClass.end() || !about->second.stop) return;
  const std::function<void()> stop = about->second.stop;
  stop();
}

int VODialogTable::dialogSemaphoreValue() {
  int value = 0;
  keydesk::sem_getvalue(&m_sigSem, &value);
  return value;
}
