/*
 * Builds a grid of push buttons and passes their clicks to an attached controller: digit and
 * letter keys by place, punctuation keys by character. The constructor makes the buttons once, and
 * the two setters later write titles on the digit and letter keys, so a key's place stays fixed
 * while its character may change. The controller pointer is read at the click, not at
 * construction, so a click before Attach does nothing.
 */
#include "qt_soft_keyboard.h"

#include <QGridLayout>

namespace {

constexpr int kColumns = 16;
constexpr int kKeyWidth = 28;
constexpr int kKeyHeight = 22;

}  // namespace

QtSoftKeyboard::QtSoftKeyboard(QWidget* parent) : QWidget(parent) {
  setObjectName("softkeyboard");
  auto* grid = new QGridLayout(this);
  grid->setSpacing(2);
  grid->setContentsMargins(4, 4, 4, 4);
  int cell = 0;
  auto place = [&](QPushButton* key, int span = 1) {
    // A wide key is not split over two rows: at cell 15 a span of 2 gives 15 + 2 > 16, so cell
    // moves to 16, which is row 1, column 0.
    if (cell % kColumns + span > kColumns) cell += kColumns - cell % kColumns;
    grid->addWidget(key, cell / kColumns, cell % kColumns, 1, span);
    cell += span;
  };
  for (int i = 0; i < kDigitKeyCount; ++i) {
    QPushButton* key = MakeKey(QString(), QString("digit%1").arg(i));
    // The place is captured by value, since the loop variable is gone when a click comes.
    connect(key, &QPushButton::clicked, this, [this, i] {
      if (m_controller != nullptr) m_controller->DigitKey(i);
    });
    m_digitKeys.push_back(key);
    place(key);
  }
  QPushButton* backspace = MakeKey(QString::fromUtf8("\u2190"), "backspace");
  connect(backspace, &QPushButton::clicked, this, [this] {
    if (m_controller != nullptr) m_controller->Backspace();
  });
  place(backspace, 2);
  for (int i = 0; i < kLetterKeyCount; ++i) {
    QPushButton* key = MakeKey(QString(), QString("letter%1").arg(i));
    connect(key, &QPushButton::clicked, this, [this, i] {
      if (m_controller != nullptr) m_controller->LetterKey(i);
    });
    m_letterKeys.push_back(key);
    place(key);
  }
  QPushButton* caps = MakeKey("Caps", "capslock");
  connect(caps, &QPushButton::clicked, this, [this] {
    if (m_controller != nullptr) m_controller->CapsLk();
  });
  place(caps, 2);
  QPushButton* random = MakeKey("Rand", "random");
  connect(random, &QPushButton::clicked, this, [this] {
    if (m_controller != nullptr) m_controller->Random();
  });
  place(random, 2);
  for (const PunctuationKey& punctuation : kPunctuationKeys) {
    const char code = punctuation.code;
    // "&" would mark a shortcut in a button title.
    const QString title = code == '&' ? QString("&&") : QString(QChar(code));
    QPushButton* key = MakeKey(title, QString("punct-%1").arg(punctuation.name));
    connect(key, &QPushButton::clicked, this, [this, code] {
      if (m_controller != nullptr) m_controller->PunctuationKeyPressed(code);
    });
    place(key);
  }
}

QPushButton* QtSoftKeyboard::MakeKey(const QString& title, const QString& name) {
  auto* key = new QPushButton(title, this);
  key->setObjectName(name);
  key->setFocusPolicy(Qt::NoFocus);
  // Inside a QDialog a push button is auto-default unless told otherwise, and Enter could then
  // press a key here.
  key->setAutoDefault(false);
  key->setCursor(Qt::PointingHandCursor);
  key->setMinimumSize(kKeyWidth, kKeyHeight);
  key->setMaximumHeight(kKeyHeight);
  return key;
}

void QtSoftKeyboard::SetDigitKeyTitle(int place, const std::string& title) {
  // A place outside the keys made is ignored.
  if (place >= 0 && static_cast<size_t>(place) < m_digitKeys.size())
    m_digitKeys[place]->setText(QString::fromUtf8(title.c_str()));
}

void QtSoftKeyboard::SetLetterKeyTitle(int place, const std::string& title) {
  if (place >= 0 && static_cast<size_t>(place) < m_letterKeys.size())
    m_letterKeys[place]->setText(QString::fromUtf8(title.c_str()));
}
