#pragma once
// Answers the system's dialogs of a program under test the way its user would: a thread watches for
// the Open dialog and the message boxes of one process (found by their process and the dialog
// class), reads what they show, and fills in a path and presses Open, or presses Yes, No or Cancel.
//
// The answer is set before the dialog shows and holds for every dialog until it is set again. Its
// lines are those of the Linux dialog tool's stand-in (testing/standins/zenity):
//   "pick <path>"       the Open dialog gets the path typed into its name box, then Open; a
//                       question gets Yes, as the stand-in answers it
//   "cancel", "no"      Cancel, or No for a question
//   "yes"               Yes for a question (an Open dialog is cancelled)
//   "wait <file>"       the dialog stays open until that file exists, then Cancel or No
//   "yes-after <file>"  the same, then Yes
// No answer set: every dialog is cancelled.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

class DialogAnswers {
 public:
  // What one dialog showed.
  struct Shown {
    bool open_dialog = false;  // the Open dialog, rather than a message box
    std::string title;
    std::string text;    // a message box's question
    std::string filter;  // the Open dialog's file type line as the list shows it
  };

  // Watches the dialogs of the process `process_id`; 0 is this test program itself.
  explicit DialogAnswers(std::uint32_t process_id = 0);
  // Stops watching: a dialog still open is cancelled first, so that its caller ends.
  ~DialogAnswers();
  DialogAnswers(const DialogAnswers&) = delete;
  DialogAnswers& operator=(const DialogAnswers&) = delete;

  void answer(const std::string& line);
  // Watches another process from now on (a program started after the answers were made).
  void watch(std::uint32_t process_id);
  // The dialogs shown so far, in order.
  std::vector<Shown> shown() const;
  // Waits until `count` dialogs were shown (30 s and more: a busy machine); false when they were not.
  bool wait_shown(std::size_t count, int timeout_ms = 60000) const;

 private:
  void run();
  bool handle(void* window);
  std::string current_answer() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string answer_;
  std::uint32_t process_id_ = 0;
  std::vector<Shown> shown_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kvtest
