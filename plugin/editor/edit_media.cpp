/*
 * Names the edit media folder, decides which of its files are old enough to go, and removes them.
 * edit_media_tidy lists the folder, gathers the texts that may mention a picture, marks the
 * pictures found in them, and hands the list to edit_media_tidy_pick, which touches no files and
 * only applies the age and size rules. Pictures are picked only if all those texts could be read;
 * leftover temp files go by age alone. A file that cannot be removed is skipped and not counted.
 */
#include "plugin/editor/edit_media.h"

#include <algorithm>

#include "platform/file.h"
#include "platform/known_folders.h"

namespace kvedit {
namespace {

constexpr std::uint64_t kFileTimeUnixOffset = 116'444'736'000'000'000ull;  // 1601 to 1970 in 100 ns

// The comparison comes first because the subtraction is unsigned and would wrap for times before
// 1970. Fractions of a second are dropped: the offset plus 19,999,999 gives 1.
std::int64_t unix_seconds(std::uint64_t file_time) {
  return file_time > kFileTimeUnixOffset ? static_cast<std::int64_t>((file_time - kFileTimeUnixOffset) / 10'000'000ull)
                                         : 0;
}

// Changes ASCII letters only, so the bytes of UTF-8 sequences stay as they are. It lets a
// lower-case picture name be found in a text that spells it in capitals.
void lower_ascii(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Only visible ASCII without spaces passes, so a name that reaches the pick or the removal has no
// control bytes or path in another script.
bool listable_name(std::string_view name) {
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E) return false;
  }
  return !name.empty();
}

bool read_whole(const std::string& path, std::string& out) {
  kvos::OpenOptions o;
  o.read = true;
  o.share = kvos::Share::read;
  kvos::File f = kvos::File::open(path, o);
  kvos::FileInfo info;
  // The size is checked before the buffer is allocated; a file of exactly kMediaTextFileMax bytes
  // still passes.
  if (!f || !f.info(&info) || info.size > kMediaTextFileMax) return false;
  out.assign(static_cast<std::size_t>(info.size), '\0');
  // A file that shrank after its size was taken gives a short count and fails here.
  if (f.read_full(out.data(), out.size()) != static_cast<std::int64_t>(out.size())) return false;
  char extra;
  return f.read(&extra, 1) == 0;  // grown meanwhile: not read whole
}

}  // namespace

std::string edit_media_folder_in(std::string_view local_app_data) {
  // The limit applies before the 20 characters of the suffix are added, so the longest result is
  // 248. The empty result makes edit_media_tidy return -1.
  if (local_app_data.empty() || local_app_data.size() > kMediaDataFolderMax) return {};
  return std::string(local_app_data) + "/Korvanel/edit-media";
}

std::string edit_media_folder() { return edit_media_folder_in(kvos::known_folder(kvos::KnownFolder::local_app_data)); }

kvcore::PictureKind edit_media_name_kind(std::string_view name) { return kvcore::is_edit_media_name(name); }

bool edit_media_temp_name(std::string_view name) {
  const std::size_t at = name.find(".part-");
  if (at == std::string_view::npos) return false;
  if (edit_media_name_kind(name.substr(0, at)) == kvcore::PictureKind::none) return false;
  // 6 is the length of ".part-". For a suffix of "12-34" the dash is at 2 and the rest must be
  // digits; "1-2-3" fails at its second dash, since only the first is let through.
  const std::string_view suffix = name.substr(at + 6);
  if (suffix.empty() || suffix.size() > 48) return false;
  const std::size_t dash = suffix.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash == suffix.size() - 1) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (i != dash && !(suffix[i] >= '0' && suffix[i] <= '9')) return false;
  return true;
}

std::vector<std::string> edit_media_tidy_pick(const std::vector<MediaFile>& files, bool complete, std::int64_t now) {
  std::vector<std::string> picked;
  std::vector<const MediaFile*> candidates;
  std::size_t pictures = 0;
  std::uint64_t bytes = 0;
  for (const MediaFile& f : files) {
    if (edit_media_temp_name(f.name)) {
      // A time in the future never counts as old. At exactly 3600 seconds the file stays, at 3601
      // it goes.
      if (f.written < now && now - f.written > kMediaTempAgeS) picked.push_back(f.name);
    } else if (edit_media_name_kind(f.name) != kvcore::PictureKind::none) {
      // Pictures in use count towards the totals although they can't be picked, so they can make
      // the folder crowded for the others.
      ++pictures;
      bytes += f.size;
      if (complete && !f.in_use) candidates.push_back(&f);
    }
  }
  if (!complete) return picked;
  // Equal times are ordered by name, so the result does not depend on the listing order.
  std::sort(candidates.begin(), candidates.end(), [](const MediaFile* a, const MediaFile* b) {
    return a->written != b->written ? a->written < b->written : a->name < b->name;
  });
  for (const MediaFile* f : candidates) {
    // Worked out again for each picture from the lowered totals, so crowding stops picking once
    // both limits are met: of 152 small pictures two days old, two go and the third sees 150.
    const bool crowded = pictures > kMediaPicturesMax || bytes > kMediaBytesMax;
    const std::int64_t age = f->written < now ? now - f->written : 0;
    if (age > kMediaPictureAgeS || (crowded && f->written < now && age >= kMediaCrowdedAgeS)) {
      picked.push_back(f->name);
      --pictures;
      bytes -= f->size;
    }
  }
  return picked;
}

