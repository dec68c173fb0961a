// The transaction-details window: the fields of an online-banking
// transaction as rows of label and value (the rows the token shows on its own
// display in bold), and below them the warning text. It stays open until the
// caller closes it.
#ifndef VO_PANELKIT_TRANS_INFO_CONTROLLER_H
#define VO_PANELKIT_TRANS_INFO_CONTROLLER_H

#include <cstdint>
#include <string>
#include <vector>

#include "expandable_view_controller.h"

// One row of the transaction text.
struct TransRow {
  std::string label;
  std::string value;
  bool hasValue;  // the row held a colon
  bool bold;
};

// Rows are separated by line feed plus BEL; a row ending in "black" is bold
// (those five characters dropped); the label ends at the first colon and the
// value is everything after it. Text that is not valid UTF-8 has no rows.
std::vector<TransRow> SplitTransactionRows(const std::string& text);

struct TransTextField {
  enum Alignment { kRightAligned, kLeftAligned };
  std::string text;
  PanelRect frame;  // in the document view, y growing upward
  bool bold;
  double fontSize;
  Alignment alignment;
  bool wrapsAnyCharacter;
};

class TransInfoView {
 public:
  virtual ~TransInfoView() = default;
  // Width of the text fitted into a one-line field; font size 0 is the
  // toolkit's default font.
  virtual double FittedWidth(const std::string& text, double fontSize, bool bold) const = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetWarningText(const std::string& text, double fontSize) = 0;
  // The document view of the rows keeps its width.
  virtual void SetDocumentHeight(double height) = 0;
  virtual void ScrollDocumentTo(double x, double y) = 0;
  // Bordered, not bezeled, no background, neither editable nor selectable.
  virtual void AddTextField(const TransTextField& field) = 0;
  virtual void RemoveTextFields() = 0;
  // Brings the window to the front at the floating level and runs its modal
  // loop until AbortModal.
  virtual void RunModal() = 0;
  virtual void AbortModal() = 0;
  virtual void CloseWindow() = 0;
};

class TransInfoController : public ExpandableViewController {
 public:
  // The warning text is used only when it is shorter than this.
  static constexpr size_t kWarningBufferSize = 1024;

  explicit TransInfoController(TransInfoView* view);

  // Shows the window for the text and returns when it has been closed.
  void rezaZU(const std::string& text, int64_t languageId);
  void closeWindow();

  void setWarnMsg();
  int64_t calNewHeight() const;
  void setScreenMsg();

  const std::string& warningMessage() const { return m_strWarnMsg; }
  double infoFontSize() const { return m_infoFontSize; }

 protected:
  void windowDidLoad() override { setWarnMsg(); }

 private:
  void rezaZUThread();
  std::string text(uint64_t id, const char* english) const {
    return setStringValueforKey(english, id, static_cast<uint64_t>(m_langId));
  }
  // Adds one field of a row and answers its lower edge.
  double addRowField(const std::string& text, double x, double y, bool bold,
                     TransTextField::Alignment alignment);

  TransInfoView* m_view;
  std::string m_strTransInfo;
  int64_t m_langId = 0;
  std::string m_strWarnMsg;
  double m_warnFontSize = 13.0;
  double m_infoFontSize = 13.0;
};

#endif
