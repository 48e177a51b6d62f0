#pragma once
// Start-up recovery of recordings and clips that were still being written when a receiver ended:
// their ".part" files get a permanent name that says so and are never deleted.
#include <cstdint>
#include <string>

namespace kvcapture {

// Renames every abandoned name.mkv.part / name.mp4.part of the folder to name.recovered.ext
// (name.recovered-2.ext ... -99 when taken) and writes a note beside each recovered MP4 file. A part
// file that a running writer still holds is left alone. The count of files recovered; `mp4_count`
// (when given) is raised by the MP4 files among them.
std::uint32_t recover_recordings(const std::string& folder, std::uint32_t* mp4_count);

// The note beside a recovered file that may not play without repair.
std::string recovered_note_text(const std::string& file_name, const std::string& extension);

}  // namespace kvcapture
