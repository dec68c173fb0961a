/*
 * Covers the transaction window from text to layout. SplitTransactionRows cuts the request into
 * label and value rows, and the controller turns these into pairs of text fields in a scrolled
 * document whose height it works out. The fake view supplies text widths and keeps the fields that
 * were shown, since the controller removes them when the run ends. The last tests check where the
 * warning comes from: the file in the resources directory, or a built-in text when that file
 * cannot be used.
 */
#include "trans_info_controller.h"

#include <gtest/gtest.h>

#include "fake_views.h"
#include "pin_test_support.h"

namespace {

const char kStandardWarning[] =
    "Please check the transaction details on the screen and verify whether the bolded "
    "information matches displayed on the ZAV-Idarur. If the information does not match, remove "
    "the ZAV-Idarur and terminate the transaction.\nIf details are correct, press \"OK\" to "
    "complete the transaction on the ZAV-Idarur. If you do not wish to continue, click \"C\" on "
    "ZAV-Idarur  to cancel.";

TEST(TransactionRowsTest, SplitsOnLineFeedAndBellWithTheBoldSuffix) {
  // A row splits at its first colon and keeps later ones and blanks: "Time: 12:30:05" gives the
  // value " 12:30:05". A trailing "black" is cut off and sets bold, so "black" alone leaves an
  // empty bold label. Invalid UTF-8 yields no rows at all.
  const struct {
    const char* text;
    std::vector<TransRow> rows;
  } cases[] = {
      {"Payee:Anna\n\aAmount:100.00black\n\aFee:0",
       {{"Payee", "Anna", true, false}, {"Amount", "100.00", true, true}, {"Fee", "0", true, false}}},
      {"A:1\nB:2", {{"A", "1\nB:2", true, false}}},  // a line feed alone separates nothing
      {"Time: 12:30:05\n\a", {{"Time", " 12:30:05", true, false}}},
      {"Note without colon\n\aTo:Bob", {{"Note without colon", "", false, false}, {"To", "Bob", true, false}}},
      {"Empty:", {{"Empty", "", true, false}}},
      {"black", {{"", "", false, true}}},
      {"", {}},
      {"\n\a", {}},
      {"A:\xFF", {}},
  };
  for (const auto& c : cases) {
    const std::vector<TransRow> rows = SplitTransactionRows(c.text);
    // Stops on a wrong count, as the loop below indexes both lists.
    ASSERT_EQ(c.rows.size(), rows.size()) << c.text;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(c.rows[i].label, rows[i].label) << c.text;
      EXPECT_EQ(c.rows[i].value, rows[i].value) << c.text;
      EXPECT_EQ(c.rows[i].hasValue, rows[i].hasValue) << c.text;
      EXPECT_EQ(c.rows[i].bold, rows[i].bold) << c.text;
    }
  }
}

class TransInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPanelResourcesDirectory(ShippedResources()); }
  void TearDown() override { SetPanelResourcesDirectory(""); }

  FakeTransInfoView view_;
  TransInfoController window_{&view_};
};

TEST_F(TransInfoTest, FewShortRowsSitInAMinimumDocument) {
  // 2052 is the language that gets 12-point type; the next test shows 13 for 1033.
  window_.rezaZU("Payee:Anna\n\aAmount:100.00black", 2052);
  EXPECT_EQ(323, view_.documentHeight);
  EXPECT_EQ(323, view_.scrolledTo.y);
  // Two rows make four fields, label then value. shownFields still has them after the run, while
  // textFields is empty by then.
  ASSERT_EQ(4u, view_.shownFields.size());
  EXPECT_EQ("Payee:", view_.shownFields[0].text);
  EXPECT_EQ((PanelRect{0, 273, 220, 20}), view_.shownFields[0].frame);
  EXPECT_EQ(TransTextField::kRightAligned, view_.shownFields[0].alignment);
  EXPECT_EQ("Anna", view_.shownFields[1].text);
  EXPECT_EQ((PanelRect{220, 273, 220, 20}), view_.shownFields[1].frame);
  EXPECT_EQ(TransTextField::kLeftAligned, view_.shownFields[1].alignment);
  EXPECT_TRUE(view_.shownFields[1].wrapsAnyCharacter);
  // The second row sits 25 lower: 273 - 25 = 248. Coordinates grow upwards, so later rows have
  // smaller y values.
  EXPECT_EQ((PanelRect{0, 248, 220, 20}), view_.shownFields[2].frame);
  EXPECT_TRUE(view_.shownFields[2].bold);
  EXPECT_TRUE(view_.shownFields[3].bold);
  EXPECT_FALSE(view_.shownFields[0].bold);
  for (const TransTextField& field : view_.shownFields) EXPECT_EQ(12.0, field.fontSize);
  EXPECT_EQ(12.0, view_.warningSize);
  // The run removed its rows when it ended.
  EXPECT_EQ((std::vector<std::string>{"RunModal", "RemoveTextFields"}), view_.events);
  EXPECT_TRUE(view_.textFields.empty());
}

