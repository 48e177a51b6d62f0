#pragma once
// The desktop's own dialogs: the open-file dialog and a yes/no question, shown with no owner
// window. Where the desktop has no dialog tool the answer is "cancelled" or "No", never a guess.
#include <string>

namespace kvos {

struct FilePick {
  enum class Outcome { picked, cancelled, failed } outcome = Outcome::cancelled;
  std::string path;  // picked: the chosen path, its folders parted by '/' (where the program's path code splits)
};

// One existing file, the list filtered to the pattern (one file name or "*.ext") under its label.
// The dialog runs until the user answers; the calling thread waits for it.
FilePick pick_file(const std::string& title, const std::string& filter_label, const std::string& pattern);

// True only when the user answered Yes.
bool ask_yes_no(const std::string& title, const std::string& question);

}  // namespace kvos
