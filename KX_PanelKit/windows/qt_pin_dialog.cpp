/*
 * Passes what the user does in a PIN dialog to a PinEntryController and carries out what the
 * controller asks of the window. Typed text goes out through controlTextDidChange and editing keys
 * through doCommandBySelector, while texts, focus, alerts and frames come back through the view
 * methods. The rules for focus and caret belong to the controller's CustomTextField models, which
 * the fields keep informed. Attach has to come before the keyboard is added and the dialog is run,
 * since without a controller there are no models and user actions have no receiver. Frames use a y
 * that grows upward from the screen's bottom edge and are converted here.
 */
#include "qt_pin_dialog.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "byte_helpers.h"
#include "secret_memory.h"

namespace {

constexpr int kDialogWidth = 500;

QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// The top of the window's screen: frames are given with y growing upward
// from the screen's bottom edge.
double ScreenTop(const QWidget* widget) {
  const QScreen* screen = widget->screen();
  // Without a screen a 1024 by 768 area stands in, so the conversions still give finite numbers.
  const QRect area = screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
  return area.y() + area.height();
}

// Names the keys that keyPressEvent offers to the controller as kOther; Backspace and Enter have
// commands of their own, and Tab is taken earlier, in event().
bool IsEditCommandKey(int key) {
  switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Delete:
    case Qt::Key_Backtab:
      return true;
    default:
      return false;
  }
}

}  // namespace

PinLineEdit::PinLineEdit(QtPinDialog* dialog, PinField field, QWidget* parent)
    : QLineEdit(parent), m_dialog(dialog), m_field(field) {
  setEchoMode(QLineEdit::Password);
  // The menu's entries would edit the text without passing through HandCommand.
  setContextMenuPolicy(Qt::NoContextMenu);
  connect(this, &QLineEdit::cursorPositionChanged, this, [this] { SelectionMoved(); });
  connect(this, &QLineEdit::selectionChanged, this, [this] { SelectionMoved(); });
  // textEdited reports the user's edits but not setText, so a rewrite by SetFieldText does not
  // come back to the controller as typing.
  connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (PinEntryController* controller = m_dialog->controller()) {
      // Both copies of the PIN made here are wiped before they are freed.
      QByteArray bytes = text.toUtf8();
      CWipedString typed;
      typed.str().assign(bytes.constData(), static_cast<size_t>(bytes.size()));
      SecureZero(bytes.data(), static_cast<size_t>(bytes.size()));
      controller->controlTextDidChange(m_field, typed.str());
    }
  });
}

void PinLineEdit::WipeText() {
  // The copy shares the field's own buffer, which is wiped in place before
  // a new text replaces it and it is freed.
  const QString current = text();
  // constData() matters here: a non-const access would detach the shared string and wipe a fresh
  // copy, leaving the field's own buffer untouched. An empty text has nothing to overwrite.
  if (!current.isEmpty())
    SecureZero(const_cast<QChar*>(current.constData()),
               static_cast<size_t>(current.size()) * sizeof(QChar));
}

// False means that nobody took the command, also when no controller is attached; the caller then
// leaves the key to Qt.
bool PinLineEdit::HandCommand(EditCommand command) {
  PinEntryController* controller = m_dialog->controller();
  return controller != nullptr && controller->doCommandBySelector(m_field, command);
}

bool PinLineEdit::event(QEvent* event) {
  // Tab reaches the dialog before Qt's own focus chain.
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // If the controller declines the Tab, the event continues to QLineEdit and Qt moves the focus
    // along the tab order.
    if (key->key() == Qt::Key_Tab && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) &&
        HandCommand(EditCommand::kInsertTab))
      return true;
  }
  return QLineEdit::event(event);
}

void PinLineEdit::keyPressEvent(QKeyEvent* event) {
  // Escape is the dialog's, as from any other of its controls.
  if (event->key() == Qt::Key_Escape) return event->ignore();
  // An ignored Escape travels up the parents to QtPinDialog::keyPressEvent, which cancels.
  EditCommand command;
  // Keys without a command, such as digits, go straight to QLineEdit and reach the controller as a
  // text change instead.
  if (event->key() == Qt::Key_Backspace)
    command = EditCommand::kDeleteBackward;
  else if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
    command = EditCommand::kInsertNewline;
  else if (IsEditCommandKey(event->key()))
    command = EditCommand::kOther;
  else
    return QLineEdit::keyPressEvent(event);
  if (HandCommand(command)) {
    event->accept();
    return;
  }
  // A declined command gets Qt's usual effect: Backspace then deletes a character, and the change
  // is reported through textEdited.
  QLineEdit::keyPressEvent(event);
}

