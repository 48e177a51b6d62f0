/*
 * Gives left-over part files in a folder a permanent name. The folder is listed once; a regular
 * file ending in .mkv.part or .mp4.part is opened without sharing, moved to a free recovered name
 * while that handle is still open, and only then counted. A file that can't be held or moved is
 * skipped and keeps its name, so a later call can try again. MP4 files also get a text note.
 */
#include "receiver/capture/recovery.h"

#include <vector>

#include "platform/file.h"
#include "receiver/capture/recorder.h"

namespace kvcapture {

namespace {

// n is the length of tail. The size test comes first because s.size() - n would wrap around for a
// shorter string.
bool ends_with(const std::string& s, const char* tail, std::size_t n) {
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool name_taken(const std::string& path) {
  kvos::FileInfo info;
  return kvos::path_info(path, false, &info);
}

// base.recovered.ext, else base.recovered-2.ext ... -99; the last one when all are taken.
std::string recovered_path(const std::string& folder, const std::string& base, const std::string& ext) {
  std::string path = folder + "/" + base + ".recovered" + ext;
  // Stops at the first free name. With all 99 taken it returns the -99 name although that exists,
  // so the caller must move without replacing.
  for (int n = 2; n <= 99 && name_taken(path); ++n) path = folder + "/" + base + ".recovered-" + std::to_string(n) + ext;
  return path;
}

void write_note_once(const std::string& path, const std::string& text) {
  kvos::OpenOptions o;
  o.write = true;
  // Opening fails if the note path exists, which leaves a text already there untouched.
  o.create = kvos::Create::create_new;
  kvos::File note = kvos::File::open(path, o);
  if (!note) return;
  if (!note.write_all(text.data(), text.size())) {
    // Closed before the removal, so no partial note stays behind.
    note.reset();
    kvos::remove_file(path);
  }
}

}  // namespace

std::string recovered_note_text(const std::string& file_name, const std::string& extension) {
  return "Korvanel recovered file\r\nfile=" + file_name +
         "\r\nstate=recovered_unfinished\r\nThis file was left unfinished (the Receiver closed while saving it). It was "
         "kept, not deleted, but it may not play: an unfinished " +
         extension + " file has no index yet and may need a remux or repair first.\r\n";
}

std::uint32_t recover_recordings(const std::string& folder, std::uint32_t* mp4_count) {
  std::vector<kvos::DirEntry> entries;
  if (!kvos::list_dir(folder, &entries)) return 0;
  std::uint32_t recovered = 0;
  for (const kvos::DirEntry& e : entries) {
    if (e.info.type != kvos::FileType::regular || !ends_with(e.name, ".part", 5)) continue;
    // For clip.mp4.part the stem is clip.mp4, ext is .mp4 and the target becomes
    // clip.recovered.mp4.
    const std::string stem = e.name.substr(0, e.name.size() - 5);
    const bool mp4 = ends_with(stem, ".mp4", 4);
    if (!mp4 && !ends_with(stem, ".mkv", 4)) continue;
    const std::string part = folder + "/" + e.name;
    // A writer holds its part file without sharing until it is finished; another receiver (another
    // name) may be writing this one right now, and renaming it would make that recording fail.
    kvos::OpenOptions hold;
    hold.read = true;
    hold.share = kvos::Share::none;
    hold.no_follow = true;
    kvos::File held = kvos::File::open(part, hold);
    if (!held) continue;
    const std::string ext = stem.substr(stem.size() - 4);
    const std::string target = recovered_path(folder, stem.substr(0, stem.size() - 4), ext);
    if (!kvos::move_no_replace(part, target, true)) continue;
    held.reset();
    ++recovered;
    if (!mp4) continue;
    // Adds to the caller's value without resetting it.
    if (mp4_count) ++*mp4_count;
    const std::string name = target.substr(folder.size() + 1);
    write_note_once(note_path_of(folder, name), recovered_note_text(name, ext.substr(1)));
  }
  return recovered;
}

}  // namespace kvcapture
