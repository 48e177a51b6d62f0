/*
 * Answers a status poll with one line of JSON. The OBS live-state block is first copied out of
 * shared memory, then judged for identity, version and age, and only a block that passes may say
 * whether OBS is live. The receiver's own figures are read under the state lock and printed as a
 * fixed set of members, after which the optional ones are appended in a fixed order. Without a
 * usable block the reply is still complete, with "unknown" and a reason in place of the OBS
 * figures.
 */
#include "receiver/link/status_reply.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/named_objects.h"
#include "receiver/link/destinations.h"
#include "receiver/core/json.h"
#include "receiver/link/paired_pcs.h"

namespace kvlink {

namespace {

enum class BlockRead { ok, missing, busy };

// The writer's counter is odd during a write, so a copy counts only when the counter was even
// before it and unchanged after it. With 6 before and 8 after, the copy may mix two states and is
// taken again.
BlockRead copy_block(const kvos::SharedMapping& m, kvbridge::ObsStateBlock* out) {
  // A mapping smaller than the struct counts as missing, since the copy would read past its end.
  if (!m || m.size() < sizeof(kvbridge::ObsStateBlock)) return BlockRead::missing;
  const auto* src = static_cast<const kvbridge::ObsStateBlock*>(m.data());
  const auto* seq = reinterpret_cast<const std::atomic<std::uint32_t>*>(&src->live_seq);
  // OBS writes the block several times a second: a reader that meets a write waits it out rather
  // than reporting OBS busy to the gaming PC.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint32_t a = seq->load(std::memory_order_acquire);
    if (a & 1) continue;
    std::memcpy(static_cast<void*>(out), static_cast<const void*>(src), sizeof *out);
    // Keeps the reads of the copy ahead of the second counter load; without it a torn copy could
    // pass the comparison.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq->load(std::memory_order_relaxed) == a) return BlockRead::ok;
  }
  return BlockRead::busy;
}

// Control characters, quotes and backslashes become blanks; at most `limit` bytes of a
// NUL-terminated field.
std::string field_text(const char* text, std::size_t size, std::size_t limit) {
  // strnlen stops at the field's end even when no NUL is there.
  std::string out(text, strnlen(text, size));
  if (out.size() > limit) out.resize(limit);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') c = ' ';
  return out;
}

bool ieq(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void append(std::string& out, const char* format, double value) {
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, format, value);
  // A figure that doesn't fit is left out whole, so half a member never gets into the JSON.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string& status_obs_block_name() {
  static std::string name = kvbridge::kObsStateBlockName;
  return name;
}

std::optional<kvbridge::ObsStateBlock> read_obs_state_block() {
  kvos::SharedMapping m = kvos::SharedMapping::open(status_obs_block_name(), false, true);
  kvbridge::ObsStateBlock b;
  if (copy_block(m, &b) != BlockRead::ok) return std::nullopt;
  return b;
}

std::string status_reply(const StatusInputs& in) {
  kvos::SharedMapping m = kvos::SharedMapping::open(status_obs_block_name(), false, true);
  kvbridge::ObsStateBlock b;
  const BlockRead r = copy_block(m, &b);
  // Missing and busy both pass no block; the flag alone lets the reply name the right reason.
  return status_reply_from(in, r == BlockRead::ok ? std::optional<kvbridge::ObsStateBlock>(b) : std::nullopt,
                           r == BlockRead::busy);
}

namespace {

// What the OBS state block says of the stream, when it is fresh.
struct ObsLive {
  const char* live = "unknown";
  double live_s = 0;
  std::string service, dest_err, live_why;
  int recording = 0, extras = 0, extras_live = 0, card_audio = 0;
  bool readable = false;
};

// Starts from "unknown" and changes that only for a block with the right magic, a new enough
// version and a recent publish time. A stale block gets its own reason but none of its figures are
// used.
ObsLive read_obs_live(const std::optional<kvbridge::ObsStateBlock>& block, bool busy, std::uint64_t now_ns) {
  ObsLive o;
  o.live_why = busy ? "OBS state busy" : "OBS isn't open, or Korvanel isn't loaded in it";
  if (block && block->magic == kvbridge::kObsStateMagic && block->version >= kvbridge::kObsStateMinVersion) {
    const kvbridge::ObsStateBlock& b = *block;
    // Written as sums because the times are unsigned: a block published slightly after now_ns
    // would make now_ns - publish_ns wrap to a huge age.
    const bool fresh = b.publish_ns + kvbridge::kObsStateFreshNs >= now_ns && b.publish_ns <= now_ns + kvbridge::kObsStateMaxAheadNs;
    if (!fresh) {
      o.live_why = "OBS stopped answering";
    } else {
      o.readable = true;
      o.live_why.clear();
      o.live = b.streaming ? "yes" : "no";
      // A start time that is unset or ahead of now_ns leaves live_s at 0 instead of wrapping.
      if (b.streaming && b.streaming_since_ns > 0 && b.streaming_since_ns <= now_ns)
        o.live_s = static_cast<double>(now_ns - b.streaming_since_ns) / 1e9;
      o.service = kvobsimport::json_escape_drop_controls(field_text(b.service_name, sizeof b.service_name, 31));
      o.recording = b.recording ? 1 : 0;
      if (b.version >= 2) {
        // A count outside 0 to 16 is taken as 0, and the active count can't exceed it: 3 outputs
        // with 7 active gives 3 and 3.
        o.extras = (b.further_outputs >= 0 && b.further_outputs < 17) ? b.further_outputs : 0;
        o.extras_live = std::clamp(b.further_outputs_active, 0, o.extras);
      }
      o.dest_err = kvobsimport::json_escape_drop_controls(field_text(b.platform_status, sizeof b.platform_status, 159));
      o.card_audio = b.version >= 9 ? 1 : 0;
    }
  }
  return o;
}

// The chat, music and microphone levels of a feed being received.
void append_app_levels(std::string& out, const kvrx::State& st) {
  // -999 stands for no such track. A silent track at -120 is still above the -500 test below and
  // is reported.
  float chat = -999, music = -999;
  const std::size_t tracks = std::min<std::size_t>(kvrx::k_app_tracks, st.app_track_names.size());
  for (std::size_t i = 0; i < tracks; ++i) {
    if (!st.app_track_present[i]) continue;
    if (ieq(st.app_track_names[i], "Chat")) chat = std::max(chat, st.app_track_db[i]);
    else if (ieq(st.app_track_names[i], "Music")) music = std::max(music, st.app_track_db[i]);
  }
  if (chat > -500) append(out, ",\"rx_chat_db\":%.1f", chat);
  if (music > -500) append(out, ",\"rx_music_db\":%.1f", music);
  if (st.mic_present && st.mic_db >= -120.0f && st.mic_db <= 20.0f) append(out, ",\"rx_mic_db\":%.1f", st.mic_db);
}

// Self-stimulus offset: each beep against its nearest flash.
void append_test_offset(std::string& out, const kvrx::State& st) {
  // Keeps the signed gap from each beep to its nearest flash, positive when the beep comes later,
  // and drops gaps of half a second or more. With no flashes the gap stays at 1e9 and is dropped
  // too.
  std::vector<double> diffs;
  for (double bt : st.beep_times) {
    double best = 1e9;
    for (double f : st.flash_times)
      if (std::fabs(bt - f) < std::fabs(best)) best = bt - f;
    if (std::fabs(best) < 0.5) diffs.push_back(best);
  }
  if (diffs.size() >= 3) {
    std::sort(diffs.begin(), diffs.end());
    // The median keeps one bad pair from shifting the result: gaps of 0.04, 0.05 and 0.07 s give
    // 50 ms. An even count takes the upper of the two middle values.
    const double ms = diffs[diffs.size() / 2] * 1000.0;
    if (ms >= -5000 && ms <= 5000) {
      append(out, ",\"test_offset_ms\":%.0f", ms);
      append(out, ",\"test_pairs\":%.0f", static_cast<double>(diffs.size()));
    }
  }
}

// The OBS PC's free disk space, when OBS checked it lately.
void append_disk_space(std::string& out, const kvbridge::ObsStateBlock& b, std::uint64_t now_ns) {
  // Signed, so a check time slightly ahead of now_ns gives a small negative age; up to 1 s ahead
  // and 150 s old is accepted.
  const std::int64_t age = static_cast<std::int64_t>(now_ns) - b.disk_check_ns;
  if (b.disk_check_ns > 0 && age <= 150'000'000'000LL && age >= -1'000'000'000LL) {
    std::int64_t tenths = -1;
    // The recording drive goes before the system drive. Values are tenths of a GB, so 299 is 29.9
    // and sets low_disk; with neither drive, tenths stays at -1 and nothing is written.
    if (b.recording_drive) tenths = b.recording_free_tenths;
    else if (b.system_drive) tenths = b.system_free_tenths;
    const double gb = static_cast<double>(tenths) / 10.0;
    if (tenths >= 0 && gb <= 10000000) {
      append(out, ",\"disk_free_gb\":%.1f", gb);
      out += gb < 30 ? ",\"low_disk\":1" : ",\"low_disk\":0";
    }
  }
}

}  // namespace

// Takes the state mutex itself, so the caller must not hold it. The PC name is fetched before the
// lock, and the clock is read once so that all ages in the reply share the same now.
std::string status_reply_from(const StatusInputs& in, const std::optional<kvbridge::ObsStateBlock>& block,
                              bool busy) {
  kvrx::State& st = *in.state;
  const kvos::Clock& clock = *in.clock;
  const std::string name = kvobsimport::json_escape_drop_controls(pc_name());
  std::lock_guard<std::mutex> l(st.mutex);
  const std::uint64_t now_ns = clock.mono_ns();
  const double now = static_cast<double>(now_ns) / 1e9;

  // Live state.
  const ObsLive o = read_obs_live(block, busy, now_ns);
  const char* feed = st.feed_state == 1 ? "receiving" : (st.feed_state == 2 ? "lost" : "waiting");
  const double since = st.feed_state_since > 0 ? now - st.feed_state_since : 0;
  const bool test = st.test_until > now;
  char buf[1400];
  const int n = std::snprintf(
      buf, sizeof buf,
      "{\"t\":\"status\",\"feed\":\"%s\",\"since_s\":%.0f,\"fps\":%.0f,\"kbps\":%.0f,\"game_db\":%.1f,\"w\":%d,\"h\":%d,"
      "\"test\":%d,\"live\":\"%s\",\"live_s\":%.0f,\"service\":\"%s\",\"recording\":%d,\"live_why\":\"%s\","
      "\"name\":\"%s\",\"extras\":%d,\"extras_live\":%d,\"dest_err\":\"%s\"}",
      feed, since, st.fps, st.kbps, static_cast<double>(st.game_db), st.width, st.height, test ? 1 : 0, o.live,
      o.live_s, o.service.c_str(), o.recording, o.live_why.c_str(), name.c_str(), o.extras, o.extras_live,
      o.dest_err.c_str());
  // snprintf returns the length it wanted, not what it wrote, so the length is held to the 1399
  // characters the buffer can contain.
  std::string out(buf, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1) : 0);
  // If the last character isn't the closing brace, the reply falls back to the feed state alone.
  if (out.empty() || out.back() != '}') return "{\"t\":\"status\",\"feed\":\"" + std::string(feed) + "\"}";
  // The brace comes off so that further members can follow, and goes back on at the end.
  out.pop_back();
  out += ",\"card_audio\":";
  out += o.card_audio ? '1' : '0';
  out += ",\"card_layout\":1";
  const bool receiving = st.feed_state == 1;
  if (st.sound_only && receiving) out += ",\"audio_only\":1";
  if (receiving) append_app_levels(out, st);
  append_test_offset(out, st);
  if (st.test_frames > 0 && st.test_db > -119.0f) append(out, ",\"test_db\":%.0f", st.test_db);
  // Goes in unchanged, so the stored text must bring its own leading comma and be valid JSON
  // members.
  if (!st.drop_check.empty()) out += st.drop_check;
  // Compared before subtracting, as the difference is unsigned, then rounded up: 1.2 s left reads
  // as 2, and the last moment reads as 1, not 0.
  if (st.restart_mute_until_ns > 0 && static_cast<std::uint64_t>(st.restart_mute_until_ns) > now_ns)
    append(out, ",\"restart_mute_s\":%.0f",
           static_cast<double>((static_cast<std::uint64_t>(st.restart_mute_until_ns) - now_ns + 999999999ull) /
                               1000000000ull));
  // readable is set only when a block was given, which is what makes dereferencing it valid here.
  if (o.readable) append_disk_space(out, *block, now_ns);
  out += ",\"plats\":" + platforms_json(block ? &*block : nullptr, o.readable);
  out += '}';
  return out;
}

}  // namespace kvlink
