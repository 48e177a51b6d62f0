/*
 * Turns one check message from a gaming PC into one check.result text. A prepare is answered from
 * the OBS live state and the receiver state alone; a start, sample or cancel is parsed into a
 * CheckTicket and sent through CheckEnv::ask while the plug-in request lock is held. The state
 * lock is not held during that call, so the sender, and where it matters the feed and OBS, are
 * judged again after it. A successful stream start can leave a baseline for later samples, and a
 * successful Music start sets a timed hold that a cancel or a phase 4 sample ends.
 */
#include "receiver/checks/check_driver.h"

#include <algorithm>
#include <cstdio>

#include "receiver/core/hex_base64.h"
#include "receiver/core/json.h"

namespace kvchecks {

namespace {

constexpr std::uint64_t k_s = 1'000'000'000ull;

// Reads the 8 lower-case hex digits at `at`, most significant first, so "0000002a" gives 42.
// Upper-case digits are refused, and `out` is written only when all 8 digits are good.
bool hex_word(std::string_view text, std::size_t at, std::uint32_t& out) {
  if (text.size() < at + 8) return false;
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + 8; ++i) {
    const char c = text[i];
    std::uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
    else return false;
    v = v << 4 | d;
  }
  out = v;
  return true;
}

// A member that is a whole number up to 0xFFFFFFFF; -1 otherwise (missing included).
std::int64_t u32_member(const kvobsimport::Json& msg, std::string_view key) {
  std::uint64_t v = 0;
  if (!msg.member(key).as_int(v) || v > 0xFFFFFFFFull) return -1;
  return static_cast<std::int64_t>(v);
}

// The caller holds the state lock. A matching generation is not enough: the feed must also be in
// state 1 and belong to the present pairing, so a feed left from an earlier pairing does not
// count.
bool feed_current(const kvrx::State& st, std::uint32_t sending_generation) {
  return st.feed_state == 1 && static_cast<std::uint32_t>(st.feed_generation) == sending_generation &&
         st.feed_pc_generation == st.pairing_generation;
}

void insert_before_close(std::string& out, const std::string& member) {
  if (!out.empty() && out.back() == '}') out.insert(out.size() - 1, member);
}

// Releases the plug-in request lock on every way out.
struct LockHold {
  const CheckEnv& env;
  bool held = false;
  ~LockHold() {
    if (held && env.lock_release) env.lock_release();
  }
};

// Ends the hold by zeroing its deadline, but only for the check that set it: a cancel of check 9
// cannot end the hold of check 8. The active flag and the ID stay as they were.
void music_hold_release(kvcapture::TestSoundChecks* checks, std::uint32_t id) {
  if (!checks) return;
  std::lock_guard<std::mutex> l(checks->sync_check_lock);
  if (checks->sync_check_active && checks->music_check_id == id) checks->sync_check_deadline_ns = 0;
}

}  // namespace

// Codes 3 to 7 double as OBS live states: prepare and run cast the state they read straight to a
// code, so these numbers have to stay in step with what obs_read gives.
std::string check_texts(int code) {
  switch (code) {
    case 1: return "";
    case 2: return "The check expired. Start again.";
    case 3: return "Check unavailable. Update Korvanel on both PCs.";
    case 4: return "OBS output status is unknown. Open OBS on your Streaming PC and try again.";
    case 5: return "Stop active OBS outputs and close the LIVE Studio projector before running the check.";
    case 6: return "OBS is starting or stopping an output. Try again when it is idle.";
    case 7: return "OBS is reconnecting. Stop the active output before running the check.";
    case 8: return "OBS or another check is busy. Try again.";
    case 9: return "The active Gaming PC changed. Start again.";
    case 10: return "The Program scene or OBS profile changed. Start again.";
    case 11: return "The private feed changed or disconnected. Start again.";
    case 12: return "The selected OBS source changed or is missing. Select it again.";
    case 13: return "This check already started. Use its run ID to read the result.";
    case 14: return "This check is no longer current. Start again.";
    case 15: return "Check cancelled.";
    case 16: return "The check request is invalid.";
    case 17:
      return "Korvanel is recording on your Streaming PC. The check makes test sounds, so run it after the "
             "recording ends.";
    default: return "OBS did not complete the check. Try again.";
  }
}

