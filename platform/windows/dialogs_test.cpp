// The message box and the Open dialog, answered the way a user would: the test kit's dialog
// answerer finds them by this process and their class, reads them and presses their buttons.
#include "platform/dialogs.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.h"
#include "testing/windows/dialog_answers.h"
#include "testing/windows/wine.h"

namespace kvos {
namespace {

TEST(WindowsDialogs, QuestionIsYesOnlyWhenAnsweredYes) {
  if (!kvtest::window_can_be_made()) GTEST_SKIP() << kvtest::k_no_display;
  struct Case {
    const char* answer;
    bool want;
  };
  kvtest::DialogAnswers dialogs;
  for (const Case c : {Case{"yes", true}, Case{"no", false}, Case{"cancel", false}}) {
    dialogs.answer(c.answer);
    EXPECT_EQ(ask_yes_no("Korvanel question", std::string("Go on? ") + c.answer), c.want) << c.answer;
  }
  const std::vector<kvtest::DialogAnswers::Shown> shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_FALSE(shown[0].open_dialog);
  EXPECT_EQ(shown[0].title, "Korvanel question");
  EXPECT_EQ(shown[0].text, "Go on? yes");
}

TEST(WindowsDialogs, FilePickOutcomes) {
  if (!kvtest::window_can_be_made()) GTEST_SKIP() << kvtest::k_no_display;
  kvtest::TempDir dir;
  const std::string file = dir.file("korvanel-setup.json");
  kvtest::write_file(file, "{}");
  kvtest::DialogAnswers dialogs;
  // Typed with the system's separator, given back with the program's.
  dialogs.answer("pick " + file);
  FilePick p = pick_file("Choose it", "Setup (korvanel-setup.json)", "korvanel-setup.json");
  EXPECT_EQ(p.outcome, FilePick::Outcome::picked);
  EXPECT_EQ(p.path, file);
  dialogs.answer("cancel");
  p = pick_file("Choose none", "Any", "*.json");
  EXPECT_EQ(p.outcome, FilePick::Outcome::cancelled);
  EXPECT_EQ(p.path, "");
  const std::vector<kvtest::DialogAnswers::Shown> shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[0].open_dialog);
  EXPECT_EQ(shown[0].title, "Choose it");
  EXPECT_EQ(shown[0].filter, "Setup (korvanel-setup.json)");
  EXPECT_EQ(shown[1].title, "Choose none");
}

}  // namespace
}  // namespace kvos
