// The window program with a hand for the tests: the same windows and
// dispatch as the shipped program, plus a control socket (VO_PANELKIT_DRIVER)
// through which a test clicks, types and looks, as a user would.
//
// Queries answer at once: windows, state <w>, keys <w>, alert (the window it
// belongs to and its text), texts <w>,
// shot <w|alert> <path> (the rest of the line, whole: see EscapeLineField).
// Actions answer "ok" and then happen from the event
// loop, since they may open nested modal runs: type <w> <field> <text> ("-"
// only clicks into the field),
// key <w> <Tab|Backtab|Space|Backspace|Return|Left|Escape>, click <w> <button>,
// softkey <w> <character>, alert-ok.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <sstream>

#include "line_channel.h"
#include "panel_windows.h"

namespace {

const char* const kWindowNames[] = {"verify", "change", "set", "trans", "press", "wait"};

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// A reply is one line: line breaks inside texts are written as \n.
std::string OneLine(const std::string& reply) {
  std::string line;
  for (char character : reply) {
    if (character == '\n')
      line += "\\n";
    else if (character != '\r')
      line += character;
  }
  return line;
}

// A user's click into a window makes it the active one first.
void Activate(QWidget* window) {
  if (window->isActiveWindow()) return;
  window->activateWindow();
  (void)QTest::qWaitForWindowActive(window, 2000);
  // The offscreen platform never reports a hidden window inactive, so its
  // next showing counts as no change and the widgets never learn of it.
  if (!window->isActiveWindow()) QApplication::setActiveWindow(window);
}

QMessageBox* VisibleAlert() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

class PanelTestDriver : public QObject {
 public:
  PanelTestDriver(PanelWindows& windows, LineChannel channel)
      : m_windows(windows), m_channel(std::move(channel)) {
    auto* notifier = new QSocketNotifier(m_channel.Fd(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { OnReadable(); });
  }

 private:
  void OnReadable() {
    std::string line;
    if (!m_channel.ReadLine(&line, 0)) {
      if (m_channel.AtEnd()) _exit(0);
      return;
    }
    do {
      m_channel.Send(OneLine(Handle(line)));
    } while (m_channel.TakeBufferedLine(&line));
  }

  QWidget* Window(const std::string& name) {
    return m_windows.WindowNamed(QString::fromStdString(name));
  }

  // Runs the action once the reply is out.
  std::string Later(std::function<void()> action) {
    QMetaObject::invokeMethod(this, std::move(action), Qt::QueuedConnection);
    return "ok";
  }

  std::string Handle(const std::string& line) {
    std::istringstream words(line);
    std::string command, name;
    words >> command >> name;
    if (command == "pid") return "ok " + std::to_string(getpid());
    if (command == "windows") {
      std::string shown;
      for (const char* each : kWindowNames) {
        QWidget* window = Window(each);
        if (window != nullptr && window->isVisible()) shown += std::string(" ") + each;
      }
      if (VisibleAlert() != nullptr) shown += " alert";
      return "ok" + shown;
    }
    if (command == "alert") {
      QMessageBox* box = VisibleAlert();
      if (box == nullptr) return "err none";
      const QWidget* owner = box->parentWidget();
      return "ok on=" + (owner != nullptr ? Utf8(owner->objectName()) : std::string("-")) + " " +
             Utf8(box->text());
    }
    if (command == "alert-ok") {
      return Later([] {
        if (QMessageBox* box = VisibleAlert()) QTest::mouseClick(box->buttons().value(0), Qt::LeftButton);
      });
    }
    QWidget* window = name == "alert" ? VisibleAlert() : Window(name);
    if (window == nullptr) return "err no window " + name;
    if (command == "state") {
      std::string reply = "ok";
      if (auto* ok = window->findChild<QPushButton*>("ok")) reply += " ok=" + std::to_string(ok->isEnabled());
      if (QWidget* keyboard = window->findChild<QWidget*>("softkeyboard"))
        reply += " keyboard=" + std::to_string(keyboard->isVisible());
      for (const char* field : {"user", "old", "new", "confirm"})
        if (auto* edit = window->findChild<QLineEdit*>(field))
          reply += std::string(" ") + field + "=" + std::to_string(edit->text().size()) +
                   (edit->hasFocus() ? "*" : "");
      QWidget* focus = window->focusWidget();
      reply += " focus=" + (focus != nullptr ? Utf8(focus->objectName()) : std::string("-"));
      return reply + " title=" + Utf8(window->windowTitle());
    }
    if (command == "keys") {
      std::string digits, letters;
      for (int i = 0; i < 10; ++i)
        digits += Utf8(window->findChild<QPushButton*>(QString("digit%1").arg(i))->text());
      for (int i = 0; i < 26; ++i)
        letters += Utf8(window->findChild<QPushButton*>(QString("letter%1").arg(i))->text());
      return "ok " + digits + " " + letters;
    }
    if (command == "texts") {
      std::string reply = "ok";
      for (QLabel* label : window->findChildren<QLabel*>()) {
        QString text = label->text();
        text.remove(QChar(0x200B));
        if (!text.isEmpty()) reply += "|" + Utf8(label->objectName()) + ":" + Utf8(text);
      }
      if (auto* warning = window->findChild<QTextEdit*>("warning"))
        reply += "|warning:" + Utf8(warning->toPlainText().left(40));
      return reply;
    }
    if (command == "shot") {
      // The path is the rest of the line after one space, spaces and all.
      std::string rest;
      if (words.get() != ' ' || !std::getline(words, rest) || rest.empty()) return "err no path";
      const std::string path = UnescapeLineField(rest);
      // Written beside and renamed into place: a test that reads the same
      // name at once (another copy of it) finds a whole picture.
      const std::string part = path + ".part-" + std::to_string(getpid());
      if (!window->grab().save(QString::fromStdString(part), "PNG")) return "err save";
      return rename(part.c_str(), path.c_str()) == 0 ? "ok" : "err rename";
    }
    if (command == "type") {
      std::string field, text;
      words >> field >> text;
      auto* edit = window->findChild<QLineEdit*>(QString::fromStdString(field));
      if (edit == nullptr) return "err no field";
      return Later([window, edit, text] {
        Activate(window);
        QTest::mouseClick(edit, Qt::LeftButton, Qt::NoModifier, QPoint(4, edit->height() / 2));
        if (text != "-") QTest::keyClicks(edit, QString::fromStdString(text));
      });
    }
    if (command == "type-masked") {
      // type-masked WINDOW FIELD HEX: the characters' bytes XOR 0x5A, each
      // typed as its own key, so that the driver itself never holds the
      // text whole (a test searches the program's memory for it).
      std::string field, masked;
      words >> field >> masked;
      auto* edit = window->findChild<QLineEdit*>(QString::fromStdString(field));
      if (edit == nullptr) return "err no field";
      return Later([window, edit, masked] {
        Activate(window);
        QTest::mouseClick(edit, Qt::LeftButton, Qt::NoModifier, QPoint(4, edit->height() / 2));
        for (size_t at = 0; at + 1 < masked.size(); at += 2) {
          const char character =
              static_cast<char>(std::stoi(masked.substr(at, 2), nullptr, 16) ^ 0x5A);
          QTest::keyClick(edit, character);
        }
      });
    }
    if (command == "key") {
      std::string key;
      words >> key;
      const Qt::Key code = key == "Tab"         ? Qt::Key_Tab
                           : key == "Backtab"   ? Qt::Key_Backtab
                           : key == "Space"     ? Qt::Key_Space
                           : key == "Backspace" ? Qt::Key_Backspace
                           : key == "Return"    ? Qt::Key_Return
                           : key == "Left"      ? Qt::Key_Left
                                                : Qt::Key_Escape;
      // The window's focus widget, also when the window is not active.
      return Later([window, code] {
        Activate(window);
        if (QWidget* focus = window->focusWidget()) QTest::keyClick(focus, code);
      });
    }
    if (command == "click") {
      std::string button;
      words >> button;
      auto* target = window->findChild<QAbstractButton*>(QString::fromStdString(button));
      if (target == nullptr) return "err no button";
      return Later([window, target] {
        Activate(window);
        QTest::mouseClick(target, Qt::LeftButton);
      });
    }
    if (command == "softkey") {
      std::string character;
      words >> character;
      QString title = QString::fromStdString(character);
      if (title == "&") title = "&&";
      for (QPushButton* key : window->findChildren<QPushButton*>())
        if (key->parentWidget()->objectName() == "softkeyboard" && key->text() == title)
          return Later([window, key] {
            Activate(window);
            QTest::mouseClick(key, Qt::LeftButton);
          });
      return "err no key";
    }
    return "err unknown " + command;
  }

  PanelWindows& m_windows;
  LineChannel m_channel;
};

}  // namespace

int main(int argc, char** argv) {
  return RunPanelWindows(argc, argv, [](PanelWindows& windows) {
    const char* path = getenv("VO_PANELKIT_DRIVER");
    LineChannel channel = LineChannel::Connect(path != nullptr ? path : "");
    if (channel.IsOpen()) new PanelTestDriver(windows, std::move(channel));
  });
}