std::string check_result_json(int code, std::uint32_t id, std::uint64_t deadline_ns, std::uint32_t context,
                              std::uint32_t feed) {
  return "{\"t\":\"check.result\",\"id\":" + std::to_string(id) + ",\"code\":" + std::to_string(code) +
         ",\"deadline_ns\":" + std::to_string(deadline_ns) + ",\"context\":" + std::to_string(context) +
         ",\"feed\":" + std::to_string(feed) + ",\"why\":\"" +
         kvobsimport::json_escape_drop_controls(check_texts(code)) + "\"}";
}

std::string ticket_text(const CheckTicket& t) {
  // The longest ticket is 1 + 3 * 8 + 36 = 61 characters and a terminator, which fits in 72.
  char buf[72];
  if (t.kind == 'S' || t.kind == 'M')
    std::snprintf(buf, sizeof buf, "%c%08x%08x%08x%.36s", t.kind, t.id, t.context, t.feed, t.uuid.c_str());
  else
    std::snprintf(buf, sizeof buf, "%c%08x", t.kind, t.id);
  return buf;
}

bool parse_ticket(std::string_view text, CheckTicket& out) {
  if (text.size() < 9) return false;
  CheckTicket t;
  t.kind = text[0];
  if (t.kind == 'S' || t.kind == 'M') {
    if (text.size() != 25 && text.size() != 61) return false;
    if (!hex_word(text, 1, t.id) || !hex_word(text, 9, t.context) || !hex_word(text, 17, t.feed)) return false;
    if (t.id == 0 || t.context == 0 || t.feed == 0) return false;
    if (text.size() == 61) {
      if (!kvcore::is_uuid_text(text.substr(25))) return false;
      t.uuid.assign(text.substr(25));
    }
  } else if (t.kind == 'P' || t.kind == 'C') {
    if (text.size() != 9 || !hex_word(text, 1, t.id) || t.id == 0) return false;
  } else {
    return false;
  }
  // Reached only when the whole ticket is good, so a failed parse leaves `out` as the caller had
  // it.
  out = std::move(t);
  return true;
}

bool parse_music_word(std::string_view text, MusicWord& out) {
  if (text.size() != 25 || text[0] < '0' || text[0] > '4') return false;
  std::uint32_t w0, w1, w2;
  if (!hex_word(text, 1, w0) || !hex_word(text, 9, w1) || !hex_word(text, 17, w2)) return false;
  // The third word has to stay below 0x4000, keep bits 4 to 7 clear and hold a mode of 0, 1 or 2.
  // So 0x102 passes with flags 2 and upper 1, while 0x13 fails on bit 4 and on mode 3.
  if (w0 == 0 || w1 == 0 || w2 >= 0x4000 || (w2 & 0xF0u) != 0 || (w2 & 3u) > 2) return false;
  out.phase = text[0] - '0';
  out.w0 = w0;
  out.w1 = w1;
  out.flags = w2 & 0xFFu;
  out.upper = w2 >> 8;
  return true;
}

std::string music_word_text(const MusicWord& w) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%d%08x%08x%08x", w.phase, w.w0, w.w1, (w.upper << 8) | w.flags);
  return buf;
}

