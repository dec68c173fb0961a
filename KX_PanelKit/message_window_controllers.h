// The press-the-button window, which asks the user to confirm or cancel on
// the token's own keys while the caller waits for the token, and the wait
// window, which says that the token is busy. Neither has a control that ends
// it: the caller closes them.
#ifndef VO_PANELKIT_MESSAGE_WINDOW_CONTROLLERS_H
#define VO_PANELKIT_MESSAGE_WINDOW_CONTROLLERS_H

#include <cstdint>
#include <string>

#include "expandable_view_controller.h"

class MessageWindowView {
 public:
  virtual ~MessageWindowView() = default;
  virtual void SetMessage(const std::string& text) = 0;
  // The window's title, in the request's language.
  virtual void SetTitle(const std::string& title) = 0;
  // Brings the window to the front at the floating level and shows it.
  virtual void Show() = 0;
  // Shows the window and runs its modal loop until AbortModal.
  virtual void RunModal() = 0;
  virtual void AbortModal() = 0;
  virtual void CloseWindow() = 0;
};

class MessageWindowController : public ExpandableViewController {
 public:
  // The request's message is not shown: the window's own text is.
  virtual void rezaZU(const std::string& message, int64_t languageId) = 0;
  virtual void closeWindow() = 0;

  const std::string& message() const { return m_strMsg; }
  int64_t languageId() const { return m_langId; }

 protected:
  explicit MessageWindowController(MessageWindowView* view)
      : ExpandableViewController(nullptr), m_view(view) {}
  // Looks the window's text up anew in the request's language.
  // The title too, by its own string id.
  void takeText(int64_t languageId, uint64_t id, const char* english, uint64_t titleId,
                const char* englishTitle);

  MessageWindowView* m_view;
  std::string m_strMsg;
  int64_t m_langId = 0;
};

class PressConfirmController : public MessageWindowController {
 public:
  explicit PressConfirmController(MessageWindowView* view) : MessageWindowController(view) {}
  // Returns only once closeWindow has ended the window.
  void rezaZU(const std::string& message, int64_t languageId) override;
  void closeWindow() override;
};

class WaitingController : public MessageWindowController {
 public:
  explicit WaitingController(MessageWindowView* view) : MessageWindowController(view) {}
  // Returns at once, the window staying open.
  void rezaZU(const std::string& message, int64_t languageId) override;
  void closeWindow() override { m_view->CloseWindow(); }
};

#endif
