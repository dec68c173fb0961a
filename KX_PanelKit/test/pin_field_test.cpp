/*
 * Tests the small input pieces of the PIN dialogs without a real window. The text field is asked
 * directly which selection it allows and whether it has the focus; the button reports to a
 * recording view whose log gives the order of cursor and image changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "custom_cursor_button.h"
#include "custom_text_field.h"

namespace {

TEST(CustomTextFieldTest, CaretStaysAtTheEndExceptOnceAfterADeletion) {
  CustomTextField field;
  const TextRange middle{3, 0};
  const TextRange selection{1, 4};
  EXPECT_EQ((TextRange{8, 0}), field.willChangeSelection({8, 0}, middle, 8));
  // The proposed range is overridden by a caret at the text length, the third argument: length 8
  // gives {8, 0}.
  EXPECT_EQ((TextRange{8, 0}), field.willChangeSelection({8, 0}, selection, 8));
  // Arms a single exception: the next call returns the old selection {1, 4}, and the one after is
  // back to the end, {7, 0}.
  field.setDelete();
  EXPECT_EQ(selection, field.willChangeSelection({8, 0}, selection, 7));
  EXPECT_EQ((TextRange{7, 0}), field.willChangeSelection({8, 0}, selection, 7));
}

TEST(CustomTextFieldTest, ReportsTheFocusUntilEditingEnds) {
  CustomTextField field;
  EXPECT_FALSE(field.beFocued());
  // A refused focus request is passed through and leaves the field unfocused.
  EXPECT_FALSE(field.becomeFirstResponder(false));
  EXPECT_FALSE(field.beFocued());
  EXPECT_TRUE(field.becomeFirstResponder(true));
  EXPECT_TRUE(field.beFocued());
  field.textDidEndEditing();
  EXPECT_FALSE(field.beFocued());
  // A selection change alone is enough to mark the field as focused again.
  field.textViewDidChangeSelection();
  EXPECT_TRUE(field.beFocued());
}

class RecordingButtonView : public CursorButtonView {
 public:
  void ShowCursor(CursorShape shape) override {
    log.push_back(shape == CursorShape::kPointingHand ? "hand" : "arrow");
  }
  void ShowImage(const std::string& image) override { log.push_back("image:" + image); }
  std::vector<std::string> log;
};

TEST(CustomCursorButtonTest, ShowsTheHandInsideAndSwapsImagesOnlyWhenSet) {
  RecordingButtonView view;
  CustomCursorButton button(&view);
  button.mouseEntered();
  button.mouseExited();
  EXPECT_EQ((std::vector<std::string>{"hand", "arrow"}), view.log);
  view.log.clear();
  // Setting the images shows the normal one at once, which is why the log starts with key.png
  // before the mouse enters.
  button.setNormalImage("key.png", "key-hover.png");
  button.mouseEntered();
  button.mouseExited();
  EXPECT_EQ((std::vector<std::string>{"image:key.png", "hand", "image:key-hover.png", "arrow",
                                      "image:key.png"}),
            view.log);
}

}  // namespace
