// The application-wide filter that keeps every right-button press from the
// application's windows (and so every context menu); left clicks, moves
// and drags pass unchanged.
#ifndef BRISKO_KEYDESK_GUI_VO_RIGHT_CLICK_FILTER_H
#define BRISKO_KEYDESK_GUI_VO_RIGHT_CLICK_FILTER_H

#include <QObject>

class VORightClickFilter : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override;
  int dropped() const { return m_dropped; }

 private:
  int m_dropped = 0;
};

#endif
