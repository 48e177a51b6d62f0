#pragma once
// The receiver's own view of the feed during a stream check: do pictures arrive, how many arrived,
// were missed or came late since the check started, and which sound tracks carry signal.
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/link/rx_state.h"

namespace kvchecks {

// What a stream check's start left for its samples. Guarded by the receiver state lock.
struct StreamCheckBaseline {
  bool stored = false;
  std::uint32_t session_id = 0;  // of the request channel that carried the start
  std::uint32_t id = 0, context = 0, feed = 0;
  std::uint64_t pairing_generation = 0;
  std::int64_t cast = 0;
  std::uint64_t start_ns = 0;
  // The feed counters at the start and at the last sample.
  std::int64_t start_newest_ns = 0, start_pictures = 0, start_missing = 0, start_late = 0;
  std::uint64_t last_ns = 0;
  std::int64_t last_newest_ns = 0, last_pictures = 0, last_missing = 0, last_late = 0;
  bool reset = false;  // the counters ran backwards or the cast changed since the start
};

// The feed figures the report reads, as the media loop keeps them.
struct FeedFigures {
  std::int64_t newest_ns = 0;  // monotonic time of the newest picture, 0 before the first
  std::int64_t pictures = 0, missing = 0, late = 0;
  bool sound_only = false;
  std::int64_t cast = 0;
  std::int64_t keep_off_end_ns = 0;
  std::int64_t level_update_ns = 0;  // one time for every track's level
};
FeedFigures feed_figures(const kvrx::State& st);

// Takes the feed counters into the baseline as start and as last sample.
void baseline_start(StreamCheckBaseline& b, const FeedFigures& f, std::uint64_t now_ns);

// One sound entry of the report.
void sound_state_json(std::string& out, std::string_view kind, std::string_view name, int slot, bool present,
                      bool level_known, double level_db, const FeedFigures& f, std::uint64_t now_ns);

// The report (one JSON object); moves the baseline's last sample. Call under the state lock.
std::string stream_inventory_json(const kvrx::State& st, StreamCheckBaseline& b, std::uint64_t now_ns);
// The same over given figures and tracks (the state's are read by the overload above).
std::string stream_inventory_json(const FeedFigures& f, const kvrx::State& tracks, StreamCheckBaseline& b,
                                  std::uint64_t now_ns);

}  // namespace kvchecks
