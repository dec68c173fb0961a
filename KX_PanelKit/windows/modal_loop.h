// A window's modal run on the program's one thread: nested in whatever runs
// now, ended from any code that runs inside it (a button, a message of the
// library).
#ifndef VO_PANELKIT_MODAL_LOOP_H
#define VO_PANELKIT_MODAL_LOOP_H

#include <QEventLoop>
#include <QWidget>
#include <functional>

class ModalLoop {
 public:
  // Shows the window in front of everything, the only one taking input,
  // and returns when End is called.
  void Run(QWidget* window);
  void End();
  bool IsRunning() const { return m_loop != nullptr; }

 private:
  QEventLoop* m_loop = nullptr;
  bool m_ended = false;
};

// Before a window is first shown: a dialog floating above other windows,
// and while it runs modally no other window of the program takes input.
void PrepareFloatingWindow(QWidget* window, bool modal);
// Shows the window in front and gives it the focus; a window that was
// hidden goes where the placement set here puts it first.
void BringToFront(QWidget* window);
void SetWindowPlacement(std::function<void(QWidget*)> place);

#endif
