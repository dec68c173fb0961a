// The windows without controls of their own: the press-the-button and wait
// windows (one text each) and the transaction-details window (rows of label
// and value above the warning text). Only the library's close ends them; the
// window frame offers no close.
#ifndef VO_PANELKIT_QT_MESSAGE_WINDOWS_H
#define VO_PANELKIT_QT_MESSAGE_WINDOWS_H

#include <QLabel>
#include <QScrollArea>
#include <QTextEdit>
#include <QWidget>

#include "message_window_controllers.h"
#include "modal_loop.h"
#include "trans_info_controller.h"

class QtMessageWindow : public QWidget, public MessageWindowView {
 public:
  // A modal window takes the input of the program while it shows.
  QtMessageWindow(const QString& name, bool modal);

  void SetMessage(const std::string& text) override;
  void SetTitle(const std::string& title) override;
  void Show() override { BringToFront(this); }
  void RunModal() override { m_modal.Run(this); }
  void AbortModal() override { m_modal.End(); }
  void CloseWindow() override { hide(); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* m_tipMsg;
  ModalLoop m_modal;
};

class QtTransInfoWindow : public QWidget, public TransInfoView {
 public:
  QtTransInfoWindow();

  double FittedWidth(const std::string& text, double fontSize, bool bold) const override;
  void SetTitle(const std::string& title) override;
  void SetWarningText(const std::string& text, double fontSize) override;
  void SetDocumentHeight(double height) override;
  void ScrollDocumentTo(double x, double y) override;
  void AddTextField(const TransTextField& field) override;
  void RemoveTextFields() override;
  void RunModal() override { m_modal.Run(this); }
  void AbortModal() override { m_modal.End(); }
  void CloseWindow() override { hide(); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QScrollArea* m_transInfoView;
  QWidget* m_document;
  QTextEdit* m_alertScroll;
  ModalLoop m_modal;
};

#endif
