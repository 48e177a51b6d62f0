#pragma once
// The in-OBS half of a setup import: the receiver staged a new scene collection (and maybe a
// profile) below OBS's configuration root with an undo journal; the apply checks that nothing
// changed since the preview, lets OBS register an empty collection of the new name while it stays
// on the user's collection, puts the prepared file in its place and moves the profile in. Every
// step is in the journal; a failure after OBS registered the collection is rolled back as far as
// it goes, and the journal says how far.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvplugin {

struct Module;
class Frontend;

inline constexpr std::uint64_t kJournalLimit = 1u << 20;       // 1 MiB
inline constexpr std::uint64_t kCollectionLimit = 16u << 20;   // 16 MiB

// 8 digits, "-", 6 digits, optionally "-" and 1 to 10 digits.
bool valid_preview_id(std::string_view id);

// Fails (the user's text) while OBS streams, records, runs the replay buffer or the virtual
// camera, or while any output is busy.
void refuse_if_outputs_active(Frontend& fe);
// Whether any of OBS's outputs is active or reconnecting (or cannot be looked at).
bool any_output_busy();

// The file OBS made for the new collection: the one ".json" of the scenes folder not in `before`
// whose "name" is exactly the name.
std::string find_blank_collection(const std::string& scenes, const std::string& name,
                                  const std::vector<std::string>& before);

// Applies the staged setup; returns when it is applied (or was before), else throws the user's text.
void obs_setup_apply(Module& m, const std::string& preview_id);
// The request "apply <id>": true with "Setup imported.", else false with the reason.
bool setup_apply_request(Module& m, std::string_view argument, std::string* reply);

}  // namespace kvplugin