TEST_F(TransInfoTest, OtherLanguagesUseThirteenPointType) {
  window_.rezaZU("A:1", 1033);
  ASSERT_EQ(2u, view_.shownFields.size());
  EXPECT_EQ(13.0, view_.shownFields[0].fontSize);
  EXPECT_EQ(13.0, view_.warningSize);
  EXPECT_EQ("Please verify transaction details input.", view_.title);
}

TEST_F(TransInfoTest, WideLabelsTakeMoreLinesAndPushTheNextRowDown) {
  // 500 over a column of 220 needs 3 lines, so the label is 60 high. With its top edge kept at 293
  // its origin drops to 233, and the next row starts at 233 - 25 = 208.
  view_.widths["Long label:"] = 500;  // three lines at the row font
  window_.rezaZU("Long label:x\n\aNext:y", 1033);
  ASSERT_EQ(4u, view_.shownFields.size());
  EXPECT_EQ((PanelRect{0, 233, 220, 60}), view_.shownFields[0].frame);  // top edge stays at 293
  EXPECT_EQ((PanelRect{220, 273, 220, 20}), view_.shownFields[1].frame);
  EXPECT_EQ(208, view_.shownFields[2].frame.y);  // 25 below the label's origin
}

TEST_F(TransInfoTest, ManyRowsGrowTheDocument) {
  std::string text;
  for (int row = 0; row < 12; ++row) text += "Row" + std::to_string(row) + ":v\n\a";
  // The key has no colon, unlike "Long label:" above: the height estimate measures the bare label.
  // 450 over 200 makes 3 lines, and the two extra ones add the 40 below.
  view_.widths["Row3"] = 450;  // three lines of the 200-point estimate
  window_.rezaZU(text, 1033);
  // 300 + 40 + 50 = 390, above the minimum of 323, so the computed height is used.
  EXPECT_EQ(12 * 25 + 40 + 50, view_.documentHeight);
  // Twelve rows of two fields; the separator after the last row adds no empty one.
  EXPECT_EQ(24u, view_.shownFields.size());
}

TEST_F(TransInfoTest, CloseEndsTheRun) {
  window_.closeWindow();
  EXPECT_EQ((std::vector<std::string>{"AbortModal", "CloseWindow"}), view_.events);
}

TEST(TransWarningTest, ReadsTheWarningFileOnlyWhenItFitsWhole) {
  ScratchResources resources;
  // 1023 bytes is the longest text accepted; from 1024 on the file is ignored as a whole, not cut.
  // Empty and invalid contents are ignored too.
  const struct {
    bool present;
    std::string contents;
    bool shown;
  } cases[] = {
      {true, Repeat("w", 1023), true},
      {true, Repeat("w", 1024), false},
      {true, Repeat("w", 5000), false},
      {true, "", false},
      {true, "bad \xC3 bytes", false},
      {true, std::string("cut\0after", 9), true},
      {false, "", false},
  };
  for (const auto& c : cases) {
    // The cases share one directory, so each present file replaces the last one and the absent
    // case has to delete it.
    if (c.present)
      resources.Write("warningMsg.txt", c.contents);
    else
      remove((resources.Directory() + "/warningMsg.txt").c_str());
    FakeTransInfoView view;
    TransInfoController window(&view);
    window.rezaZU("A:1", 1033);
    // Going through c_str() ends the text at an embedded null: the 9 bytes of "cut\0after" are
    // shown as "cut".
    const std::string expected = c.shown ? std::string(c.contents.c_str()) : kStandardWarning;
    EXPECT_EQ(expected, view.warning) << c.contents.size();
    // warningMessage() reports the file's text alone and stays empty when the built-in warning is
    // shown.
    EXPECT_EQ(c.shown ? expected : "", window.warningMessage());
  }
}

TEST(TransWarningTest, ShipsAWarningTextThatIsShown) {
  SetPanelResourcesDirectory(ShippedResources());
  FakeTransInfoView view;
  TransInfoController window(&view);
  window.rezaZU("A:1", 2052);
  // Not empty means the shipped file was accepted, since the fallback leaves this empty.
  EXPECT_FALSE(window.warningMessage().empty());
  EXPECT_EQ(window.warningMessage(), view.warning);
  EXPECT_NE(std::string::npos, view.warning.find("ZAV-Idarur"));
  SetPanelResourcesDirectory("");
}

}  // namespace
