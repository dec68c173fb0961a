/*
 * Shows text in two windows that the user cannot close: a single wrapped message, and a scrolled
 * document of rows above a read-only warning box. Row frames and scroll positions arrive with y
 * growing upward from the document's bottom edge and are turned into Qt's downward y with the
 * document's current height. The height must therefore be set before rows are added or the view is
 * scrolled. Close events are ignored, so a window goes away through CloseWindow, which hides it.
 */
#include "qt_message_windows.h"

#include <QCloseEvent>
#include <QFontMetricsF>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>

namespace {

constexpr int kDocumentWidth = 460;
// The room a fitted one-line field adds around its text.
constexpr double kFieldMargin = 4;

QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Sizes are in the same units as the layout, whose fields are 20 high.
QFont FontOf(const QFont& base, double size, bool bold) {
  QFont font = base;
  // A size of zero or less keeps the base font's size; others are rounded to whole pixels, so 12.5
  // becomes 13.
  if (size > 0) font.setPixelSize(static_cast<int>(std::lround(size)));
  font.setBold(bold);
  return font;
}

// Lets a label break its text after any character.
QString BreakableAnywhere(const QString& text) {
  QString spread;
  for (const QChar character : text) {
    spread += character;
    // U+200B is a zero-width space: it draws nothing but permits a line break, so an unbroken run
    // of digits can wrap inside its field.
    spread += QChar(0x200B);
  }
  return spread;
}

}  // namespace

QtMessageWindow::QtMessageWindow(const QString& name, bool modal) : QWidget(nullptr) {
  setObjectName(name);
  PrepareFloatingWindow(this, modal);
  // No close control: the caller ends this window.
  setWindowFlags(windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  // The flags are settled here, before the window is first shown, because Qt hides a visible
  // window whose flags change.
  setWindowFlag(Qt::WindowCloseButtonHint, false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  m_tipMsg = new QLabel(this);
  m_tipMsg->setObjectName("message");
  m_tipMsg->setWordWrap(true);
  // Wide enough for a line of the message, as the font draws it.
  m_tipMsg->setMinimumWidth(m_tipMsg->fontMetrics().height() * 20);
  layout->addWidget(m_tipMsg);
}

void QtMessageWindow::SetMessage(const std::string& text) {
  QString message = FromUtf8(text);
  // A CR LF pair becomes one line break; a lone CR stays as it is.
  message.replace("\r\n", "\n");
  m_tipMsg->setText(message);
  adjustSize();
}

void QtMessageWindow::SetTitle(const std::string& title) { setWindowTitle(FromUtf8(title)); }

// CloseWindow still works with this in place, since hide() sends no close event.
void QtMessageWindow::closeEvent(QCloseEvent* event) { event->ignore(); }

QtTransInfoWindow::QtTransInfoWindow() : QWidget(nullptr) {
  setObjectName("trans");
  PrepareFloatingWindow(this, true);
  setWindowFlags(windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setWindowFlag(Qt::WindowCloseButtonHint, false);
  auto* layout = new QVBoxLayout(this);
  m_transInfoView = new QScrollArea(this);
  m_transInfoView->setObjectName("rows");
  m_document = new QWidget;
  m_document->setFixedSize(kDocumentWidth, 323);
  // The scroll area takes ownership of the document, which is why that was made without a parent.
  m_transInfoView->setWidget(m_document);
  m_transInfoView->setMinimumSize(kDocumentWidth + 24, 260);
  layout->addWidget(m_transInfoView);
  m_alertScroll = new QTextEdit(this);
  m_alertScroll->setObjectName("warning");
  m_alertScroll->setReadOnly(true);
  m_alertScroll->setFixedHeight(110);
  layout->addWidget(m_alertScroll);
}

// Measures with the font that AddTextField builds for the same size and weight, so the width holds
// for the row drawn later. An advance of 57.2 gives 58 + 4 = 62.
double QtTransInfoWindow::FittedWidth(const std::string& text, double fontSize, bool bold) const {
  const QFontMetricsF metrics(FontOf(font(), fontSize, bold));
  return std::ceil(metrics.horizontalAdvance(FromUtf8(text))) + kFieldMargin;
}

void QtTransInfoWindow::SetTitle(const std::string& title) { setWindowTitle(FromUtf8(title)); }

void QtTransInfoWindow::SetWarningText(const std::string& text, double fontSize) {
  m_alertScroll->setPlainText(FromUtf8(text));
  m_alertScroll->setFont(FontOf(font(), fontSize, false));
}

void QtTransInfoWindow::SetDocumentHeight(double height) {
  // Rows already placed keep their distance from the top, so they do not follow a later change of
  // height.
  m_document->setFixedSize(kDocumentWidth, static_cast<int>(height));
}

void QtTransInfoWindow::ScrollDocumentTo(double /*x*/, double y) {
  // y counts upward from the document's bottom edge.
  const int fromTop = m_document->height() - static_cast<int>(y);
  // In a document 600 high, y = 600 shows the top (0) and y = 400 scrolls down by 200; a y above
  // the top edge counts as the top.
  m_transInfoView->verticalScrollBar()->setValue(fromTop < 0 ? 0 : fromTop);
}

void QtTransInfoWindow::AddTextField(const TransTextField& field) {
  auto* label = new QLabel(m_document);
  label->setObjectName(field.bold ? "bold-row" : "row");
  label->setFont(FontOf(font(), field.fontSize, field.bold));
  label->setFrameShape(QFrame::Box);
  label->setAutoFillBackground(false);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setAlignment((field.alignment == TransTextField::kRightAligned ? Qt::AlignRight
                                                                         : Qt::AlignLeft) |
                      Qt::AlignTop);
  label->setWordWrap(true);
  const QString text = FromUtf8(field.text);
  label->setText(field.wrapsAnyCharacter ? BreakableAnywhere(text) : text);
  // In a document 323 high, a frame with y = 280 and height 20 gets top = 323 - 300 = 23.
  const int top = m_document->height() - static_cast<int>(field.frame.y + field.frame.height);
  label->setGeometry(static_cast<int>(field.frame.x), top, static_cast<int>(field.frame.width),
                     static_cast<int>(field.frame.height));
  // A child added to a window that is already visible stays hidden until it is shown.
  label->show();
}

void QtTransInfoWindow::RemoveTextFields() {
  // findChildren returns a list of its own, so deleting labels does not disturb the loop.
  for (QLabel* label : m_document->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
    delete label;
}

void QtTransInfoWindow::closeEvent(QCloseEvent* event) { event->ignore(); }
