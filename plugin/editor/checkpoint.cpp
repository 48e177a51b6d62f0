/*
 * Keeps checkpoints of a scene collection as pairs of files, a .json with the saved text and an
 * .info describing it. checkpoint_write makes the pair, checkpoint_set_changes later rewrites the
 * count in the .info, and checkpoint_prune sets old pairs aside. The three are tied together by
 * the name, whose fixed-width date and time make alphabetical order the order of age. Separately,
 * live_shape and shape_covers tell whether a saved collection still contains everything in the
 * live one.
 */
#include "plugin/editor/checkpoint.h"

#include <algorithm>
#include <cstdio>

#include "plugin/editor/edit_json.h"
#include "receiver/core/crypto.h"
#include "receiver/core/files.h"
#include "receiver/core/paths.h"
#include "receiver/core/text.h"

namespace kvedit {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower_hex(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }

// The caller must have checked that these characters exist and are digits; nothing is tested here.
unsigned number_at(std::string_view s, std::size_t at, std::size_t n) {
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + static_cast<unsigned>(s[at + i] - '0');
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day falls at the end of its year. For 1970-01-01, y
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Rounds towards minus infinity, since plain division would put negative years in the wrong era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void append_count(std::string& out, const char* key, std::size_t n) {
  out += key;
  out += std::to_string(n);
}

}  // namespace

// Gives an empty string for a negative time or a year that does not fit four digits, as a longer
// year would break both the fixed length and the sort order. The four bytes of r tell apart names
// made in the same second.
std::string checkpoint_name_make(std::int64_t unix_s, const unsigned char r[4]) {
  if (unix_s < 0) return {};
  const kvcore::CivilTime t = kvcore::civil_from_unix(unix_s);
  if (t.year < 0 || t.year > 9999) return {};
  char out[32];
  std::snprintf(out, sizeof out, "%04d%02u%02u-%02u%02u%02u-%02x%02x%02x%02x", static_cast<int>(t.year), t.month,
                t.day, t.hour, t.minute, t.second, r[0], r[1], r[2], r[3]);
  return out;
}

// Checks the layout only, as in 19700101-000000-000102ff, with lower-case hex at the end. A month
// of 13 passes here and is refused by checkpoint_name_time.
bool checkpoint_name_valid(std::string_view n) {
  if (n.size() != kCheckpointNameLength || n[8] != '-' || n[15] != '-') return false;
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && !digit(n[i])) return false;
  for (std::size_t i = 16; i < 24; ++i)
    if (!lower_hex(n[i])) return false;
  return true;
}