void PinLineEdit::focusInEvent(QFocusEvent* event) {
  // The model has to know of the focus before QLineEdit handles the event, because focus gained by
  // Tab makes Qt select the whole text, which runs SelectionMoved.
  if (CustomTextField* model = m_dialog->FieldModel(m_field)) model->becomeFirstResponder(true);
  QLineEdit::focusInEvent(event);
}

void PinLineEdit::focusOutEvent(QFocusEvent* event) {
  if (CustomTextField* model = m_dialog->FieldModel(m_field)) model->textDidEndEditing();
  QLineEdit::focusOutEvent(event);
}

void PinLineEdit::SelectionMoved() {
  CustomTextField* model = m_dialog->FieldModel(m_field);
  // Before Attach there is no model, and Qt's selection stands.
  if (model == nullptr) return;
  // Only a field being edited reports the focus; the caret rule holds for
  // every change, a click into a window that is not yet active included.
  if (hasFocus()) model->textViewDidChangeSelection();
  // A selection of the second and third characters is proposed as {1, 2}; a bare caret has length
  // 0.
  const TextRange proposed =
      hasSelectedText() ? TextRange{static_cast<size_t>(selectionStart()),
                                    static_cast<size_t>(selectedText().size())}
                        : TextRange{static_cast<size_t>(cursorPosition()), 0};
  // The old range is reduced to a caret at the end of the last range the model allowed, even if
  // that was a selection.
  const TextRange old{static_cast<size_t>(m_lastCursor), 0};
  const TextRange wanted = model->willChangeSelection(old, proposed, static_cast<size_t>(text().size()));
  // The record follows what the model wants, not what Qt proposed: {1, 2} is remembered as 3.
  m_lastCursor = static_cast<int>(wanted.location + wanted.length);
  if (wanted == proposed) return;
  // Moving the caret emits the very signals that lead here, so they are blocked to keep the
  // correction from running this method again.
  const QSignalBlocker quiet(this);
  if (wanted.length == 0)
    setCursorPosition(static_cast<int>(wanted.location));
  else
    setSelection(static_cast<int>(wanted.location), static_cast<int>(wanted.length));
}

// Builds the widgets for one layout; their texts come later through SetText. Parts that a layout
// lacks stay null or absent from the maps, and the other methods check for that.
QtPinDialog::QtPinDialog(Layout layout, const QString& name) : QWidget(nullptr) {
  setObjectName(name);
  PrepareFloatingWindow(this, true);
  setMinimumWidth(kDialogWidth);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  m_middleBox = new QWidget(this);
  auto* box = new QVBoxLayout(m_middleBox);
  box->setContentsMargins(16, 16, 16, 12);
  auto* grid = new QGridLayout;
  if (layout == kVerifyLayout) {
    m_promptLabel = new QLabel(m_middleBox);
    m_promptLabel->setWordWrap(true);
    box->addWidget(m_promptLabel);
    AddField(PinField::kUserPin, "user", m_middleBox);
  } else {
    m_hintLabel = new QLabel(m_middleBox);
    m_hintLabel->setObjectName("hint");
    m_hintLabel->setWordWrap(true);
    box->addWidget(m_hintLabel);
    if (layout == kChangeLayout) AddField(PinField::kOldPin, "old", m_middleBox);
    AddField(PinField::kNewPin, "new", m_middleBox);
    AddField(PinField::kConfirmPin, "confirm", m_middleBox);
  }
  int row = 0;
  // Rows are numbered only for fields that exist, so none is left blank: the change layout gets
  // old, new, confirm in rows 0 to 2, the set layout new and confirm in rows 0 and 1.
  for (PinField id : {PinField::kUserPin, PinField::kOldPin, PinField::kNewPin, PinField::kConfirmPin}) {
    auto found = m_fields.find(id);
    if (found == m_fields.end()) continue;
    grid->addWidget(m_fieldLabels[id], row, 0, Qt::AlignRight);
    grid->addWidget(found->second, row, 1);
    ++row;
  }
  box->addLayout(grid);
  auto* buttons = new QHBoxLayout;
  m_key = new QCheckBox(m_middleBox);
  m_key->setObjectName("softkeys");
  // Reached by Tab, but a click leaves the focus in the PIN field that the
  // on-screen keys type into.
  m_key->setFocusPolicy(Qt::TabFocus);
  m_softKeyLabel = new QLabel(m_middleBox);
  buttons->addWidget(m_key);
  buttons->addWidget(m_softKeyLabel);
  buttons->addStretch(1);
  m_okBtn = new QPushButton(m_middleBox);
  m_okBtn->setObjectName("ok");
  // Enter presses the button that has the focus; in a PIN field it is
  // the controller's OK.
  m_okBtn->setAutoDefault(true);
  m_cancelBtn = new QPushButton(m_middleBox);
  m_cancelBtn->setObjectName("cancel");
  m_cancelBtn->setAutoDefault(true);
  buttons->addWidget(m_okBtn);
  buttons->addWidget(m_cancelBtn);
  box->addLayout(buttons);
  outer->addWidget(m_middleBox);
  // The keyboard is a sibling of the box, not part of it, so it can be shown or hidden without
  // touching the fields and buttons.
  m_keyboard = new QtSoftKeyboard(this);
  m_keyboard->hide();
  outer->addWidget(m_keyboard);
  // Height 0 stands for the collapsed keyboard, as in ShowKeyboardFrame.
  m_keyboardFrame = PanelRect{0, 0, static_cast<double>(kDialogWidth), 0};
  // Fields, OK, Cancel, the keyboard toggle, and round again.
  QWidget* previous = nullptr;
  // The map yields the fields in the order of the PinField values. Every layout adds at least one
  // field, so previous is set when the buttons are chained on.
  for (const auto& field : m_fields) {
    if (previous != nullptr) setTabOrder(previous, field.second);
    previous = field.second;
  }
  setTabOrder(previous, m_okBtn);
  setTabOrder(m_okBtn, m_cancelBtn);
  setTabOrder(m_cancelBtn, m_key);
}

