// The message box and the Open dialog, answered the way a user would: a second thread finds the
// dialog by its title and presses its button.
#include "platform/dialogs.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/windows/wine.h"

namespace kvos {
namespace {

constexpr auto k_wait = std::chrono::seconds(30);

// The dialog of this title, once it shows; null when none showed in time.
HWND wait_for_dialog(const std::wstring& title) {
  const auto deadline = std::chrono::steady_clock::now() + k_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (HWND w = FindWindowW(L"#32770", title.c_str())) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

template <typename T>
T answer_of(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(k_wait), std::future_status::ready);
  return f.get();
}

TEST(WindowsDialogs, QuestionIsYesOnlyWhenAnsweredYes) {
  if (!kvtest::window_can_be_made()) GTEST_SKIP() << kvtest::k_no_display;
  struct Case {
    int button;
    bool want;
  };
  for (const Case c : {Case{IDYES, true}, Case{IDNO, false}}) {
    const std::wstring title = L"Korvanel question " + std::to_wstring(c.button);
    std::future<bool> asked = std::async(std::launch::async, [&] {
      return ask_yes_no("Korvanel question " + std::to_string(c.button), "Go on?");
    });
    HWND box = wait_for_dialog(title);
    ASSERT_NE(box, nullptr) << "no message box showed";
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(c.button, BN_CLICKED), 0);
    EXPECT_EQ(answer_of(asked), c.want) << c.button;
  }
}

TEST(WindowsDialogs, FilePickOutcomes) {
  if (!kvtest::window_can_be_made()) GTEST_SKIP() << kvtest::k_no_display;
  kvtest::TempDir dir;
  const std::string file = dir.file("korvanel-setup.json");
  kvtest::write_file(file, "{}");
  std::string native = file;
  for (char& ch : native)
    if (ch == '/') ch = '\\';
  {
    std::future<FilePick> picked = std::async(std::launch::async, [] {
      return pick_file("Choose it", "Setup (korvanel-setup.json)", "korvanel-setup.json");
    });
    HWND dialog = wait_for_dialog(L"Choose it");
    ASSERT_NE(dialog, nullptr) << "no Open dialog showed";
    // The file name box of the Open dialog (cmb13, or edt1 in older layouts), then Open.
    HWND name = GetDlgItem(dialog, 0x47c);
    if (!name) name = GetDlgItem(dialog, 0x480);
    ASSERT_NE(name, nullptr);
    const std::wstring wide(native.begin(), native.end());
    SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    const FilePick p = answer_of(picked);
    EXPECT_EQ(p.outcome, FilePick::Outcome::picked);
    // Typed with the system's separator, given back with the program's.
    EXPECT_EQ(p.path, file);
  }
  {
    std::future<FilePick> picked = std::async(std::launch::async, [] { return pick_file("Choose none", "Any", "*.json"); });
    HWND dialog = wait_for_dialog(L"Choose none");
    ASSERT_NE(dialog, nullptr) << "no Open dialog showed";
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    EXPECT_EQ(answer_of(picked).outcome, FilePick::Outcome::cancelled);
  }
}

}  // namespace
}  // namespace kvos