std::int64_t checkpoint_name_time(std::string_view n) {
  if (!checkpoint_name_valid(n)) return -1;
  const unsigned y = number_at(n, 0, 4), mo = number_at(n, 4, 2), d = number_at(n, 6, 2);
  const unsigned h = number_at(n, 9, 2), mi = number_at(n, 11, 2), s = number_at(n, 13, 2);
  // A second of 60 is accepted and comes out equal to the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return -1;
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

CollectionShape live_shape(const CollectionView& view) {
  CollectionShape shape;
  for (const SceneRec& scene : view.scenes) {
    // The lookup creates the entry, so a scene without items is still part of the shape. Items
    // keep their order, which makes a mere reordering count as a difference in shape_covers.
    auto& items = shape.scenes[scene.uuid];
    for (const ItemRec& item : scene.items) items.emplace_back(item.id, item.source);
  }
  for (const SourceRec& s : view.sources) shape.sources.insert(s.uuid);
  return shape;
}

// The test is one-sided: everything live must be in the saved shape, while extra saved scenes are
// only reported. Saved scenes A and B against live A give true, with B named in out. Each kind of
// finding names at most three entries, but every fault clears ok.
bool shape_covers(const CollectionShape& saved, const CollectionShape& live, std::string& out) {
  out.clear();
  append_count(out, "saved scenes=", saved.scenes.size());
  append_count(out, " sources=", saved.sources.size());
  append_count(out, " live scenes=", live.scenes.size());
  append_count(out, " sources=", live.sources.size());
  bool ok = true;
  int scene_faults = 0, source_faults = 0, saved_only = 0;
  for (const auto& [uuid, items] : live.scenes) {
    const auto found = saved.scenes.find(uuid);
    if (found == saved.scenes.end()) {
      ok = false;
      if (scene_faults++ < 3) out += " live-scene-not-saved=" + uuid;
    } else if (found->second != items) {
      ok = false;
      // Both counts can be equal here, when only the order or an item's source differs.
      if (scene_faults++ < 3)
        out += " scene-items-differ=" + uuid + " saved=" + std::to_string(found->second.size()) +
               " live=" + std::to_string(items.size());
    }
  }
  for (const std::string& uuid : live.sources) {
    if (saved.sources.count(uuid)) continue;
    ok = false;
    if (source_faults++ < 3) out += " live-source-not-saved=" + uuid;
  }
  for (const auto& entry : saved.scenes)
    if (!live.scenes.count(entry.first) && saved_only++ < 3) out += " saved-scene-not-live=" + entry.first;
  return ok;
}

std::string checkpoint_sha256(std::string_view bytes) { return kvcore::sha256_hex_or_empty(bytes); }

std::string checkpoint_info_text(std::string_view name, std::int64_t when, std::string_view collection,
                                 std::size_t scenes, std::size_t sources, std::string_view sha256) {
  std::string out = "{\"ck\":";
  json_append_string(out, name);
  out += ",\"when\":" + std::to_string(when) + ",\"collection\":";
  json_append_string(out, collection);
  out += ",\"scenes\":" + std::to_string(scenes) + ",\"sources\":" + std::to_string(sources) + ",\"sha256\":";
  json_append_string(out, sha256);
  // Must stay the last field: checkpoint_set_changes cuts the text at this key and writes its own
  // ending.
  out += ",\"changes\":0}";
  return out;
}

std::string checkpoint_path(const std::string& folder, std::string_view name, std::string_view ext) {
  std::string file(name);
  file += ext;
  return kvcore::path_join(folder, file);
}

CheckpointWrite checkpoint_write(const std::string& folder, std::string_view name, std::string_view text,
                                 std::int64_t when, const CollectionView& view) {
  if (folder.empty() || !kvos::make_dirs(folder)) return CheckpointWrite::no_folder;
  if (text.size() > kCheckpointMaxBytes) return CheckpointWrite::too_large;
  // A checkpoint without its hash is one the restore refuses as damaged: no backup at all.
  const std::string sha = checkpoint_sha256(text);
  if (sha.size() != 64) return CheckpointWrite::write_failed;
  const std::string json_path = checkpoint_path(folder, name, ".json");
  std::string back;
  // Reads the file back and compares it, so that a bad write is noticed now and not at a restore.
  if (!kvcore::write_file_atomic_flush(json_path, text) ||
      !kvcore::read_small_file(json_path, text.size() + 1, &back) || back != text)
    return CheckpointWrite::write_failed;
  const std::string info =
      checkpoint_info_text(name, when, view.collection, view.scenes.size(), view.sources.size(), sha);
  // Written last, so an .info from here stands for a .json that was already read back correctly.
  // Pruning finds checkpoints by their .info.
  if (!kvcore::write_file_atomic_flush(checkpoint_path(folder, name, ".info"), info))
    return CheckpointWrite::write_failed;
  return CheckpointWrite::ok;
}

const char* checkpoint_write_log(CheckpointWrite result) {
  switch (result) {
    case CheckpointWrite::ok: return "";
    case CheckpointWrite::no_folder: return "edit ck no folder";
    case CheckpointWrite::too_large: return "edit ck too large";
    default: return "edit ck write failed";
  }
}

void checkpoint_prune(const std::string& folder, std::int64_t now) {
  if (folder.empty()) return;
  std::vector<std::string> names;
  for (const kvcore::FileEntry& e : kvcore::list_files(folder, "*.info")) {
    // Leaves out names with nothing before ".info", which also keeps the subtraction below from
    // going under zero.
    if (e.name.size() > 260 || e.name.size() <= 5) continue;
    std::string n = e.name.substr(0, e.name.size() - 5);
    if (checkpoint_name_valid(n)) names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  const std::size_t count = names.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t t = checkpoint_name_time(names[i]);
    const bool recent = t >= 0 && now - t < kCheckpointKeepSeconds;
    // count - i is the rank from the newest: of 10 names the first has rank 10, the last rank 1.
    // Either a low enough rank or a recent time keeps a pair; a time in the future counts as
    // recent, an unreadable one does not.
    if (count - i <= kCheckpointKeepNewest || recent) continue;
    // The .json goes first, so that after an interruption the .info is still listed and the next
    // run can finish the pair. The added ending takes both out of the "*.info" listing.
    for (const char* ext : {".json", ".info"}) {
      const std::string from = checkpoint_path(folder, names[i], ext);
      kvos::move_no_replace(from, from + ".superseded", false);  // an existing set-aside file stays
    }
  }
}

void checkpoint_set_changes(const std::string& folder, std::string_view name, std::uint64_t count) {
  if (!checkpoint_name_valid(name) || folder.empty()) return;
  const std::string path = checkpoint_path(folder, name, ".info");
  std::string text;
  if (!kvcore::read_small_file(path, kCheckpointInfoMax, &text) || text.size() < 10) return;
  constexpr std::string_view kKey = "\"changes\":";
  // Searches from the end, so the same text earlier in the file is not taken for the field. With a
  // count of 7, the ending "changes":0} becomes "changes":7}; the number is replaced, not added
  // to.
  const std::size_t at = text.rfind(kKey);
  if (at == std::string::npos) return;
  text.resize(at);
  text += kKey;
  text += std::to_string(count);
  text.push_back('}');
  kvcore::write_file_atomic_flush(path, text);
}

}  // namespace kvedit
