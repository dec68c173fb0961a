/*
 * Checks the shipped resource directory: two language files, two alert icons and the warning text.
 * The id table drives lookups through MultiLanguage for both languages, and Placeholders counts
 * the number slots in what comes back. A second test runs a whole PIN dialog twice, once without
 * files and once with the shipped ones, and compares what it shows. The resources directory is
 * process-wide state, so that test puts it back to "" at the end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "fake_views.h"
#include "ipc_sandbox.h"
#include "multilang.h"
#include "panel_resources.h"
#include "panel_text.h"
#include "verify_pin_controller.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every string id the dialogs look up, with its count of number placeholders.
const struct {
  uint64_t id;
  int numbers;
} kStringIds[] = {
    {1, 0},     {2, 0},     {140, 0},   {1010, 0},  {1011, 0},  {1013, 0},  {1015, 0},
    {2003, 0},  {2010, 0},  {2013, 0},  {2014, 0},  {2015, 0},  {2018, 0},  {2022, 0},
    {20001, 0}, {20002, 1}, {20003, 1}, {30005, 0}, {33014, 0}, {33015, 0}, {33035, 2},
};

int Placeholders(const std::string& text) {
  int count = 0;
  // A '%' at the very end is compared with the string's terminating null, so it fails the check
  // instead of reading out of range.
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
    EXPECT_EQ('d', text[at + 1]) << text;  // no other format sequence
    ++count;
  }
  return count;
}

TEST(LanguageResourcesTest, BothLanguageFilesDefineEveryTextInUtf8) {
  for (uint64_t language : {uint64_t{2052}, uint64_t{1033}}) {
    nemra::MultiLanguage texts;
    // Path and prefix come before SetCodePage, which needs both to find the file, here
    // vocsp_2052.lng or vocsp_1033.lng.
    texts.SetPath(ShippedResources());
    texts.SetPrefix("vocsp");
    ASSERT_TRUE(texts.SetCodePage(language)) << language;
    EXPECT_EQ(language, texts.GetCodePage());
    EXPECT_TRUE(IsValidUtf8(ReadFile(ShippedResources() + "/vocsp_" + std::to_string(language) +
                                     ".lng")));
    for (const auto& entry : kStringIds) {
      const std::string text = texts.GetString(entry.id, "<missing>");
      EXPECT_NE("<missing>", text) << language << " id " << entry.id;
      EXPECT_EQ(entry.numbers, Placeholders(text)) << language << " id " << entry.id;
    }
  }
}

// The English file says what the dialogs say without any file.
TEST(LanguageResourcesTest, EnglishFileMatchesTheBuiltInTexts) {
  auto TextsOf = [](const std::string& directory) {
    SetPanelResourcesDirectory(directory);
    FakePinDialogView view;
    VerifyPinController dialog(&view);
    view.Attach(&dialog);
    // Both alerts are raised while the dialog is open, and RunLater delivers them, since alertMsg
    // queues its sheet.
    view.modalScript = [&] {
      dialog.alertMsg(2, 3);
      dialog.alertMsg(1, 5);
      view.RunLater();
      dialog.closeWindow();
    };
    dialog.rezaZU(1033);
    std::vector<std::string> shown;
    for (const auto& text : view.texts) shown.push_back(text.second);
    for (const AlertContent& alert : view.sheets) shown.push_back(alert.message);
    return shown;
  };
  IpcSandbox empty;
  // An empty directory has no language file, so this run yields the built-in texts.
  const std::vector<std::string> builtIn = TextsOf(empty.Directory());
  EXPECT_EQ(builtIn, TextsOf(ShippedResources()));
  // The exact count keeps two equally empty lists from passing as a match.
  EXPECT_EQ(8u, builtIn.size());
  SetPanelResourcesDirectory("");
}

TEST(LanguageResourcesTest, ShipsTheAlertIconsAsPng) {
  for (const char* name : {"info.png", "locked.png"}) {
    const std::string image = ReadFile(ShippedResources() + "/" + name);
    ASSERT_GT(image.size(), 8u) << name;
    EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), image.substr(0, 8)) << name;
  }
  const std::string warning = ReadFile(ShippedResources() + "/warningMsg.txt");
  // A warning of 1024 bytes or more would be ignored in favour of the built-in text.
  EXPECT_LT(warning.size(), 1024u);
  EXPECT_TRUE(IsValidUtf8(warning));
}

}  // namespace
