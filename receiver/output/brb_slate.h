#pragma once
// The Be Right Back slate: while the gaming PC's feed is lost and OBS is fed, a full-size picture
// (a preset colour, a drawn night sky or the Be Right Back picture, with a headline and a subline)
// goes into the feed block every half second in place of the frozen game picture. Its look comes
// from the gaming PC (brbslate.set) and is kept as "brb-slate.json" in the data folder.
//
// The settings file is never parsed as JSON: members are found by text search, so any file the
// gaming PC's older or newer builds write gives sane settings. The texts are drawn with FreeType
// (DejaVu Sans Bold and Book), anti-aliased.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/bridge/rx_block.h"
#include "receiver/link/control_session.h"
#include "receiver/output/brb_backgrounds.h"

namespace kvrx {
struct State;
}

namespace kvoutput {

struct BrbSlateSettings {
  std::int32_t preset = 0;  // 0..4: classic, black, slate, plum, forest
  std::u16string headline;  // at most 60 units; empty: "Be right back"
  std::u16string subline;   // at most 90 units; empty: "The stream continues in a moment"
  std::int32_t bg = 0;      // 0 preset colour, 1 night sky, 2 the Be Right Back picture
  std::int32_t fit = 0;     // 0 fit inside, 1 fill
  std::int32_t show_after = 0;  // seconds: 0, 3, 5 or 10
  bool operator==(const BrbSlateSettings&) const = default;
};

struct SlatePreset {
  const char* name;
  std::uint8_t r, g, b;
};
inline constexpr SlatePreset k_slate_presets[5] = {
    {"classic", 16, 20, 32}, {"black", 0, 0, 0}, {"slate", 38, 50, 72}, {"plum", 44, 24, 56}, {"forest", 16, 40, 32}};
// The preset, "classic" for an index outside the table.
const SlatePreset& slate_preset(std::int32_t index);

inline constexpr std::size_t k_slate_file_max = 4096;
inline constexpr std::size_t k_slate_picture_max = 2097152;

BrbSlateSettings brb_slate_settings_parse(std::string_view text);
std::string brb_slate_settings_json(const BrbSlateSettings& s);
std::u16string slate_text_field(std::string_view text, std::string_view name, std::size_t max_units);
bool slate_word_is(std::string_view text, std::string_view name, std::string_view word);
std::int32_t slate_show_after(std::string_view text);

// <data folder>/brb-slate.json
std::string brb_slate_path();

// The slate thread's view of the settings file: looked at most once a second, by its time and size.
struct BrbSlateWatch {
  std::string path;
  std::uint64_t next_check_ms = 0;
  std::uint64_t stamp_time = 0;
  std::uint64_t stamp_size = ~std::uint64_t{0};
  BrbSlateSettings current;
  BrbSlateSettings parsed;
  // True when `current` changed.
  bool refresh(std::uint64_t now_ms);
  bool apply();
};

// The slate thread's view of the Be Right Back picture file.
struct BrbPictureWatch {
  std::string path;
  std::uint64_t next_check_ms = 0;
  std::uint64_t stamp_time = 0;
  std::uint64_t stamp_size = ~std::uint64_t{0};
  BrbPicture picture;
  // True when the picture may have changed; `wanted`: the settings show the picture.
  bool refresh(std::uint64_t now_ms, bool wanted);
};

// Draws the slate into W x H x 4 bytes of BGRA (resized); false for a size below 1.
bool render_brb_slate(int width, int height, std::vector<std::uint8_t>& bgra, const BrbSlateSettings& settings,
                      const BrbPicture* picture);
// The slate as I420 (BT.709, limited range): Y, then U and V at half size; every byte 0 when the
// drawing fails; empty for a size below 1.
std::vector<std::uint8_t> brb_slate_i420(int width, int height, const BrbSlateSettings& settings,
                                         const BrbPicture* picture);
// BGRA to I420 with the slate's conversion.
void slate_bgra_to_i420(const std::uint8_t* bgra, int width, int height, std::uint8_t* out);
std::size_t slate_i420_size(int width, int height);

// One slate frame into the feed block, under the feed block's writer lock and only while the
// receiver state still says the feed is lost (and not sound only): slot (counter + 1) mod 3, its
// size, the time stamp (the later of now and the last game picture + 40 ms), fence, counter + 1.
bool brb_slate_publish(kvbridge::RxBlock* block, kvrx::State& st, const std::vector<std::uint8_t>& i420, int width,
                       int height, std::int64_t now_ns);

// The slate thread body: until the stop flag or the deadline (monotonic seconds, 0 none).
// `block` may be null (no feed block): the thread then only waits for the stop.
void brb_slate_thread(const double* deadline, kvbridge::RxBlock* block, bool standalone,
                      const std::atomic<bool>* stop = nullptr, kvrx::State* state = nullptr);

// brbslate.set from the control session: writes brb-slate.json for the active gaming PC only.
std::string brbslate_set_message(const std::string& message, const kvlink::MessageContext& context,
                                 kvrx::State& st, const std::string& path);

}  // namespace kvoutput
