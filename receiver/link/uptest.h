#pragma once
// The path check's measurement: the signed UDP test records "KVU1" the gaming PC sends to the
// media port, the receiver's answers and "KVR1" reports, and one check's state.
//
// All times are microseconds of the monotonic clock, given by the caller so tests move them.
// Every `UptestState` operation expects the state's mutex held.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "receiver/core/crypto.h"

namespace kvlink {

inline constexpr std::size_t k_small_record = 64;
inline constexpr std::size_t k_large_record = 1144;
inline constexpr std::size_t k_report_record = 128;
inline constexpr std::uint32_t k_max_sequence = 131071;
inline constexpr std::uint32_t k_uptest_budget = 8000000;
inline constexpr std::int64_t k_probe_window_us = 6000000;
inline constexpr std::int64_t k_probe_deadline_us = 36000000;
inline constexpr std::int64_t k_upload_us = 14000000;
inline constexpr std::int64_t k_slot_settle_us = 150000;
inline constexpr int k_slots = 6;
inline constexpr std::uint32_t k_max_answers = 16;
inline constexpr std::uint32_t k_small_answers_per_channel = 3;
inline constexpr std::uint32_t k_large_answers_per_channel = 5;
inline constexpr std::uint32_t k_max_reports = 60;

enum RecordType : std::uint8_t {
  small_probe = 1,
  large_probe = 2,
  upload_data = 3,
  token_echo = 4,
  slot_mark = 5,
  small_answer = 129,
  large_answer = 130,
};

enum StopReason : std::uint8_t { stop_none = 0, stop_budget = 1, stop_deadline = 2, stop_link = 3, stop_skip = 4 };

// 64, 1144 or 0 for a type that has no record.
std::size_t test_record_size(std::uint8_t type);

struct TestRecord {
  std::uint8_t run_id[8] = {};
  std::uint32_t sequence = 0;
  std::uint64_t send_time = 0;
  std::uint8_t type = 0, slot = 0, channel = 0;
  std::uint8_t token[8] = {};
};

// Fills out (at least 1144 bytes) with the record and its tag; its length, or 0 when the type has
// no size, the slot or the channel is out of rule, or the key cannot tag.
std::size_t make_test_record(kvcore::HmacKey& key, const TestRecord& r, std::uint8_t* out);
// The last 8 bytes are the tag of the rest (compared in full); false with an unset key.
bool check_record_tag(kvcore::HmacKey& key, const std::uint8_t* data, std::size_t n);
// The datagram is a well-formed, tagged KVU1 record of this run; its fields go to out.
bool check_test_record(kvcore::HmacKey& key, const std::uint8_t run_id[8], const std::uint8_t* data, std::size_t n,
                       TestRecord* out = nullptr);

struct SlotStats {
  std::uint32_t count = 0, span = 0, extra = 0;
};

struct TestReport {
  std::uint8_t run_id[8] = {};
  std::uint32_t highest = 0, accepted = 0, bytes = 0;
  std::uint64_t highest_send_time = 0;
  std::uint32_t since_last = 0;
  bool finished = false;
  std::uint8_t stop = 0, settled = 0;
  SlotStats slots[k_slots];
  std::uint32_t number = 0;
};

bool make_test_report(kvcore::HmacKey& key, const TestReport& r, std::uint8_t out[k_report_record]);

struct ProbeCounts {
  std::uint32_t small = 0, echoes = 0, large = 0, large_confirmed = 0, answers = 0;
};

// What the quality level is judged on.
struct PathSnapshot {
  ProbeCounts total;
  ProbeCounts channel[2];
  bool result_received = false;
  bool verdict_ok = false;
};

// 0 no probe, 1 small probes only, 2 confirmed but no large probes, 3 large probes but the gaming
// PC said no, 4 verified, 5 large probes but no verdict came.
int path_quality(const PathSnapshot& s);

struct ByteTotals {
  std::uint64_t raw_in = 0, accepted_in = 0, out = 0;
};

class UptestState {
 public:
  enum Phase : std::int32_t { probing = 0, uploading = 1, finished = 2 };
  enum Intake : int { ignored = 0, accepted = 1, answer = 2 };

  UptestState();

  // A run's start: its id (the first 8 of the 16 bytes count), record key and the two channel
  // tokens; tokens null (their draw failed) leave the key unset, so nothing passes or is made.
  void begin(const std::uint8_t run_id16[16], const std::uint8_t record_key[32], const std::uint8_t* token1,
             const std::uint8_t* token2, std::int64_t now);

  bool tick(std::int64_t now);
  void finish(std::uint8_t reason);
  // 0 ignored, 1 accepted, 2 accepted with an answer in `reply` (its length in reply_len).
  int intake(const std::uint8_t* data, std::size_t n, std::int64_t now, std::uint8_t* reply = nullptr,
             std::size_t* reply_len = nullptr);
  // A KVR1 report into out; false when none is due (upload not started, 60 sent, or no key).
  bool report(std::int64_t now, std::uint8_t out[k_report_record]);
  ByteTotals byte_totals() const { return {raw_bytes, accepted_total, sent_total}; }
  PathSnapshot snapshot() const;
  // The gaming PC's verdict; only the first path.result counts.
  void set_result(bool ok);
  // The upload test may start: probing, not finished, verdict ok and a channel that carried an
  // echo and 3 confirmed large probes.
  bool ready_for_upload(std::int64_t now);
  void start_upload(std::int64_t now);
  bool slot_settled(int slot) const { return (settled >> slot) & 1; }

  std::mutex mutex;

  kvcore::HmacKey hmac;
  std::uint8_t run_id[8] = {};
  std::uint8_t token[2][8] = {};
  bool confirmed[2] = {};

  std::int32_t phase = probing;
  std::uint8_t stop = stop_none;
  bool upload_started = false;

  std::uint32_t budget = k_uptest_budget;
  std::int64_t start = 0, probe_window_end = 0, probe_deadline = 0, upload_deadline = 0;

  std::array<std::uint64_t, (k_max_sequence + 1) / 64> seen = {};
  std::uint32_t highest = 0;
  std::uint32_t accepted_count = 0;
  std::uint32_t accepted_bytes = 0;
  std::uint64_t highest_send_time = 0;
  std::int64_t last_arrival = -1;
  std::int64_t smallest_delay = INT64_MAX;

  std::int64_t mark[k_slots], first[k_slots], last[k_slots];
  std::uint8_t settled = 0;
  SlotStats slots[k_slots];

  ProbeCounts total;
  ProbeCounts channel[2];
  std::uint32_t small_answers[2] = {}, large_answers[2] = {};

  bool result_received = false;
  bool verdict_ok = false;

  std::uint32_t report_number = 0, reports_sent = 0, answers_sent = 0, bytes_sent = 0;

  std::uint64_t raw_bytes = 0, accepted_total = 0, sent_total = 0;
  std::uint64_t raw_count = 0, accepted_datagrams = 0, late = 0;
};

// The upload-test history of the receiver process: tick ms of the tests started in the last hour.
struct UptestHistory {
  std::mutex mutex;
  std::deque<std::uint64_t> started;
};

// uptest.go: empty when the upload test starts, else "uptest-busy", "uptest-incomplete" or
// "uptest-limit". `go_count` counts this check's uptest.go messages.
std::string uptest_start(UptestState& state, std::uint32_t& go_count, UptestHistory& history, std::uint64_t now_ms,
                         std::int64_t now_us);

}  // namespace kvlink
