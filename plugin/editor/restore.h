#pragma once
// Restoring a checkpoint: the request's guard (edit.restore from the receiver's own panel) and the
// portable rules of the restore itself: the new collection's name, the info file's checks and the
// case-folded comparison of collection names. The swap in OBS is the host's `restore_checkpoint`.
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/editor/editor.h"

namespace kvedit {

struct EditJson;

inline constexpr std::size_t kRestoreBaseMax = 160;
inline constexpr int kRestoreNamesMax = 50;

// A broken-down local time as the name shows it; all zero when the time could not be converted.
struct RestoreTime {
  int day = 0, month = 0, hour = 0, minute = 0;  // month 0..11
};
RestoreTime restore_local_time(std::int64_t unix_s);
// "<base> (before edit D Mon hh:mm)", from n = 2 on "..., n)"; the base loses control bytes and is
// cut to 160 bytes on a character boundary, an empty one is "Scenes".
std::string restore_collection_name(std::string_view base, const RestoreTime& time, int n);
// The name with every character lower-cased (code point by code point).
std::string fold_collection_name(std::string_view name);

// The info file's members that the restore needs, after its checks.
struct RestoreInfo {
  std::string sha256, collection;
  std::int64_t when = 0;
};
bool restore_info_parse(std::string_view text, std::string_view ck, RestoreInfo& out);

// The handler of edit.restore (local only).
std::string edit_restore(Editor& editor, const EditJson& request);

}  // namespace kvedit
