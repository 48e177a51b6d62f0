#pragma once
// The sound levels the gaming PC sees while it edits: the request it sends, the levels held
// between samplings, the list of sources with its identity and the answer of at most 1,024 bytes
// that pages through it. The sampling itself is the host's (OBS's volume meters).
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvedit {

inline constexpr int kMeterNone = -101;     // nothing reported
inline constexpr int kMeterSilent = -100;
inline constexpr std::int64_t kMeterAgeMax = 801;
inline constexpr std::size_t kMeterSlots = 16;
inline constexpr std::size_t kMeterRowsMax = 64;
inline constexpr std::size_t kMetersAnswerMax = 1024;
inline constexpr std::size_t kMeterNameMax = 48;
inline constexpr std::uint64_t kMetersGrantNs = 2'000'000'000ull;
inline constexpr std::uint64_t kMetersResampleNs = 200'000'000ull;

struct MetersRequest {
  std::string meta;  // "" or 16 lower-case hex digits
  std::uint64_t from = 0;
};

// One JSON object of "t" "edit.meters", "v" 1 and optionally both "meta" and "from" (0..64).
bool edit_meters_request_parse(std::string_view body, MetersRequest& out);

// A level in dB as whole dB: 0 at or above full scale, -100 at or below silence (NaN included).
int meter_db(double x);

// The level a volume meter's callback reports: the highest of its 8 channel peaks (dB).
int meter_peak_level(const float peak[8]);
// The level of one packet of the float planar mix: its highest absolute sample over `channels`
// planes (missing planes skipped), -100 for a packet without frames' worth of sound.
int mix_packet_level(const std::uint8_t* const* planes, int channels, std::uint32_t frames);

// The highest level since the last sampling (raised by OBS's audio thread) and the level taken
// at a sampling, which is reported for 800 ms.
struct HeldLevel {
  std::atomic<std::int32_t> peak_now{kMeterNone};
  std::int32_t held_peak = kMeterNone;
  std::uint64_t held_at = 0;

  // Audio thread: raises the peak, never lowers it.
  void raise(int level);
  // A sampling: the peak since the last one becomes the held level when there was one.
  void take(std::uint64_t now_ns);
  // A muted or silent source reports silence now, whatever the meter said.
  void take_silent(std::uint64_t now_ns);
  std::int64_t age_ms(std::uint64_t now_ns) const;
  std::int32_t reported(std::uint64_t now_ns) const;
  void reset();
};

struct MeterEntry {
  std::int32_t peak = kMeterNone, fader = kMeterSilent;
  std::uint32_t flags = 0;
  std::int64_t age = kMeterAgeMax;
};

struct MixEntry {
  std::uint32_t track = 1, track_from = 0;
  std::int32_t peak = kMeterNone;
  std::int64_t age = kMeterAgeMax;
};

// What the answers report, as of the last sampling.
struct MeterSnapshot {
  std::string meta;
  std::uint64_t meta_counter = 0;  // never reset
  std::vector<std::string> rows;
  std::vector<std::int32_t> fd;
  std::uint64_t mm = 0, gg = 0;
  std::array<std::int32_t, 3> tk{-1, -1, -1};  // game, mic, music
  std::array<MeterEntry, kMeterSlots> s{};
  MixEntry mix;
  bool cap = false, u = false;
  std::uint64_t sampled_at = 0;

  void reset();  // all but meta_counter
};

// A fresh sampling's findings (its rows, levels and flags) become the snapshot: the list keeps its
// identity when its rows are the same byte for byte, else it gets a new one.
void meters_commit(MeterSnapshot& kept, MeterSnapshot fresh, std::uint64_t now_ns);

// One row: [uuid,name,slot,on_air,mixers,monitoring].
std::string meter_row(std::string_view uuid, std::string_view name, int slot, bool on_air, std::uint32_t mixers,
                      int monitoring);
// A source name as listed: 48 bytes at most, no control bytes, whole characters; "OBS input"
// when nothing is left.
std::string meter_name(std::string_view name);

std::string edit_meters_answer(const MeterSnapshot& snap, const MetersRequest& request, std::int64_t elapsed_ms);

}  // namespace kvedit
