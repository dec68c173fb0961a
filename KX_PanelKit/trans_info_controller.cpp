/*
 * Turns one transaction text into a modal window of label and value rows with a warning text.
 * rezaZU drives it: it stores the text and language, fills in the warning and title, lays out the
 * rows, then blocks in the modal run. The text is split twice per showing, first by calNewHeight
 * to size the document and then by setScreenMsg to place the fields, so m_strTransInfo must not
 * change in between. closeWindow is called from code running inside the modal run, since rezaZU
 * returns only after that run ends.
 */
#include "trans_info_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "panel_resources.h"
#include "panel_text.h"

namespace {

const char kRowSeparator[] = "\n\a";
const char kBoldSuffix[] = "black";
constexpr double kMeasureWidth = 200;
constexpr double kLineHeight = 20;
constexpr double kRowAllowance = 5;
constexpr double kColumnWidth = 220;
constexpr double kRowGap = 25;
constexpr double kMinimumDocumentHeight = 273;
constexpr double kTopMargin = 50;

// A field's height: one line up to the width, then one line per started width.
double LinesHeight(double width, double lineWidth) {
  // The width is cut to whole units first, so 200.9 against a line width of 200 is still one line
  // (20), while 201 gives ceil(1.005) = 2 lines (40).
  const int64_t whole = static_cast<int64_t>(width);
  if (whole <= lineWidth) return kLineHeight;
  return kLineHeight * std::ceil(static_cast<double>(whole) / lineWidth);
}

}  // namespace

std::vector<TransRow> SplitTransactionRows(const std::string& text) {
  std::vector<TransRow> rows;
  if (!IsValidUtf8(text)) return rows;
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(kRowSeparator, start);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + strlen(kRowSeparator);
  }
  // The loop pushes at least one piece, so back() is valid even for empty text. Empty text or a
  // separator at the very end leaves an empty last piece, which is no row.
  if (pieces.back().empty()) pieces.pop_back();
  const size_t suffix = strlen(kBoldSuffix);
  for (std::string& piece : pieces) {
    // A piece with nothing in it has neither label nor value to show.
    if (piece.empty()) continue;
    TransRow row{};
    if (piece.size() >= suffix && piece.compare(piece.size() - suffix, suffix, kBoldSuffix) == 0) {
      row.bold = true;
      piece.erase(piece.size() - suffix);
    }
    // The suffix is already off here, so "Amount:5black" becomes label "Amount", value "5", bold.
    // Without a colon, substr(0, npos) takes the whole piece as the label.
    const size_t colon = piece.find(':');
    row.hasValue = colon != std::string::npos;
    row.label = piece.substr(0, colon);
    if (row.hasValue) row.value = piece.substr(colon + 1);
    rows.push_back(row);
  }
  return rows;
}

TransInfoController::TransInfoController(TransInfoView* view)
    : ExpandableViewController(nullptr), m_view(view) {}

void TransInfoController::rezaZU(const std::string& text, int64_t languageId) {
  m_strTransInfo = text;
  m_langId = languageId;
  m_warnFontSize = m_infoFontSize = languageId == 2052 ? 12.0 : 13.0;
  // Language and font sizes are set before this call because windowDidLoad runs setWarnMsg, which
  // reads them. The setWarnMsg below applies the current language even to a window loaded earlier.
  ensureWindowLoaded();
  setWarnMsg();
  setScreenMsg();
  rezaZUThread();
}