bool read_folder_texts(const std::string& folder, std::vector<std::string>& texts, bool must_exist) {
  kvos::FileInfo info;
  kvos::ErrorCode error = kvos::err::none;
  if (folder.empty()) return false;
  // Only a folder that is not there can be excused, and only if it need not exist. Any other
  // error, such as a denied access, means its texts are unknown.
  if (!kvos::path_info(folder, true, &info, &error))
    return !must_exist && (error == kvos::err::file_not_found || error == kvos::err::path_not_found);
  if (info.type != kvos::FileType::directory) return false;
  std::vector<kvos::DirEntry> entries;
  if (!kvos::list_dir(folder, &entries, &error)) return error == kvos::err::file_not_found;
  for (const kvos::DirEntry& e : entries) {
    if (e.info.type == kvos::FileType::directory) continue;
    std::string text;
    // One unreadable file fails the whole folder, because that file might be the one that names a
    // picture.
    if (!read_whole(folder + "/" + e.name, text)) return false;
    lower_ascii(text);
    texts.push_back(std::move(text));
  }
  return true;
}

int edit_media_tidy(const MediaTidyPlaces& places, std::int64_t now) {
  if (places.media_folder.empty()) return -1;
  // Listing and removal both go through this one opened folder instead of looking its path up
  // again.
  const kvos::Folder folder = kvos::Folder::open(places.media_folder);
  if (!folder.valid()) return -1;
  std::vector<kvos::DirEntry> entries;
  if (!folder.list(&entries)) return -1;
  std::vector<MediaFile> files;
  for (const kvos::DirEntry& e : entries) {
    if (e.info.type == kvos::FileType::directory || e.info.type == kvos::FileType::symlink) continue;
    if (!listable_name(e.name)) continue;
    MediaFile f;
    f.name = e.name;
    f.size = e.info.size;
    f.written = unix_seconds(e.info.write_time);
    files.push_back(std::move(f));
  }

  // Pictures go only when every place that may name one was read.
  std::vector<std::string> texts;
  bool complete = false;
  // The scenes folder must exist, while a missing checkpoint folder just means there are no
  // checkpoints. If either cannot be read, complete stays false and no picture is picked.
  if (!places.scenes_folder.empty() && !places.checkpoint_folder.empty() &&
      read_folder_texts(places.scenes_folder, texts, true))
    complete = read_folder_texts(places.checkpoint_folder, texts, false);
  if (complete && places.live_settings) places.live_settings(texts);
  for (MediaFile& f : files) {
    if (edit_media_name_kind(f.name) == kvcore::PictureKind::none) continue;
    for (const std::string& t : texts) {
      // A plain substring search: a name inside a longer run of characters also counts as use,
      // which errs towards keeping the picture.
      if (t.find(f.name) != std::string::npos) {
        f.in_use = true;
        break;
      }
    }
  }

  int removed = 0, temp = 0;
  for (const std::string& name : edit_media_tidy_pick(files, complete, now)) {
    const bool picture = edit_media_name_kind(name) != kvcore::PictureKind::none;
    // Checked again right before removal, so only names of the two known forms can ever be
    // removed.
    if (!picture && !edit_media_temp_name(name)) continue;
    // Open, hard-linked, read-only or a link: skipped without a word.
    if (!folder.remove_plain_file(name, places.before_remove, places.before_remove_param)) continue;
    ++removed;
    if (!picture) ++temp;
  }
  // An incomplete check is logged on each tidy, even with nothing removed; a complete one that
  // removes nothing stays silent.
  if ((removed != 0 || !complete) && places.log)
    places.log("edit media tidy removed=" + std::to_string(removed) + " temp=" + std::to_string(temp) +
               (complete ? "" : " (in-use check incomplete: pictures kept)"));
  return removed;
}

}  // namespace kvedit
