// The keyboard focus of a window that a modal window (a sheet, an alert,
// the certificate panel) opens over: noted when the modal window shows,
// given back when it hides, whichever way it ended. A window system hands
// the focus to the window under a closing one only now and then (not when
// an alert and its sheet close together), and without it the keys go
// nowhere until a click.
#ifndef BRISKO_KEYDESK_GUI_VO_FOCUS_RETURN_H
#define BRISKO_KEYDESK_GUI_VO_FOCUS_RETURN_H

#include <QObject>
#include <QPointer>
#include <QWidget>

class VOFocusReturn : public QObject {
  Q_OBJECT

 public:
  // Watches the modal window, whose child it becomes.
  explicit VOFocusReturn(QWidget* modal);

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void remember();
  void giveBack();

  QWidget* m_modal;
  // The window under the modal one, and the widget that had its focus.
  QPointer<QWidget> m_window;
  QPointer<QWidget> m_focus;
};

#endif
