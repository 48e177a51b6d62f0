/*
 * Admits edit requests from a linked peer, passes them one at a time through a locked channel and
 * waits for the answer that matches the request's ticket. handle_request does the admission, and
 * relay does the exchange, both for it and for the internal messages of stop and detach.
 * track_answer reads the answers and keeps the session fields that busy and status_json fall back
 * on. Those fields are guarded by session_mutex, which relay may lock itself, so no caller may
 * hold it across relay or state. The surroundings are reached through callbacks moved in by adopt;
 * tick_ms, sleep_ms and unix_time are called unchecked and must be set.
 */
#include "receiver/edit/edit_rx.h"

#include "receiver/core/json.h"
#include "receiver/link/edit_grants.h"

namespace kvedrx {

namespace {

using kvobsimport::Json;

bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool hex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Null, false, zero and the empty string count as false, arrays and objects as true even when
// empty.
bool truthy(const Json& v) {
  switch (v.kind) {
    case Json::k_bool: return v.as_bool();
    // The search for a non-zero digit keeps 0.3 true although it may round to 0; 0.0 stays false.
    case Json::k_number: return v.as_rounded_int() != 0 || v.text.find_first_of("123456789") != std::string::npos;
    case Json::k_string: return !v.text.empty();
    case Json::k_array:
    case Json::k_object: return true;
    default: return false;
  }
}

// The limit itself is refused. On failure *out is not written, so state() keeps the default of a
// missing or odd member.
bool integer_below(const Json& v, std::uint64_t limit, std::int64_t* out) {
  if (v.kind != Json::k_number || v.text.find_first_of(".eE") != std::string::npos) return false;
  std::uint64_t n = 0;
  if (!v.as_int(n) || n >= limit) return false;
  *out = static_cast<std::int64_t>(n);
  return true;
}

// Holds the channel lock once taken and lets it go on every path.
class ChannelHold {
 public:
  ChannelHold(ChannelLock* lock, std::int64_t wait_ms) : lock_(lock) {
    // A null lock counts as not taken, which relay answers with a timeout refusal.
    taken_ = lock_ && lock_->take_for(wait_ms);
  }
  ~ChannelHold() { release(); }
  bool taken() const { return taken_; }
  // May be called twice: relay lets go early and the destructor then finds nothing to do.
  void release() {
    if (taken_) lock_->release();
    taken_ = false;
  }