// The box owns both widgets through Qt's parent link; the maps only point to them. Filling both
// maps together lets the constructor look up a label for each field it finds.
void QtPinDialog::AddField(PinField field, const QString& name, QWidget* box) {
  auto* edit = new PinLineEdit(this, field, box);
  edit->setObjectName(name);
  m_fields[field] = edit;
  m_fieldLabels[field] = new QLabel(box);
}

// To be called once, with a controller that is not null and that stays alive while the buttons can
// be used: the handlers use it unchecked, and a second call would connect each button twice.
void QtPinDialog::Attach(PinEntryController* controller) {
  m_controller = controller;
  connect(m_okBtn, &QPushButton::clicked, this, [this] { m_controller->okBtn(); });
  connect(m_cancelBtn, &QPushButton::clicked, this,
          [this] { m_controller->cancelBtn(Sender::kCancelButton); });
  connect(m_key, &QCheckBox::clicked, this,
          [this](bool checked) { m_controller->showKeyBoard(checked ? 1 : 0); });
}

void QtPinDialog::AddKeyboardViewToWindow() {
  // The keyboard sits below the box from the start, hidden until expanded.
  if (m_controller != nullptr) m_keyboard->Attach(m_controller->keyboardViewController());
}

// Null before Attach, so callers test the result.
CustomTextField* QtPinDialog::FieldModel(PinField field) const {
  return m_controller != nullptr ? m_controller->textField(field) : nullptr;
}

void QtPinDialog::SetText(PinText element, const std::string& text) {
  const QString value = FromUtf8(text);
  // Uses find because operator[] would insert a null label for a field this layout does not have.
  auto label = [this](PinField field) -> QLabel* {
    auto found = m_fieldLabels.find(field);
    return found == m_fieldLabels.end() ? nullptr : found->second;
  };
  QLabel* target = nullptr;
  switch (element) {
    case PinText::kTitle: setWindowTitle(value); return;
    case PinText::kOkButton: m_okBtn->setText(value); return;
    case PinText::kCancelButton: m_cancelBtn->setText(value); return;
    case PinText::kPromptLabel: target = m_promptLabel; break;
    case PinText::kPinLabel: target = label(PinField::kUserPin); break;
    case PinText::kOldLabel: target = label(PinField::kOldPin); break;
    case PinText::kNewLabel: target = label(PinField::kNewPin); break;
    case PinText::kConfirmLabel: target = label(PinField::kConfirmPin); break;
    case PinText::kHint: target = m_hintLabel; break;
    case PinText::kSoftKeyLabel: target = m_softKeyLabel; break;
  }
  // A text for an element missing from this layout is dropped, such as the old PIN's label in the
  // verify dialog.
  if (target != nullptr) target->setText(value);
}

