#include "gui/vo_right_click_filter.h"

#include <QContextMenuEvent>
#include <QMouseEvent>

bool VORightClickFilter::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
      if (static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
        ++m_dropped;
        return true;
      }
      break;
    case QEvent::ContextMenu:
      // The menu a right press would open; the keyboard's menu key is no click.
      if (static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Mouse) {
        ++m_dropped;
        return true;
      }
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}