 private:
  ChannelLock* lock_;
  bool taken_ = false;
};

// 11 minutes without activity, after which an attached editor no longer counts as active when the
// state can't be read.
constexpr std::int64_t kActiveMs = 660000;
// For 10 minutes status_json reports that a request was turned away for lack of a grant.
constexpr std::int64_t kAskedMs = 600000;

}  // namespace

// Moves settings and callbacks one by one and leaves the mutexes, which can't be moved, and the
// session fields as they are. A callback added to Rx must be added here too, or edit_rx() loses
// it.
void Rx::adopt(Rx&& b) {
  channel_lock = b.channel_lock;
  request_timeout_ms = b.request_timeout_ms;
  reply_timeout_ms = b.reply_timeout_ms;
  poll_ms = b.poll_ms;
  peer_now = std::move(b.peer_now);
  current_peer = std::move(b.current_peer);
  grant_now = std::move(b.grant_now);
  set_grant = std::move(b.set_grant);
  digest_tag = std::move(b.digest_tag);
  post = std::move(b.post);
  forget_request = std::move(b.forget_request);
  read_answer = std::move(b.read_answer);
  read_meters = std::move(b.read_meters);
  read_soundcheck = std::move(b.read_soundcheck);
  set_clip = std::move(b.set_clip);
  feed_generation = std::move(b.feed_generation);
  read_state = std::move(b.read_state);
  projector_state = std::move(b.projector_state);
  tick_ms = std::move(b.tick_ms);
  unix_time = std::move(b.unix_time);
  sleep_ms = std::move(b.sleep_ms);
  log_line = std::move(b.log_line);
  read_frame_pix = std::move(b.read_frame_pix);
  jpeg_encode = std::move(b.jpeg_encode);
  soundcheck_health = std::move(b.soundcheck_health);
  soundcheck = std::move(b.soundcheck);
}

std::string Rx::refuse(std::string_view code, std::int64_t seq, std::string_view which) {
  if (log_line) log_line("edit refused code=" + std::string(code));
  return edit_refused_json(code, seq, which);
}

// The gates stand in order: link, active peer, the soundcheck and media messages that the general
// parser doesn't know, then form, version, direct link, kind, peer, grant and rate. relay repeats
// the peer and grant checks once it holds the channel.
std::string Rx::handle_request(const std::string& message, const std::string& kid, bool link_v4, bool active_peer,
                               std::uint64_t generation, std::int32_t conn, bool direct) {
  if (!link_v4) return refuse("old_link", -1);
  if (!active_peer) return refuse("not_active", -1);
  if (message == "{\"t\":\"edit.soundcheck.health\",\"v\":1}") {
    if (!direct) return refuse("remote", -1);
    if (conn > 0 && soundcheck_health) return soundcheck_health(kid, generation);
    return refuse("bad_field", -1);
  }
  // The closing quote in the prefix keeps edit.soundcheck.health from matching.
  if (starts(message, "{\"t\":\"edit.soundcheck\"")) {
    if (!direct) return refuse("remote", -1);
    SoundcheckRequest sr;
    if (parse_soundcheck_request(message, sr) && conn > 0 && soundcheck) return soundcheck(sr, kid, generation, conn);
    return refuse("bad_field", -1);
  }
  // The search is a cheap filter before parsing; the words might stand in some value, so t is
  // looked at afterwards. Without this branch the parser would answer bad_field to a sender that
  // isn't direct as well.
  if (message.size() >= 12 && message.size() <= 65536 && message.find("edit.media.") != std::string::npos) {
    const Json j = kvobsimport::json_try_parse(message);
    const Json& t = j.member("t");
    if (j.kind == Json::k_object && t.kind == Json::k_string && starts(t.text, "edit.media."))
      return refuse(direct ? "bad_field" : "remote", -1);
  }
  EditRequest r;
  if (!parse_edit_request(message, r)) return refuse("bad_field", r.seq);
  if (r.newer_version) return refuse("old_plugin", r.seq);
  if (!direct) {
    if (r.kind == "edit.frame") return edit_frame_none_json("remote");
    return refuse("remote", r.seq);
  }
  if (!edit_kind_allowed(r)) return refuse("bad_field", r.seq);
  const PeerNow peer = peer_now ? peer_now(kid) : PeerNow{};
  // The generation must be the one the message came with, so being linked and active under the
  // same kid isn't enough.
  if (!peer.linked || !peer.active || peer.generation != generation) return refuse("not_active", r.seq);
  const GrantNow grant = grant_now ? grant_now(kid) : GrantNow{};
  // Handled before the grant check, so revoking a grant that is already off succeeds too. The
  // grant goes off before stop() runs, so requests waiting for the channel meanwhile fail relay's
  // own check.
  if (r.kind == "edit.revoke") {
    if (!admit_request(kid)) return refuse("rate", r.seq);
    if (grant.on) {
      if (!set_grant || !set_grant(kid, false)) return refuse("not_applied", r.seq);
      if (log_line) log_line("edit grant off (asked by the Gaming PC)");
      stop();
    }
    return "{\"t\":\"edit.revoked\",\"v\":1,\"grant\":false}";
  }
  // edit.index passes without a grant; the envelope built in relay tells the other side whether
  // there is one.
  if (!grant.on && r.kind != "edit.index") {
    note_asked();
    return refuse("not_allowed", r.seq);
  }
  static const char* const counted[] = {"edit.index", "edit.items", "edit.switch", "edit.scene", "edit.open",
                                        "edit.mute",  "edit.vcam",  "edit.eye",    "edit.volume"};
  // These kinds share the limit of admit_request. edit.meters and edit.frame have their own, in
  // relay and admit_frame, and edit.revoke was counted above.
  bool count = r.has_seq;
  for (const char* k : counted) count = count || r.kind == k;
  if (count && !admit_request(kid)) return refuse("rate", r.seq);
  if (r.kind == "edit.frame") {
    if (!admit_frame(kid)) return edit_frame_none_json("rate");
    const std::string answer = relay(r, message, kid, generation, false, conn);
    // Anything but a frame, such as a refusal, goes back unchanged.
    if (!starts(answer, "{\"t\":\"edit.frame\"")) return answer;
    const std::string reply = frame_reply(answer);
    // Reading the picture takes time: a grant turned off meanwhile must not let it out.
    const std::string code = recheck_grant(kid, generation, grant);
    if (!code.empty()) return refuse(code, r.seq);
    return reply;
  }
  if (r.kind == "edit.open") {
    std::string which;
    const std::string code = output_refusal(which);
    if (!code.empty()) return refuse(code, -1, which);
  }
  return relay(r, message, kid, generation, false, conn);
}

// Sends one message and waits for its answer, holding the channel from before the post until the
// ticket is forgotten. An internal message skips the peer and grant checks and travels with an
// empty kid and generation 0, so stop() works with the grant already off.
std::string Rx::relay(const EditRequest& r, const std::string& message, const std::string& kid,
                      std::uint64_t generation, bool internal, std::int32_t conn) {
  const std::int64_t start = tick_ms();
  std::int64_t wait = request_timeout_ms;
  // For this letter the wait and the answer share 900 ms counted from start: a lock taken after
  // 400 ms leaves at most 500 ms for the answer.
  if (r.letter == 'b' && wait > 450) wait = 450;
  ChannelHold hold(channel_lock, wait);
  if (!hold.taken()) return refuse("timeout", r.seq);
  PeerNow peer;
  GrantNow grant;
  if (!internal) {
    // Read again because the wait for the channel can be long enough for the link or the grant to
    // change.
    peer = peer_now ? peer_now(kid) : PeerNow{};
    if (!peer.linked || !peer.active || peer.generation != generation) return refuse("not_active", r.seq);
    grant = grant_now ? grant_now(kid) : GrantNow{};
    if (!grant.on && r.kind != "edit.index") {
      note_asked();
      return refuse("not_allowed", r.seq);
    }
  }
  if (r.letter == 'm') {
    const std::int64_t now = tick_ms();
    // Doesn't go through refuse, so meters asked for too often write no log line. An exchange at
    // 1000 sets the next to 1200, and one at 1100 ends here. The channel lock guards
    // meters_next_ms.
    if (now < meters_next_ms) return edit_refused_json("rate", -1);
    meters_next_ms = now + 200;
  }
  const std::string envelope =
      kvlink::edit_grant_state_json(internal ? std::string() : kid, internal ? 0 : generation, grant.on,
                                    grant.generation, peer.name, internal,
                                    r.letter == 'b' && conn > 0 ? static_cast<std::uint64_t>(conn) : 0) +
      "\n" + message;
  // The grant line counts too, so a message just within the parser's limit can still be too long
  // here.
  if (envelope.size() >= 16384) return refuse("bad_field", r.seq);
  const std::string tag = digest_tag ? digest_tag(envelope) : std::string();
  // Without digest_tag the tag is empty and fails here, before anything is posted.
  if (!hex16(tag)) return refuse("timeout", r.seq);
  Ticket ticket;
  switch (post ? post(r.letter, envelope, tag, internal ? std::string() : kid, generation, ticket) : post_not_posted) {
    case post_ok: break;
    case post_old_plugin: return refuse("old_plugin", r.seq);
    case post_not_active: return refuse("not_active", r.seq);
    default: return refuse("obs_closed", r.seq);
  }
  // Counted from the post, so time spent waiting for the lock doesn't shorten it, except for the
  // letter handled next.
  std::int64_t deadline = tick_ms() + reply_timeout_ms;
  if (r.letter == 'b' && start + 900 < deadline) deadline = start + 900;
  const ReadSlot& read = r.letter == 'b' ? read_soundcheck : r.letter == 'm' ? read_meters : read_answer;
  std::string answer;
  bool got = false;
  // Reads before it looks at the clock, so the slot is tried at least once even with a zero
  // timeout.
  for (;;) {
    std::uint32_t a = 0, b = 0;
    std::string text;
    // Both numbers must match the ticket; an answer left in the slot by another request is passed
    // over.
    if (read && read(a, b, text) && a == ticket.block_session && b == ticket.request_id) {
      answer = std::move(text);
      got = true;
      break;
    }
    if (r.letter == 'b') std::fill(text.begin(), text.end(), '\0');
    if (tick_ms() >= deadline) break;
    sleep_ms(poll_ms);
  }
  // Still under the channel's lock: no later request is in the slot yet.
  if (forget_request) forget_request(ticket);
  // Let go before the answer is parsed and the grant checked, so the next request needn't wait for
  // that.
  hold.release();
  if (!got) return refuse("timeout", r.seq);
  // Returned as read: the size and prefix tests, the tracking and the grant check below don't
  // apply to this letter.
  if (r.letter == 'b') return answer;
  const std::size_t most = r.letter == 'm' ? 1024 : 65536;
  if (answer.size() > most || answer.size() <= 10 || !starts(answer, "{\"t\":\"edit.")) return refuse("timeout", r.seq);
  // Comes before the grant check because the session changed on the other side even if this peer
  // may no longer see the answer.
  track_answer(r, answer, peer.name, conn);
  if (!internal) {
    const std::string code = recheck_grant(kid, generation, grant);
    if (!code.empty()) return refuse(code, r.seq);
  }
  return answer;
}

// A sliding window of 20 requests in 1000 ms for each kid. With 20 admitted at time 0, one at 999
// is refused and one at 1000 passes, since the old entries drop out. Refused requests aren't
// recorded and so don't prolong the wait.
bool Rx::admit_request(const std::string& kid) {
  std::lock_guard<std::mutex> l(session_mutex);
  const std::int64_t now = tick_ms();
  // Keeps at most eight kids: a ninth pushes out the first in the container's order, whose count
  // then starts afresh.
  if (request_times.find(kid) == request_times.end() && request_times.size() > 7)
    request_times.erase(request_times.begin());
  auto& q = request_times[kid];
  while (!q.empty() && now - q.front() >= 1000) q.pop_front();
  if (q.size() >= 20) return false;
  q.push_back(now);
  return true;
}

// An empty result means the answer may go out. If no grant was on before, as with edit.index,
// there is nothing to compare; otherwise the grant must still be on with the same generation.
std::string Rx::recheck_grant(const std::string& kid, std::uint64_t generation, const GrantNow& before) {
  const PeerNow peer = peer_now ? peer_now(kid) : PeerNow{};
  if (!peer.linked || !peer.active || peer.generation != generation) return "not_active";
  const GrantNow g = grant_now ? grant_now(kid) : GrantNow{};
  if (!before.on || (g.on && g.generation == before.generation)) return {};
  return "not_allowed";
}

// Ends what hung on a closed connection: its soundcheck first, then its hold on the editor. The
// sid is copied out and session_mutex released before relay, because track_answer locks that mutex
// again and would deadlock. Clearing editor_conn makes a second call for the same conn do nothing.
void Rx::detach(std::int32_t conn) {
  {
    std::lock_guard<std::mutex> l(sound_mutex);
    if (sound_conn != 0 && sound_conn == conn) end_soundcheck_locked();
  }
  std::string sid;
  {
    std::lock_guard<std::mutex> l(session_mutex);
    if (editor_attached && conn != 0 && conn == editor_conn) {
      sid = session_id;
      editor_conn = 0;
    }
  }
  if (sid.empty()) return;
  EditRequest r;
  r.kind = "edit.detach";
  r.letter = 'c';
  relay(r, "{\"t\":\"edit.detach\",\"v\":1,\"sid\":\"" + sid + "\"}", {}, 0, true, 0);
}

void Rx::track_answer(const EditRequest& r, const std::string& answer, const std::string& peer_name,
                      std::int32_t conn) {
  if (starts(answer, "{\"t\":\"edit.switched\"")) {
    // With "already":true nothing was switched, so the session stays attached.
    if (answer.find("\"already\":false") != std::string::npos) {
      std::lock_guard<std::mutex> l(session_mutex);
      editor_attached = false;
    }
    return;
  }
  if (starts(answer, "{\"t\":\"edit.vcamset\"")) {
    if (answer.find("\"on\":true,\"already\":false") != std::string::npos) {
      std::lock_guard<std::mutex> l(session_mutex);
      editor_attached = false;
    }
    return;
  }
  if (starts(answer, "{\"t\":\"edit.restored\"")) {
    std::lock_guard<std::mutex> l(session_mutex);
    last_ck.clear();
    last_ck_at = 0;
    return;
  }
  // Each prefix ends with the closing quote, so edit.open can't match a longer kind. The test
  // relies on t being the first member, written without blanks.
  const bool open = starts(answer, "{\"t\":\"edit.open\""), closed = starts(answer, "{\"t\":\"edit.closed\""),
             stopped = starts(answer, "{\"t\":\"edit.stopped\""), refused = starts(answer, "{\"t\":\"edit.refused\""),
             attached = starts(answer, "{\"t\":\"edit.attached\"");
  if (open || closed || stopped || refused || attached) {
    const Json j = kvobsimport::json_try_parse(answer);
    if (j.kind != Json::k_object) return;
    std::lock_guard<std::mutex> l(session_mutex);
    if (open) {
      const Json& sid = j.member("sid");
      // An open without a proper sid leaves the earlier session as it was. The hex form also lets
      // detach paste the sid into its message unescaped.
      if (sid.kind != Json::k_string || !hex16(sid.text)) return;
      editor_attached = true;
      session_id = sid.text;
      editor_name = peer_name;
      opened_at = unix_time();
      last_activity_ms = tick_ms();
      editor_conn = conn;
      const Json& ck = j.member("ck");
      if (ck.kind == Json::k_string && is_checkpoint_id(ck.text)) {
        last_ck = ck.text;
        last_ck_at = unix_time();
      }
    } else if (closed || stopped) {
      editor_attached = false;
    } else if (refused) {
      // A refusal ends the session only if it says closed or has the code session, and if the
      // request named this session or none. A refusal for rate, say, changes nothing.
      if (editor_attached && (truthy(j.member("closed")) || j.member("code").as_string() == "session") &&
          (r.sid.empty() || r.sid == session_id))
        editor_attached = false;
    } else if (editor_attached && r.sid == session_id) {
      // Attaching hands the session to this connection, which is how one left without a connection
      // by detach gets an owner again.
      editor_conn = conn;
      last_activity_ms = tick_ms();
    }
    return;
  }
  if (r.has_seq) {
    std::lock_guard<std::mutex> l(session_mutex);
    // Among the remaining answers, just those to numbered requests count as activity, so polling
    // the meters doesn't keep a session alive.
    if (editor_attached) last_activity_ms = tick_ms();
  }
}

// Besides reading the state it corrects the session fields: editing renews the activity time, not
// editing detaches the editor. Text that can't be used returns false and changes neither out nor
// the session.
bool Rx::state(EditState& out) {
  const std::string text = read_state ? read_state() : std::string();
  if (text.empty()) return false;
  const Json j = kvobsimport::json_try_parse(text);
  if (j.kind != Json::k_object) return false;
  EditState s;
  s.state = j.member("state").as_string();
  s.by = j.member("by").as_string();
  s.editing = j.member("editing").kind == Json::k_bool && j.member("editing").as_bool();
  integer_below(j.member("since"), 1ull << 62, &s.since);
  integer_below(j.member("nolink"), 100000, &s.nolink);
  if (s.state.empty() || s.state.size() > 16) return false;
  {
    std::lock_guard<std::mutex> l(session_mutex);
    if (s.editing)
      last_activity_ms = tick_ms();
    else
      editor_attached = false;
  }
  out = std::move(s);
  return true;
}

// The state that was read decides; the session fields count only when there is none.
bool Rx::busy() {
  EditState s;
  if (state(s)) return s.editing;
  std::lock_guard<std::mutex> l(session_mutex);
  return editor_attached && tick_ms() - last_activity_ms < kActiveMs;
}

std::string Rx::status_json() {
  std::string kid, name;
  std::uint64_t who = 0;
  const bool peer = current_peer && current_peer(kid, name, who);
  const bool grant = peer && grant_now && grant_now(kid).on;
  EditState s;
  // Must come before the lock below, because state() takes the same mutex.
  const bool read = state(s);
  std::lock_guard<std::mutex> l(session_mutex);
  const std::int64_t now = tick_ms();
  const bool active = editor_attached && now - last_activity_ms < kActiveMs;
  const bool editing = read ? s.editing : active;
  std::string by = read ? s.by : active ? editor_name : std::string();
  std::int64_t since = read ? s.since : active ? opened_at : 0;
  // Without editing, the name and start time are blanked even if the state still carried them.
  if (!editing) {
    by.clear();
    since = 0;
  }
  const bool asked = asked_at_ms != 0 && now - asked_at_ms < kAskedMs;
  std::string out = std::string("{\"grant\":") + (grant ? "1" : "0") + ",\"editing\":" + (editing ? "1" : "0") +
                    ",\"by\":" + kvobsimport::json_quote(by) + ",\"since\":" + std::to_string(since) +
                    ",\"last_ck\":" + kvobsimport::json_quote(last_ck) + ",\"last_ck_at\":" +
                    std::to_string(last_ck_at) + ",\"asked\":" + (asked ? "1" : "0") +
                    ",\"state\":" + kvobsimport::json_quote(read ? s.state : std::string()) +
                    ",\"nolink\":" + std::to_string(read ? s.nolink : 0);
  if (peer) out += ",\"who\":" + std::to_string(who);
  return out + "}";
}

// Returns an empty code when opening may go ahead. Live, starting and obs_closed are codes
// themselves; any other busy state gives output with its name in which, so recording yields output
// and recording, and an unknown name becomes other_output.
std::string Rx::output_refusal(std::string& which) {
  which.clear();
  EditState s;
  // With no readable state, or an idle one, the projector is still asked for separately.
  if (!state(s) || s.state == "idle") {
    if (projector_state && projector_state() == 1) {
      which = "projector";
      return "output";
    }
    return {};
  }
  if (s.state == "live" || s.state == "starting" || s.state == "obs_closed") return s.state;
  if (s.state == "recording" || s.state == "replay" || s.state == "vcam" || s.state == "projector" ||
      s.state == "other_output")
    which = s.state;
  else
    which = "other_output";
  return "output";
}

void Rx::note_asked() {
  std::lock_guard<std::mutex> l(session_mutex);
  const std::int64_t now = tick_ms();
  // 0 stands for never asked in status_json, so a clock reading of 0 is stored as 1.
  asked_at_ms = now == 0 ? 1 : now;
}

std::string Rx::stop() {
  EditRequest r;
  r.kind = "edit.stop";
  r.letter = 'c';
  const std::string answer = relay(r, "{\"t\":\"edit.stop\",\"v\":1}", {}, 0, true, 0);
  if (starts(answer, "{\"t\":\"edit.stopped\"")) {
    std::lock_guard<std::mutex> l(session_mutex);
    editor_attached = false;
  }
  return answer;
}

// Has to be set before the first call of edit_rx(), which reads it once; a later change has no
// effect.
std::function<void(Rx&)> make_edit_rx;

Rx& edit_rx() {
  // Built once, even with several threads calling, and never deleted, so the reference stays valid
  // while the program shuts down.
  static Rx* rx = [] {
    auto* r = new Rx;
    if (make_edit_rx) {
      Rx built;
      make_edit_rx(built);
      r->adopt(std::move(built));
    }
    return r;
  }();
  return *rx;
}

std::string edit_rx_request(const std::string& message, const std::string& kid, bool link_v4, bool active_peer,
                            std::uint64_t generation, std::int32_t conn, bool direct) {
  return edit_rx().handle_request(message, kid, link_v4, active_peer, generation, conn, direct);
}

void edit_detach(std::int32_t conn) { edit_rx().detach(conn); }

}  // namespace kvedrx