void QtPinDialog::SetOkEnabled(bool enabled) { m_okBtn->setEnabled(enabled); }

void QtPinDialog::SetFieldText(PinField field, const std::string& text) {
  auto found = m_fields.find(field);
  if (found == m_fields.end()) return;
  PinLineEdit* edit = found->second;
  edit->WipeText();
  edit->setText(FromUtf8(text));
  // The rewrite is the selection change a delete flag lets through, also
  // when it left the caret where it was and Qt reported no change.
  CustomTextField* model = FieldModel(field);
  if (model != nullptr) {
    const size_t end = static_cast<size_t>(edit->text().size());
    // The returned range is not needed: the call is made for its effect on the model's state.
    model->willChangeSelection(TextRange{end, 0}, TextRange{end, 0}, end);
  }
}

void QtPinDialog::MakeFirstResponder(PinField field) {
  // The fields' own focus records follow at once, also while the window is
  // not yet active and Qt delivers no focus events.
  for (const auto& each : m_fields) {
    CustomTextField* model = FieldModel(each.first);
    if (model == nullptr) continue;
    if (each.first == field)
      model->becomeFirstResponder(true);
    else
      model->textDidEndEditing();
  }
  // In an active window setFocus also triggers the focus events, so the models can hear of the
  // same change twice.
  auto found = m_fields.find(field);
  if (found != m_fields.end()) found->second->setFocus(Qt::OtherFocusReason);
}

void QtPinDialog::FocusOkButton() {
  // No field keeps the focus once a button has it, so every model is told that editing ended.
  for (const auto& each : m_fields)
    if (CustomTextField* model = FieldModel(each.first)) model->textDidEndEditing();
  // A disabled OK takes no focus: Cancel is then next.
  (m_okBtn->isEnabled() ? m_okBtn : m_cancelBtn)->setFocus(Qt::TabFocusReason);
}

void QtPinDialog::RunModal() {
  // The window is fitted to its current texts, but while the keyboard is on screen the size given
  // through SetWindowFrame is kept.
  if (!m_keyboard->isVisible()) adjustSize();
  m_modal.Run(this);
}

void QtPinDialog::OrderOut() {
  if (m_sheet) {
    QMessageBox* sheet = m_sheet;
    m_sheet = nullptr;
    // Disconnecting before close() keeps the sheet's finished handler from reporting an answer for
    // an alert that the user did not answer. The deletion is deferred because this call may come
    // from within the sheet's own event handling.
    sheet->disconnect(this);
    sheet->close();
    sheet->deleteLater();
  }
  hide();
}

