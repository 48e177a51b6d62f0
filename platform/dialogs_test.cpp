/*
 * Drives pick_file and ask_yes_no against a scripted dialog tool and checks how its results become
 * outcomes. The fixture puts the tool's folder first in PATH and passes it two file names through
 * the environment: one it answers from, one it logs its arguments to. Each answer must be written
 * before the dialog call that uses it.
 */
#include "platform/dialogs.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvos {
namespace {

// The stand-in dialog tool first in PATH, answering from a file the test writes.
class Dialogs : public ::testing::Test {
 protected:
  void answer(const std::string& line) { kvtest::write_file(answer_file_, line + "\n"); }

  // Declared first because the paths below are built from it, and members initialise in
  // declaration order.
  kvtest::TempDir dir_;
  std::string answer_file_ = dir_.file("answer");
  std::string log_ = dir_.file("log");
  kvtest::ScopedEnv path_{"PATH", kvtest::source_dir() + "testing/standins:" + std::string(std::getenv("PATH"))};
  kvtest::ScopedEnv answer_env_{"KV_ZENITY_ANSWER", answer_file_};
  kvtest::ScopedEnv log_env_{"KV_ZENITY_LOG", log_};
};

TEST_F(Dialogs, FilePickOutcomes) {
  answer("pick /home/u/My Bundle/korvanel-setup.json");
  FilePick p = pick_file("Choose it", "Setup (korvanel-setup.json)", "korvanel-setup.json");
  EXPECT_EQ(p.outcome, FilePick::Outcome::picked);
  EXPECT_EQ(p.path, "/home/u/My Bundle/korvanel-setup.json");
  // One argument per line: the title with its space arrives as a single argument, and label and
  // pattern are joined by " | ".
  EXPECT_EQ(kvtest::read_file(log_),
            "--file-selection\n--title=Choose it\n--file-filter=Setup (korvanel-setup.json) | korvanel-setup.json\n--\n");
  answer("cancel");
  EXPECT_EQ(pick_file("t", "l", "p").outcome, FilePick::Outcome::cancelled);
  answer("fail");
  EXPECT_EQ(pick_file("t", "l", "p").outcome, FilePick::Outcome::failed);
  // A pick that names no path counts as failed, not as picked with an empty path.
  answer("pick ");
  EXPECT_EQ(pick_file("t", "l", "p").outcome, FilePick::Outcome::failed);
}

TEST_F(Dialogs, QuestionIsYesOnlyWhenAnsweredYes) {
  answer("yes");
  EXPECT_TRUE(ask_yes_no("Import", "Go on?"));
  for (const char* a : {"no", "cancel", "fail"}) {
    answer(a);
    EXPECT_FALSE(ask_yes_no("Import", "Go on?")) << a;
  }
}

TEST(DialogsWithoutTool, AnswerCancelledAndNo) {
  // PATH holds just this empty folder, so no tool can be found. That gives cancelled, while a tool
  // that runs and fails gives failed.
  kvtest::TempDir empty;
  kvtest::ScopedEnv path("PATH", empty.path());
  EXPECT_EQ(pick_file("t", "l", "p").outcome, FilePick::Outcome::cancelled);
  EXPECT_FALSE(ask_yes_no("t", "q"));
}

}  // namespace
}  // namespace kvos
