// The dialogs are zenity's, started with an argument list (never through a shell). zenity prints
// the chosen path and exits 0, exits 1 when the user cancels, and anything else is a failure.
#include "platform/dialogs.h"

#include <vector>

#include "platform/process.h"

namespace kvos {
namespace {

// A dialog may stay open as long as the user needs; a day bounds a forgotten one.
constexpr std::int64_t k_dialog_ms = 24ll * 3600 * 1000;
constexpr std::size_t k_answer_max = 65536;

}  // namespace

FilePick pick_file(const std::string& title, const std::string& filter_label, const std::string& pattern) {
  FilePick pick;
  const std::string zenity = find_program("zenity");
  if (zenity.empty()) return pick;
  const CapturedRun run = run_capture_output(
      zenity, {"zenity", "--file-selection", "--title=" + title, "--file-filter=" + filter_label + " | " + pattern},
      k_dialog_ms, k_answer_max);
  if (run.started && run.finished && !run.too_long && run.exit_code == 0) {
    std::string path = run.output;
    if (!path.empty() && path.back() == '\n') path.pop_back();
    if (!path.empty() && path.find('\n') == std::string::npos) {
      pick.outcome = FilePick::Outcome::picked;
      pick.path = path;
      return pick;
    }
  }
  pick.outcome = run.started && run.finished && run.exit_code == 1 ? FilePick::Outcome::cancelled
                                                                    : FilePick::Outcome::failed;
  return pick;
}

bool ask_yes_no(const std::string& title, const std::string& question) {
  const std::string zenity = find_program("zenity");
  if (zenity.empty()) return false;
  const CapturedRun run = run_capture_output(zenity, {"zenity", "--question", "--title=" + title, "--text=" + question},
                                             k_dialog_ms, k_answer_max);
  return run.started && run.finished && run.exit_code == 0;
}

}  // namespace kvos