void QtPinDialog::PerformLater(std::function<void()> work) {
  // The work runs from the event loop after the current handler has returned, and is dropped if
  // the dialog is destroyed first.
  QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

QMessageBox* QtPinDialog::MakeAlert(const AlertContent& alert) {
  auto* box = new QMessageBox(this);
  box->setObjectName("alert");
  // The alert blocks this dialog only, not other windows of the program.
  box->setWindowModality(Qt::WindowModal);
  box->setWindowTitle(windowTitle());
  box->setText(FromUtf8(alert.message));
  if (!alert.iconPath.empty()) {
    const QPixmap icon(FromUtf8(alert.iconPath));
    // An icon file that cannot be loaded leaves the alert without that picture instead of failing
    // it.
    if (!icon.isNull()) box->setIconPixmap(icon);
  }
  // All buttons share one role so that role does not set them apart; AnswerOf relies on their
  // order in the box.
  for (const std::string& button : alert.buttons) box->addButton(FromUtf8(button), QMessageBox::AcceptRole);
  return box;
}

namespace {

// The alert's answer as the controllers know it: 1000 for the first button.
int64_t AnswerOf(QMessageBox* box) {
  // The second button gives 1001. An alert that ended without a clicked button has index -1 and
  // counts as the first.
  const int index = static_cast<int>(box->buttons().indexOf(box->clickedButton()));
  return kAlertFirstButton + (index < 0 ? 0 : index);
}

}  // namespace

// Returns at once; the answer arrives later through the controller's methodDidEnd. RunModalAlert
// is the blocking counterpart.
void QtPinDialog::BeginAlertSheet(const AlertContent& alert) {
  QMessageBox* box = MakeAlert(alert);
  m_sheet = box;
  connect(box, &QMessageBox::finished, this, [this, box] {
    // Cleared before the controller is told, since its reply may be to open another alert, which
    // sets m_sheet anew.
    if (m_sheet == box) m_sheet = nullptr;
    // The box is still emitting its signal, so it is only marked for deletion and can be read for
    // the answer below.
    box->deleteLater();
    if (m_controller != nullptr) m_controller->methodDidEnd(AnswerOf(box));
  });
  box->open();
}

int64_t QtPinDialog::RunModalAlert(const AlertContent& alert) {
  QMessageBox* box = MakeAlert(alert);
  // Recorded so that OrderOut can close the alert while exec() is still running its own event
  // loop.
  m_sheet = box;
  box->exec();
  const int64_t answer = AnswerOf(box);
  // OrderOut may already have cleared this, or another alert may have taken its place.
  if (m_sheet == box) m_sheet = nullptr;
  delete box;
  return answer;
}

PanelRect QtPinDialog::WindowFrame() const {
  const QRect area = geometry();
  // On a screen 1080 high, a window with top 100 and height 300 has y = 1080 - 400 = 680.
  return PanelRect{static_cast<double>(area.x()), ScreenTop(this) - (area.y() + area.height()),
                   static_cast<double>(area.width()), static_cast<double>(area.height())};
}

PanelRect QtPinDialog::ConstrainFrameToScreen(const PanelRect& frame) const {
  const QScreen* screen = this->screen();
  if (screen == nullptr) return frame;
  const QRect available = screen->availableGeometry();
  const double bottom = ScreenTop(this) - (available.y() + available.height());
  PanelRect allowed = frame;
  // Only the bottom edge is enforced. With a 40 high panel at the bottom of the screen, a frame at
  // y = 10 is raised to y = 40 with its size unchanged.
  if (allowed.y < bottom) allowed.y = bottom;
  return allowed;
}

void QtPinDialog::SetWindowFrame(const PanelRect& frame, bool /*animate*/) {
  // The reverse of WindowFrame: y = 680 with height 300 gives top 100. Growing downward by 200
  // means y = 480 with height 500, which leaves the top at 100.
  const double top = ScreenTop(this) - (frame.y + frame.height);
  setGeometry(static_cast<int>(frame.x), static_cast<int>(top), static_cast<int>(frame.width),
              static_cast<int>(frame.height));
}

void QtPinDialog::SetKeyToggleState(int state) {
  // Setting the box from code must not look like a user's toggle; any state other than 1 clears
  // it.
  const QSignalBlocker quiet(m_key);
  m_key->setChecked(state == 1);
}

void QtPinDialog::ShowKeyboardFrame(const PanelRect& frame) {
  // The whole frame is remembered for KeyboardViewFrame, but only its height affects the widget,
  // which the layout places.
  m_keyboardFrame = frame;
  if (frame.height > 0) {
    m_keyboard->setFixedHeight(static_cast<int>(frame.height));
    m_keyboard->show();
  } else {
    m_keyboard->hide();
  }
}

void QtPinDialog::StartAnimation(const std::vector<AnimationStep>& steps) {
  // The steps take effect at once; the end is reported from the event loop,
  // as an animation's end would be.
  const unsigned animation = ++m_animation;
  for (const AnimationStep& step : steps) {
    if (step.target == AnimationStep::kWindow)
      SetWindowFrame(step.endFrame, true);
    else
      ShowKeyboardFrame(step.endFrame);
  }
  QTimer::singleShot(0, this, [this, animation] {
    if (animation == m_animation && m_controller != nullptr) m_controller->animationDidEnd();
  });
}

void QtPinDialog::keyPressEvent(QKeyEvent* event) {
  // What a control left alone: Enter is the default button's, Escape
  // cancels.
  const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  // Enter on the number pad carries KeypadModifier, which the test for a plain key therefore
  // leaves out.
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // Keys with other modifiers, other keys, and any key while no modal loop runs get Qt's default
  // handling.
  if (!plain || (!enter && event->key() != Qt::Key_Escape) || !m_modal.IsRunning() ||
      m_controller == nullptr)
    return QWidget::keyPressEvent(event);
  // The key is consumed even when OK is disabled, in which case Enter has no effect.
  event->accept();
  if (!enter)
    m_controller->cancelBtn(Sender::kCancelButton);
  else if (m_okBtn->isEnabled())
    m_okBtn->click();
}

void QtPinDialog::closeEvent(QCloseEvent* event) {
  // Closing the window through its frame is the user's Cancel.
  event->ignore();
  // The window stays open until the controller closes it; with no modal loop running, the request
  // has no effect.
  if (m_modal.IsRunning() && m_controller != nullptr) m_controller->cancelBtn(Sender::kCancelButton);
}
