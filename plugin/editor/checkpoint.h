#pragma once
// The checkpoint store's portable half: the checkpoint name, the saved and live shapes of a
// collection and their comparison, the two files of a checkpoint (written and read back), the
// pruning of old checkpoints and the change count written after a session. The OBS host builds
// the collection text; everything here runs without libobs.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/editor/collection_view.h"

namespace kvedit {

inline constexpr std::size_t kCheckpointNameLength = 24;
// Restore refuses a larger checkpoint file, so a save never writes one.
inline constexpr std::uint64_t kCheckpointMaxBytes = 67'108'864;
inline constexpr std::uint64_t kCheckpointInfoMax = 4096;
inline constexpr std::int64_t kCheckpointKeepSeconds = 604'800;
inline constexpr std::size_t kCheckpointKeepNewest = 5;
inline constexpr char kCheckpointFolderName[] = "edit-checkpoints";
inline constexpr char kLastSavedInfix[] = ".kv-edit-last-saved-";

// YYYYMMDD-hhmmss-rrrrrrrr from Unix seconds (UTC) and 4 random bytes; empty for a time that has
// no such form.
std::string checkpoint_name_make(std::int64_t unix_s, const unsigned char random4[4]);
bool checkpoint_name_valid(std::string_view name);
// The Unix seconds of the name's time, or -1.
std::int64_t checkpoint_name_time(std::string_view name);

struct CollectionShape {
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> scenes;  // uuid -> (item id, source uuid)
  std::set<std::string> sources;
};
CollectionShape live_shape(const CollectionView& view);
// Whether every live scene is saved with the same items in the same order and every live source
// is saved; `mismatch` gets the text naming the counts and the first differences.
bool shape_covers(const CollectionShape& saved, const CollectionShape& live, std::string& mismatch);

std::string checkpoint_sha256(std::string_view bytes);
std::string checkpoint_info_text(std::string_view name, std::int64_t when, std::string_view collection,
                                 std::size_t scenes, std::size_t sources, std::string_view sha256);

std::string checkpoint_path(const std::string& folder, std::string_view name, std::string_view ext);

// What a save's write step ended with, as the log words say.
enum class CheckpointWrite { ok, no_folder, too_large, write_failed };
// Creates the folder, writes <name>.json (read back and compared) and then <name>.info with
// "changes":0. A text the restore would refuse (empty hash, over the size limit) is not written.
CheckpointWrite checkpoint_write(const std::string& folder, std::string_view name, std::string_view json_text,
                                 std::int64_t when, const CollectionView& view);
const char* checkpoint_write_log(CheckpointWrite result);

// Sets aside every checkpoint that is neither among the five newest nor younger than seven days.
void checkpoint_prune(const std::string& folder, std::int64_t now);
// Writes the count into the "changes" member of the checkpoint's info file; silently nothing when
// the name, the folder or the file does not allow it.
void checkpoint_set_changes(const std::string& folder, std::string_view name, std::uint64_t count);

}  // namespace kvedit