std::string CheckDriver::prepare(const kvrx::SenderRef& sender) {
  const std::uint64_t obs = env_.obs_read(env_.now_ns());  // read before the state lock: it maps the block
  kvrx::State& st = *env_.state;
  std::lock_guard<std::mutex> l(st.mutex);
  // The order decides which code wins when several things are wrong: the sender, then the OBS
  // state, its generation and last the feed. State 7 with generation 0 therefore gives 7, not 10.
  if (!st.is_active_sender(sender)) return check_result_json(9, 0, 0, 0, 0);
  const auto state = static_cast<std::uint32_t>(obs);
  const auto generation = static_cast<std::uint32_t>(obs >> 32);
  if (state != 1) return check_result_json(static_cast<int>(state), 0, 0, 0, 0);
  if (generation == 0) return check_result_json(10, 0, 0, 0, 0);
  if (st.feed_generation == 0 || st.feed_state != 1) return check_result_json(11, 0, 0, 0, 0);
  // The OBS and feed generations go out as `context` and `feed`, the two numbers a check.start
  // must carry.
  return check_result_json(1, 0, 0, generation, static_cast<std::uint32_t>(st.feed_generation));
}

std::string CheckDriver::run(std::string_view kind, const std::string& text, const kvrx::SenderRef& sender) {
  if (kind == "check.prepare") return prepare(sender);
  const bool start = kind == "check.start", sample = kind == "check.sample", cancel = kind == "check.cancel";
  if (!start && !sample && !cancel) return check_result_json(16, 0, 0, 0, 0);
  const kvobsimport::Json msg = kvobsimport::json_try_parse(text);
  if (msg.kind != kvobsimport::Json::k_object)
    return check_result_json(16, 0, 0, 0, 0);
  std::uint64_t id64 = 0;
  if (!msg.member("id").as_int(id64) || id64 < 1 || id64 > 0xFFFFFFFFull) return check_result_json(16, 0, 0, 0, 0);
  const auto id = static_cast<std::uint32_t>(id64);
  auto fail = [&](int code, std::uint64_t deadline = 0) { return check_result_json(code, id, deadline, 0, 0); };

  CheckTicket t;
  t.id = id;
  if (start) {
    const kvobsimport::Json& k = msg.member("kind");
    const std::string kind_text = k.kind == kvobsimport::Json::k_string ? k.text : std::string();
    const bool music = kind_text == "music";
    if (!music && kind_text != "stream") return fail(16);
    const bool has_uuid = msg.has("uuid"), has_local = msg.has("local_music");
    if (has_uuid) {
      const kvobsimport::Json& u = msg.member("uuid");
      // ticket_text formats the uuid through c_str(), which stops at a NUL, so text with one
      // inside is refused here.
      if (u.kind != kvobsimport::Json::k_string || u.text.find('\0') != std::string::npos ||
          !kvcore::is_uuid_text(u.text))
        return fail(16);
      t.uuid = u.text;
    }
    if (has_local) {
      const kvobsimport::Json& lm = msg.member("local_music");
      if (!music || lm.kind != kvobsimport::Json::k_bool || lm.text != "true" || has_uuid) return fail(16);
    }
    if (music && !has_uuid && !has_local) return fail(16);
    const std::int64_t context = u32_member(msg, "context"), feed = u32_member(msg, "feed");
    if (context <= 0 || feed <= 0) return fail(16);
    t.kind = music ? 'M' : 'S';
    t.context = static_cast<std::uint32_t>(context);
    t.feed = static_cast<std::uint32_t>(feed);
  } else {
    t.kind = sample ? 'P' : 'C';
  }
  CheckTicket ticket;
  // Writing the ticket out and parsing it again puts the request under the same length, zero and
  // uuid rules as other ticket text.
  if (!parse_ticket(ticket_text(t), ticket)) return fail(16);

  MusicWord word;
  const bool music_sample = sample && msg.has("music");
  if (music_sample) {
    const kvobsimport::Json& m = msg.member("music");
    if (m.kind != kvobsimport::Json::k_string || !parse_music_word(m.text, word)) return fail(16);
  }

  kvcapture::CheckHold sound_hold;  // given back on every way out
  // A Music start needs the test-sound hold before anything is posted; a non-empty return means it
  // was not given and ends in code 17. The hold is asked for 30 s but goes when run returns.
  if (ticket.kind == 'M' && env_.holds &&
      !kvcapture::check_hold_acquire(*env_.holds, sound_hold, static_cast<std::int64_t>(env_.now_ns()),
                                     30 * static_cast<std::int64_t>(k_s), env_.recording)
           .empty())
    return fail(17);
  // The cancel takes effect here first, ahead of the request lock and the plug-in, so a busy lock
  // or a missing answer does not keep the hold alive.
  if (ticket.kind == 'C') {
    music_hold_release(env_.checks, id);
    if (env_.music) {
      kvrx::State& st = *env_.state;
      std::lock_guard<std::mutex> l(st.mutex);
      if (st.is_active_sender(sender)) music_check_cancelled(*env_.music, id);
    }
  }

  // Declared after sound_hold, so on the way out the request lock is released before the sound
  // hold is given back.
  LockHold lock{env_};
  lock.held = env_.lock_take(env_.now_ns() + 2 * k_s);
  if (!lock.held) return fail(8);

  const std::uint64_t obs = env_.obs_read(env_.now_ns());
  const auto obs_state = static_cast<std::uint32_t>(obs);
  const auto obs_generation = static_cast<std::uint32_t>(obs >> 32);
  // A start needs state 1. A sample or cancel goes on in state 5, for example, and is stopped only
  // by 3 and 4, an older plug-in or an unknown state.
  if (start ? obs_state != 1 : (obs_state == 3 || obs_state == 4)) return fail(static_cast<int>(obs_state));

  std::string argument = ticket_text(ticket);
  std::uint32_t sending_generation = 0;
  if (ticket.kind == 'M' || music_sample) {
    kvrx::State& st = *env_.state;
    std::lock_guard<std::mutex> l(st.mutex);
    if (!st.is_active_sender(sender)) return fail(9);
    sending_generation = static_cast<std::uint32_t>(st.feed_generation);
    const bool keep_off = st.restart_mute_until_ns > static_cast<std::int64_t>(env_.now_ns());
    if (keep_off && ticket.kind == 'M') return fail(11);
    // Inside the keep-off window a sample still goes out, but with mode 0: third word 0x102
    // becomes 0x100.
    if (keep_off) word.flags &= ~3u;
    if (music_sample) argument += music_word_text(word);
  }

  const PluginStep step = env_.ask(argument, sender);
  if (!step.posted) return fail(9);
  if (!step.answered) return fail(4);
  const std::int32_t code = step.code;
  const std::uint64_t deadline = step.value;
  // Stream and Music samples share ticket kind P, so music_sample tells them apart and each
  // accepts only its own reply word.
  const bool wants_inventory = ticket.kind == 'P' && !music_sample && code == 1 && step.word == "stream.inventory";
  const bool wants_diagnosis = music_sample && code == 1 && step.word == "music.diagnosis";
  std::string inventory, diagnosis, transport;
  if ((wants_inventory || wants_diagnosis) && env_.reply) (wants_inventory ? inventory : diagnosis) = env_.reply(step);

  const std::uint64_t again = env_.obs_read(env_.now_ns());  // OBS as it reads now, taken before the state lock
  {
    kvrx::State& st = *env_.state;
    std::lock_guard<std::mutex> l(st.mutex);
    const std::uint64_t now = env_.now_ns();
    if (!st.is_active_sender(sender)) return fail(9, deadline);
    // The diagnosis is dropped unless the feed is still the one read before the request, OBS is in
    // state 1 and its generation has not moved since the first read.
    if (wants_diagnosis) {
      if (static_cast<std::uint32_t>(st.feed_generation) != sending_generation || !feed_current(st, sending_generation))
        return fail(11, deadline);
      if (static_cast<std::uint32_t>(again) != 1) return fail(static_cast<int>(static_cast<std::uint32_t>(again)), deadline);
      if (static_cast<std::uint32_t>(again >> 32) != obs_generation) return fail(10, deadline);
      if (diagnosis.empty()) return fail(3, deadline);
    }
    // Later samples are measured from here, so the baseline is stored only while the feed named in
    // the ticket is current. Otherwise the earlier baseline stays.
    if (ticket.kind == 'S' && code == 1 && feed_current(st, ticket.feed)) {
      StreamCheckBaseline& b = baseline_;
      b.stored = true;
      b.session_id = step.session_id;
      b.id = ticket.id;
      b.context = ticket.context;
      b.feed = ticket.feed;
      b.pairing_generation = st.pairing_generation;
      baseline_start(b, feed_figures(st), step.request_ns ? step.request_ns : now);
    }
    if (ticket.kind == 'P' && !music_sample && code == 1) {
      StreamCheckBaseline& b = baseline_;
      // A baseline from another plug-in session, check or pairing does not match. With an
      // inventory in hand that gives code 14; without one the plug-in's code goes back plain.
      const bool matching = b.stored && b.session_id == step.session_id && b.id == ticket.id &&
                            b.pairing_generation == st.pairing_generation;
      if (matching) {
        if (inventory.empty()) return fail(3, deadline);
        if (!feed_current(st, b.feed)) return fail(11, deadline);
        if (static_cast<std::uint32_t>(again) != 1) return fail(static_cast<int>(static_cast<std::uint32_t>(again)), deadline);
        if (static_cast<std::uint32_t>(again >> 32) != b.context) return fail(10, deadline);
        // Reaching the deadline counts as expired: with a deadline of 200 s, a clock at exactly
        // 200 s gives code 2.
        if (now >= deadline) return fail(2, deadline);
        transport = stream_inventory_json(st, b, now);
      } else if (!inventory.empty()) {
        return fail(14, deadline);
      }
    }
  }

  std::string out = check_result_json(code, id, deadline, 0, 0);
  if (ticket.kind == 'M' && code == 1 && env_.music) music_check_clear(*env_.music);
  if (ticket.kind == 'M' && code == 1 && env_.checks) {
    const std::uint64_t now = env_.now_ns();
    // No deadline counts as 45 s, and a given one is kept between now and 60 s ahead. With the
    // clock at 100 s, 130 stays 130, 500 becomes 160, 50 becomes 100 and 0 becomes 145.
    const std::uint64_t until = deadline == 0 ? now + 45 * k_s : std::clamp(deadline, now, now + 60 * k_s);
    std::lock_guard<std::mutex> l(env_.checks->sync_check_lock);
    env_.checks->sync_check_active = true;
    env_.checks->music_check_id = id;
    env_.checks->sync_check_deadline_ns = static_cast<std::int64_t>(until);
  }
  if (music_sample && word.phase == 4 && code == 1) music_hold_release(env_.checks, id);
  if (!diagnosis.empty() && env_.music)
    music_check_run(*env_.music, diagnosis, sending_generation, static_cast<std::int32_t>(obs_generation), id);
  if (!diagnosis.empty()) insert_before_close(out, ",\"music\":" + diagnosis);
  // An inventory that gets this far has matched the baseline, so `transport` is filled as well.
  if (!inventory.empty()) insert_before_close(out, ",\"inventory\":" + inventory + ",\"transport\":" + transport);
  return out;
}

// Null until it is set through the returned reference; until then run_sync_check answers code 3.
CheckDriver*& check_driver() {
  static CheckDriver* driver = nullptr;
  return driver;
}

std::string run_sync_check(std::string_view kind, const std::string& text, const kvrx::SenderRef& sender) {
  CheckDriver* d = check_driver();
  if (!d) return check_result_json(3, 0, 0, 0, 0);
  return d->run(kind, text, sender);
}

}  // namespace kvchecks