void TransInfoController::setWarnMsg() {
  // A warning text that does not fit the buffer whole is not shown cut short:
  // the standard text stands in for it.
  char buffer[kWarningBufferSize] = {};
  size_t length = 0;
  if (FILE* file = fopen(PanelResourcePath("warningMsg.txt").c_str(), "rb")) {
    length = fread(buffer, 1, sizeof buffer, file);
    fclose(file);
  }
  m_strWarnMsg.clear();
  // A full buffer cannot be told from the start of a longer file, so 1024 bytes are refused and
  // 1023 are the most that is used. A file that cannot be opened leaves length 0 and also ends in
  // the standard text.
  if (length < sizeof buffer) {
    const std::string bytes(buffer, strnlen(buffer, length));
    if (IsValidUtf8(bytes)) m_strWarnMsg = bytes;
  }
  const std::string warning =
      !m_strWarnMsg.empty()
          ? m_strWarnMsg
          : text(30005,
                 "Please check the transaction details on the screen and verify whether the "
                 "bolded information matches displayed on the ZAV-Idarur. If the information "
                 "does not match, remove the ZAV-Idarur and terminate the transaction.\nIf "
                 "details are correct, press \"OK\" to complete the transaction on the "
                 "ZAV-Idarur. If you do not wish to continue, click \"C\" on ZAV-Idarur  to "
                 "cancel.");
  m_view->SetWarningText(warning, m_warnFontSize);
  m_view->SetTitle(text(2013, "Please verify transaction details input."));
}

int64_t TransInfoController::calNewHeight() const {
  double total = 0;
  for (const TransRow& row : SplitTransactionRows(m_strTransInfo)) {
    const double labelHeight = LinesHeight(m_view->FittedWidth(row.label, 0, false), kMeasureWidth);
    const double valueHeight =
        row.hasValue ? LinesHeight(m_view->FittedWidth(row.value, 0, false), kMeasureWidth) : 0;
    // The taller field decides: a one-line row counts 20 + 5 = 25, a two-line row 40 + 5 = 45,
    // matching the steps setScreenMsg takes down the document.
    total += std::max(labelHeight, valueHeight) + kRowAllowance;
  }
  return static_cast<int64_t>(total);
}

double TransInfoController::addRowField(const std::string& text, double x, double y, bool bold,
                                        TransTextField::Alignment alignment) {
  TransTextField field{text, PanelRect{x, y, kColumnWidth, kLineHeight}, bold, m_infoFontSize,
                       alignment, alignment == TransTextField::kLeftAligned};
  const double height = LinesHeight(m_view->FittedWidth(text, m_infoFontSize, bold), kColumnWidth);
  double bottom = static_cast<double>(static_cast<int64_t>(y));
  if (height > kLineHeight) {
    // Lines added below keep the field's top edge in line with the row.
    bottom = static_cast<double>(static_cast<int64_t>(y - (height - kLineHeight)));
    // With y = 273 and two lines (height 40) the bottom moves to 253, so the top edge stays at
    // 293.
    field.frame = PanelRect{x, bottom, kColumnWidth, height};
  }
  m_view->AddTextField(field);
  return bottom;
}

void TransInfoController::setScreenMsg() {
  const double height =
      std::max(static_cast<double>(calNewHeight()), kMinimumDocumentHeight) + kTopMargin;
  m_view->SetDocumentHeight(height);
  m_view->ScrollDocumentTo(0, height);
  // With few rows the height is 273 + 50 = 323 and the first row starts at y = 273, below the top
  // margin.
  double y = height - kTopMargin;
  for (const TransRow& row : SplitTransactionRows(m_strTransInfo)) {
    // A row without a colon is a label alone; no colon is added to it.
    const std::string label = row.hasValue ? row.label + ":" : row.label;
    double bottom = addRowField(label, 0, y, row.bold, TransTextField::kRightAligned);
    if (row.hasValue)
      bottom = std::min(bottom,
                        addRowField(row.value, kColumnWidth, y, row.bold,
                                    TransTextField::kLeftAligned));
    // y grows upward, so the lower of the two bottoms belongs to the taller field, and the next
    // row starts 25 below it.
    y = bottom - kRowGap;
  }
}

void TransInfoController::rezaZUThread() {
  m_view->RunModal();
  // The view is reused for the next text, whose fields would otherwise be added on top of these.
  m_view->RemoveTextFields();
}

void TransInfoController::closeWindow() {
  m_view->AbortModal();
  m_view->CloseWindow();
}
