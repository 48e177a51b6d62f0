/*
 * Runs the receiving side of an upload test over fixed-size records that carry a keyed tag. After
 * begin, intake checks each datagram, counts it and may build an answer to a probe, which shows
 * whether either of two channels carries small and large records. Once set_result has stored a
 * good verdict, uptest_start moves the run from probing to uploading, and report then sums up what
 * arrived in each slot. There is no timer: tick applies the deadlines whenever one of these calls
 * comes in. UptestState takes no lock itself; uptest_start holds its mutex around the calls it
 * makes.
 */
#include "receiver/link/uptest.h"

#include <algorithm>
#include <cstring>

namespace kvlink {

namespace {

// Highest byte first whatever the machine's own order, so 0x01020304 is stored as 1, 2, 3, 4;
// get32 reads it back the same way.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Time differences can be negative or too long for the 32-bit report fields; they stop at 0 or the
// maximum instead of wrapping.
std::uint32_t clamp_u32(std::int64_t v) {
  if (v < 0) return 0;
  if (v > 0xffffffffLL) return 0xffffffffu;
  return static_cast<std::uint32_t>(v);
}

// Channel 1 or 2 on every type but the two the upload test sends without one.
bool channel_fits(std::uint8_t type, std::uint8_t channel) {
  if (type == upload_data || type == slot_mark) return channel == 0;
  return channel == 1 || channel == 2;
}

// One echoed token and three large records after it. path_quality and ready_for_upload share this
// rule, so the grade and the permission to upload agree.
bool channel_carries(const ProbeCounts& c) { return c.echoes >= 1 && c.large_confirmed >= 3; }

}  // namespace

// Gives 0 for an unknown type, which the builder and the checker both turn into a refusal.
std::size_t test_record_size(std::uint8_t type) {
  switch (type) {
    case small_probe:
    case token_echo:
    case slot_mark:
    case small_answer:
      return k_small_record;
    case large_probe:
    case upload_data:
    case large_answer:
      return k_large_record;
    default:
      return 0;
  }
}

// Layout: mark at 0, run id at 4, sequence at 12, send time at 16, type, slot and channel at 24 to
// 26, token at 27, zeros from 35, and a tag over everything before it in the last 8 bytes. The
// caller's buffer must hold the full size for the type. Returns 0 when a field is out of range or
// tagging fails.
std::size_t make_test_record(kvcore::HmacKey& key, const TestRecord& r, std::uint8_t* out) {
  const std::size_t n = test_record_size(r.type);
  if (n == 0 || r.slot >= k_slots || !channel_fits(r.type, r.channel)) return 0;
  std::memset(out, 0, n);
  std::memcpy(out, "KVU1", 4);
  std::memcpy(out + 4, r.run_id, 8);
  put32(out + 12, r.sequence);
  put64(out + 16, r.send_time);
  out[24] = r.type;
  out[25] = r.slot;
  out[26] = r.channel;
  std::memcpy(out + 27, r.token, 8);
  return key.tag8(out, n - 8, out + n - 8) ? n : 0;
}

bool check_record_tag(kvcore::HmacKey& key, const std::uint8_t* data, std::size_t n) {
  if (n < 8 || !key.is_open()) return false;
  std::uint8_t tag[8];
  if (!key.tag8(data, n - 8, tag)) return false;
  std::uint8_t diff = 0;
  // Gathers the differences of all eight bytes instead of stopping at the first, so the time taken
  // doesn't tell how many matched.
  for (int i = 0; i < 8; ++i) diff |= static_cast<std::uint8_t>(tag[i] ^ data[n - 8 + i]);
  return diff == 0;
}

bool check_test_record(kvcore::HmacKey& key, const std::uint8_t run_id[8], const std::uint8_t* data, std::size_t n,
                       TestRecord* out) {
  // Must come first: the fixed offsets read below exist only in a record of one of these sizes.
  if (n != k_small_record && n != k_large_record) return false;
  if (std::memcmp(data, "KVU1", 4) != 0 || std::memcmp(data + 4, run_id, 8) != 0) return false;
  const std::uint8_t type = data[24], slot = data[25], channel = data[26];
  // The type has to fit the length, so a small probe in a large record is refused.
  if (test_record_size(type) != n || slot >= k_slots || !channel_fits(type, channel)) return false;
  std::uint8_t padding = 0;
  // The unused bytes must be zero, as make_test_record leaves them.
  for (std::size_t i = 35; i < n - 8; ++i) padding |= data[i];
  if (padding != 0 || !check_record_tag(key, data, n)) return false;
  if (out) {
    std::memcpy(out->run_id, data + 4, 8);
    out->sequence = get32(data + 12);
    out->send_time = get64(data + 16);
    out->type = type;
    out->slot = slot;
    out->channel = channel;
    std::memcpy(out->token, data + 27, 8);
  }
  return true;
}

bool make_test_report(kvcore::HmacKey& key, const TestReport& r, std::uint8_t out[k_report_record]) {
  std::memset(out, 0, k_report_record);
  std::memcpy(out, "KVR1", 4);
  std::memcpy(out + 4, r.run_id, 8);
  put32(out + 12, r.highest);
  put32(out + 16, r.accepted);
  put32(out + 20, r.bytes);
  put64(out + 24, r.highest_send_time);
  put32(out + 32, r.since_last);
  out[36] = r.finished ? 1 : 0;
  out[37] = r.stop;
  out[38] = static_cast<std::uint8_t>(r.settled & 0x3f);
  // Each slot takes 12 bytes from offset 40, so six would end exactly where the report number
  // starts at 112. More slots need a new layout, and a wider mask than 0x3f above.
  for (int s = 0; s < k_slots; ++s) {
    put32(out + 40 + 12 * s, r.slots[s].count);
    put32(out + 44 + 12 * s, r.slots[s].span);
    put32(out + 48 + 12 * s, r.slots[s].extra);
  }
  put32(out + 112, r.number);
  return key.tag8(out, 120, out + 120);
}

// Grades by the better channel: 0 nothing arrived, 1 small probes only, 2 a token came back, 3
// three large records followed it. A good verdict with a carrying channel makes it 4, and a 3
// still waiting for its result is 5. One echo with two confirmed large records gives 2.
int path_quality(const PathSnapshot& s) {
  if (s.verdict_ok && (channel_carries(s.channel[0]) || channel_carries(s.channel[1]))) return 4;
  int best = 0;
  for (const ProbeCounts& c : s.channel) {
    const int v = c.echoes == 0 ? (c.small > 0 ? 1 : 0) : (c.large_confirmed < 3 ? 2 : 3);
    best = std::max(best, v);
  }
  if (best == 3 && !s.result_received) return 5;
  return best;
}

// -1 means not seen yet, since 0 could be a real time.
UptestState::UptestState() {
  std::fill(std::begin(mark), std::end(mark), -1);
  std::fill(std::begin(first), std::end(first), -1);
  std::fill(std::begin(last), std::end(last), -1);
}

// Only the first 8 bytes of the run id are used. The key is opened only when both tokens are
// given; while it is closed, check_record_tag refuses each record.
void UptestState::begin(const std::uint8_t run_id16[16], const std::uint8_t record_key[32],
                        const std::uint8_t* token1, const std::uint8_t* token2, std::int64_t now) {
  std::memcpy(run_id, run_id16, 8);
  budget = k_uptest_budget;
  start = now;
  probe_window_end = now + k_probe_window_us;
  probe_deadline = now + k_probe_deadline_us;
  if (token1 && token2) {
    std::memcpy(token[0], token1, 8);
    std::memcpy(token[1], token2, 8);
    hmac.open(record_key);
  }
}

// The first call decides the stop reason and later ones change nothing. Slots already marked
// settle at once instead of waiting out their delay.
void UptestState::finish(std::uint8_t reason) {
  if (phase == finished) return;
  phase = finished;
  if (stop == stop_none) stop = reason;
  for (int s = 0; s < k_slots; ++s)
    if (mark[s] >= 0) settled |= static_cast<std::uint8_t>(1u << s);
}

// Returns true once the run is over. A marked slot stays open for k_slot_settle_us so that records
// overtaken by the mark still count.
bool UptestState::tick(std::int64_t now) {
  if ((phase == probing && now >= probe_deadline) || (phase == uploading && now >= upload_deadline)) {
    finish(stop_deadline);
  }
  for (int s = 0; s < k_slots; ++s)
    if (mark[s] >= 0 && !slot_settled(s) && now >= mark[s] + k_slot_settle_us)
      settled |= static_cast<std::uint8_t>(1u << s);
  return phase == finished;
}

int UptestState::intake(const std::uint8_t* data, std::size_t n, std::int64_t now, std::uint8_t* reply,
                        std::size_t* reply_len) {
  // Counted before any check, so the raw figures include refused datagrams.
  raw_bytes += n;
  raw_count += 1;
  if (tick(now)) return ignored;
  TestRecord r;
  if (!check_test_record(hmac, run_id, data, n, &r)) return ignored;
  // The high bit marks answers, so one that comes back here isn't counted as a probe.
  if (r.type >= 128) return ignored;
  // The range check must come before the sequence is used as an index into seen.
  if (r.sequence < 1 || r.sequence > k_max_sequence) return ignored;
  // One bit for each sequence number: 130 is bit 2 of word 2. A repeat is ignored.
  std::uint64_t& word = seen[r.sequence / 64];
  const std::uint64_t bit = std::uint64_t{1} << (r.sequence % 64);
  if (word & bit) return ignored;
  const bool upload_type = r.type == upload_data || r.type == slot_mark;
  // Tested before the bit is set, so a record from the wrong phase doesn't use up its number.
  if (upload_type ? phase != uploading : (phase != probing || now >= probe_window_end)) return ignored;
  word |= bit;
  // Added in 64 bits so the sum can't wrap. The record that would pass the budget isn't counted
  // and ends the run.
  if (static_cast<std::uint64_t>(accepted_bytes) + n > budget) {
    finish(stop_budget);
    return ignored;
  }
  accepted_bytes += static_cast<std::uint32_t>(n);
  accepted_total += n;
  accepted_datagrams += 1;
  if (accepted_count == 0 || r.sequence > highest) {
    highest = r.sequence;
    highest_send_time = r.send_time;
  }
  accepted_count += 1;
  last_arrival = std::max(last_arrival, now);

  const int c = r.channel - 1;  // 0 or 1 for the probe types
  bool due = false;
  switch (r.type) {
    case slot_mark:
      // A mark also closes earlier slots whose own marks were lost, but never moves a time already
      // set: after slot 0, a mark for slot 2 sets 1 and 2.
      for (int s = 0; s <= r.slot; ++s)
        if (mark[s] < 0) mark[s] = now;
      return accepted;
    case upload_data: {
      // The bytes still count in the totals, but a settled slot's figures no longer change.
      if (slot_settled(r.slot)) {
        late += 1;
        return accepted;
      }
      // The two clocks needn't agree, so the delay alone means little. Taking off the smallest
      // seen so far cancels the offset: delays of 5000 and then 5300 give an extra of 300.
      const std::int64_t delay = now - static_cast<std::int64_t>(r.send_time);
      smallest_delay = std::min(smallest_delay, delay);
      SlotStats& st = slots[r.slot];
      st.count += 1;
      if (first[r.slot] < 0) first[r.slot] = now;
      last[r.slot] = std::max(last[r.slot], now);
      st.span = clamp_u32(last[r.slot] - first[r.slot]);
      st.extra = std::max(st.extra, clamp_u32(delay - smallest_delay));
      return accepted;
    }
    case token_echo:
      // A wrong token confirms nothing, though the record stays accepted.
      if (std::memcmp(r.token, token[c], 8) == 0) {
        confirmed[c] = true;
        total.echoes += 1;
        channel[c].echoes += 1;
      }
      return accepted;
    case small_probe:
      total.small += 1;
      channel[c].small += 1;
      due = answers_sent < k_max_answers && small_answers[c] < k_small_answers_per_channel;
      break;
    case large_probe:
      total.large += 1;
      channel[c].large += 1;
      if (confirmed[c]) {
        total.large_confirmed += 1;
        channel[c].large_confirmed += 1;
      }
      // Large answers go only to a channel that has echoed its token, and stay within limits for
      // the channel and the run.
      due = confirmed[c] && answers_sent < k_max_answers && large_answers[c] < k_large_answers_per_channel;
      break;
    default:
      return accepted;
  }
  if (!due || !reply) return accepted;
  TestRecord a = r;
  a.type = static_cast<std::uint8_t>(r.type | 128);
  std::memcpy(a.token, token[c], 8);
  // The counters below move only once an answer was really made, so a failure uses up no
  // allowance.
  const std::size_t made = make_test_record(hmac, a, reply);
  if (made == 0) return accepted;
  answers_sent += 1;
  total.answers += 1;
  channel[c].answers += 1;
  (r.type == small_probe ? small_answers : large_answers)[c] += 1;
  bytes_sent += static_cast<std::uint32_t>(made);
  sent_total += made;
  if (reply_len) *reply_len = made;
  return answer;
}

bool UptestState::report(std::int64_t now, std::uint8_t out[k_report_record]) {
  tick(now);
  // Reports start with the upload but go on after the run has finished, so the final state can
  // still be sent.
  if (!upload_started || reports_sent >= k_max_reports) return false;
  TestReport r;
  std::memcpy(r.run_id, run_id, 8);
  r.highest = highest;
  r.accepted = accepted_count;
  r.bytes = accepted_bytes;
  r.highest_send_time = highest_send_time;
  r.since_last = clamp_u32(now - last_arrival);
  r.finished = phase == finished;
  r.stop = stop;
  r.settled = settled;
  std::copy(std::begin(slots), std::end(slots), std::begin(r.slots));
  report_number += 1;
  r.number = report_number;
  if (!make_test_report(hmac, r, out)) return false;
  bytes_sent += k_report_record;
  sent_total += k_report_record;
  reports_sent += 1;
  return true;
}

PathSnapshot UptestState::snapshot() const {
  PathSnapshot s;
  s.total = total;
  s.channel[0] = channel[0];
  s.channel[1] = channel[1];
  s.result_received = result_received;
  s.verdict_ok = verdict_ok;
  return s;
}

void UptestState::set_result(bool ok) {
  // The first result stands; a later one can't turn the verdict round.
  if (result_received) return;
  result_received = true;
  verdict_ok = ok;
}

bool UptestState::ready_for_upload(std::int64_t now) {
  return !tick(now) && phase == probing && verdict_ok && (channel_carries(channel[0]) || channel_carries(channel[1]));
}

// Checks nothing itself: ready_for_upload must have returned true under the same lock.
void UptestState::start_upload(std::int64_t now) {
  phase = uploading;
  upload_started = true;
  upload_deadline = now + k_upload_us;
}

// Returns an empty string when the upload starts, otherwise the reason it didn't. Only the first
// call on a given go_count gets through.
std::string uptest_start(UptestState& state, std::uint32_t& go_count, UptestHistory& history, std::uint64_t now_ms,
                         std::int64_t now_us) {
  if (go_count++ != 0) return "uptest-busy";
  {
    std::lock_guard<std::mutex> l(state.mutex);
    if (!state.ready_for_upload(now_us)) return "uptest-incomplete";
  }
  {
    std::lock_guard<std::mutex> l(history.mutex);
    while (!history.started.empty() && now_ms - history.started.front() >= 3600000) history.started.pop_front();
    // At most three starts in a sliding hour: after starts at minutes 0, 10 and 20, the next is
    // refused until minute 60.
    if (history.started.size() >= 3) return "uptest-limit";
    history.started.push_back(now_ms);
  }
  std::lock_guard<std::mutex> l(state.mutex);
  // Asked again because the state lock was let go while the history was checked, and the run may
  // have ended meanwhile. The two locks are never held together, so they need no order.
  if (!state.ready_for_upload(now_us)) return "uptest-incomplete";
  state.start_upload(now_us);
  return {};
}

}  // namespace kvlink
