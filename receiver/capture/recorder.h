#pragma once
// The recorder thread: writes the feed, as it arrives and without re-encoding, into Matroska files
// of the capture folder, split into segments at key pictures and finished at every break.
#include <cstdint>
#include <string>
#include <vector>

#include "receiver/capture/capture.h"

namespace kvcapture {

inline constexpr std::int64_t k_reorder_window_us = 2'000'000;
inline constexpr std::uint64_t k_reorder_bytes = 33'554'432;  // 32 MiB
inline constexpr std::int64_t k_disk_check_us = 2'000'000;

// Copies the muxing table and the capture folder into the capture object and starts its
// recorder thread. Called once at start-up.
void recorder_start(Capture& capture, const FF& ff, const std::string& folder);

// The recording stopped because less than the stop minimum was free.
std::string disk_full_error(bool file_saved);

// One line of a recording note.
struct NoteLine {
  std::string text;
  std::int64_t position_us = 0;  // into the file
  std::int64_t unix_ms = 0;
};
// The bytes of the note beside a recording file.
std::string recording_note_text(const std::string& file_name, const std::string& state, std::int64_t missing,
                                const std::vector<NoteLine>& lines);
// The note's path for a file of the capture folder: the file's extension replaced by ".txt".
std::string note_path_of(const std::string& folder, const std::string& file_name);

}  // namespace kvcapture
