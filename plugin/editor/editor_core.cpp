/*
 * Runs the scene editor inside OBS: it takes requests from a shared channel, answers them there
 * and publishes the state text. A request is checked against its ticket, age and digest, then goes
 * to the sound check, the meters or the general route, and the first two have answer slots of
 * their own. OBS events, collection signals and polled ticks lead to session checks and a new
 * state text. Atomic mirrors tell poll and signal whether there is work to queue, `busy` holds
 * session checks back during a general request, and `closing` turns new work away. start() has to
 * run first, since polls, events and requests are ignored before it.
 */
#include "plugin/editor/editor_core.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "plugin/core/obs_boundary.h"
#include "plugin/editor/edit_media.h"
#include "plugin/editor/links.h"
#include "receiver/core/crypto.h"
#include "receiver/core/secrets.h"

namespace kvedit {
namespace {

// Written while closing in place of edit_state_json, so that no snapshot is asked of the host any
// more.
constexpr char kClosingState[] = "{\"v\":1,\"state\":\"obs_closed\",\"editing\":false}";

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The tag: a kind letter and 16 lower-case hex digits, nothing more.
bool tag_ok(const char* tag) {
  if (!tag || !tag[0] || !edit_letter_ok(tag[0])) return false;
  // A string that ends early fails at its terminator, so nothing behind it is read.
  for (int i = 1; i <= 16; ++i)
    if (!lower_hex(tag[i])) return false;
  return tag[17] == '\0';
}

// The name is inserted without escaping, so it must be a plain literal.
std::string answer_of(const char* t) { return std::string("{\"t\":\"") + t + "\",\"v\":1}"; }

}  // namespace

// Members are initialised in the order of their declaration, not of this list: env_ has to be
// declared before clock_, and clock_ before sound_, because each is read by the next.
EditorCore::EditorCore(EditHost& host, EditorEnv env)
    : host_(host),
      env_(std::move(env)),
      clock_(env_.clock ? *env_.clock : kvos::system_clock()),
      editor_(host),
      sound_(host, clock_) {
  // The callback keeps a raw pointer to this core, so the core must stay at its address while
  // editor_ may call it.
  editor_.after_session = [this] { media_tidy_timer(); };
}

// A second call does nothing, and stop() leaves started_ set. When the channel cannot be created
// the core still counts as started, but poll and request return because nothing is mapped.
void EditorCore::start() {
  if (started_) return;
  started_ = true;
  unsigned char bytes[8] = {};
  host_.host_random_bytes(bytes, sizeof bytes);  // the fallback's bytes do for a run's name
  static const char kHex[] = "0123456789abcdef";
  host_id_.clear();
  // Eight bytes become 16 lower-case hex digits, high half first: 0xa5 gives "a5".
  for (unsigned char b : bytes) {
    host_id_.push_back(kHex[b >> 4]);
    host_id_.push_back(kHex[b & 15]);
  }
  const bool ok = channel_.create(env_.block_name, env_.wake_name);
  if (env_.hook_global_signals) env_.hook_global_signals(*this, true);
  host_.log(std::string("scene editor: ") + (ok ? "ready" : "no shared block (editing unavailable)"));
}

// `closing` goes up first, so that polls, signals and queued tasks turn back from here on. The
// meters and the sound check are ended before channel_.close(), because both still clear their
// slots in the channel.
void EditorCore::stop() {
  if (!started_) return;
  closing.store(true);
  if (env_.hook_global_signals) env_.hook_global_signals(*this, false);
  meters_clear();
  soundcheck_end();
  sound_.close();
  channel_.close();
}

// Without an event to wait for it sleeps the whole time, so a caller's loop keeps its pace instead
// of spinning.
bool EditorCore::wait_wake(std::uint32_t ms) {
  if (!started_ || closing.load() || !channel_.has_event()) {
    kvos::sleep_ms(ms);
    return false;
  }
  return channel_.wait_wake(ms);
}

// Decides whether a tick is due and queues it; the work itself is done in ui_tick.
void EditorCore::poll() {
  if (!started_ || closing.load() || !channel_.mapped()) return;
  const std::int64_t now = now_ns();
  if (now < next_poll_ns.load()) return;
  // A running sound check makes the interval five times shorter.
  next_poll_ns.exchange(now + (soundcheck_active.load() ? kPollEveryNs / 5 : kPollEveryNs));
  // With no session, picture, meters, sound check or reader of the state, no tick is queued at
  // all.
  const bool watched = attached_mirror.load() || frame_mirror.load() || meters_active.load() ||
                       soundcheck_active.load() || channel_.watch_until() >= now;
  if (!watched || !env_.queue_ui) return;
  // The change from 0 to 1 succeeds for one caller, so at most one tick waits in the queue however
  // slow the UI is. ui_tick sets it back to 0.
  std::uint32_t expected = 0;
  if (!tick_queued.compare_exchange_strong(expected, 1)) return;
  ticks_queued_.fetch_add(1);
  env_.queue_ui(&EditorCore::tick_task, this);
}

// The queue holds a raw pointer, so the core must outlive any tick still waiting.
void EditorCore::tick_task(void* param) {
  kvplugin::from_obs("the scene editor's tick", [&] { static_cast<EditorCore*>(param)->ui_tick(); });
}

void EditorCore::signal(int number, bool audible) {
  if (number < 0 || number > 11) return;
  // source_create, source_destroy, source_remove, item_add, item_remove and refresh may change
  // what a sound check hears; rename, reorder, visibility, lock and transform never do.
  static constexpr bool kRoutes[12] = {true, true, true, false, false, true, true, false, true, false, false, false};
  // Counted before the early returns below, so a sound check notices a change even during a
  // request or without a session. Number 4 counts only when it is audible.
  if (kRoutes[number] || (number == 4 && audible)) route_changes.fetch_add(1);
  // Signals that arrive while a general request is handled queue no task; the request syncs and
  // publishes the state itself at its end.
  if (closing.load() || busy.load() || !attached_mirror.load() || !env_.queue_ui) return;
  std::uint32_t expected = 0;
  if (change_task_queued.compare_exchange_strong(expected, 1)) env_.queue_ui(&EditorCore::change_task, this);
}

void EditorCore::change_task(void* param) {
  kvplugin::from_obs("the scene editor's collection change", [&] {
    auto& core = *static_cast<EditorCore*>(param);
    // Cleared before the work, so a signal that arrives during it can queue another task and its
    // change is not lost.
    core.change_task_queued.store(0);
    if (core.closing.load() || core.busy.load()) return;
    // The session may have ended since the task was queued; then it goes on only while someone
    // still reads the state.
    if (!core.attached_mirror.load() && (!core.channel_.mapped() || core.channel_.watch_until() < core.now_ns()))
      return;
    ++core.change_tasks_run;
    edit_session_check(core.editor_);
    core.sync_attach();
    core.publish_state(true);
  });
}

// Meters, sound check and picture are looked after before the watch test, because they must expire
// even when nobody reads the state text.
void EditorCore::ui_tick() {
  tick_queued.store(0);
  if (closing.load()) return;
  const std::int64_t now = now_ns();
  if (meters_grant_lapsed(static_cast<std::uint64_t>(now))) meters_clear();
  soundcheck_tick(now);
  if (frame_mirror.load() && host_.frame_expired()) {
    host_.stop_frame();
    editor_.frame_wanted = false;
    editor_.frame_not_program = false;
  }
  if (!attached_mirror.load() && !frame_mirror.load() && channel_.watch_until() < now) return;
  // Remembered so that a session that opened or closed during this tick is published even if the
  // reader's watch time has run out.
  const bool was_open = editor_.session.open;
  edit_session_check(editor_);
  sync_attach();
  publish_state(was_open != editor_.session.open);
}

// A forced call skips the watch test. The closing test comes before edit_state_json, which would
// ask the host for a snapshot.
void EditorCore::publish_state(bool forced) {
  if (!channel_.mapped()) return;
  const std::int64_t now = now_ns();
  if (!forced && channel_.watch_until() < now) return;
  if (closing.load()) {
    channel_.write_state(now, kClosingState);
    return;
  }
  channel_.write_state(now, edit_state_json(editor_));
}

// During a request the check is only noted, so an event raised by the handler's own work does not
// close the session under it. request() makes up for it afterwards.
void EditorCore::session_recheck() {
  if (busy.load()) {
    recheck_owed = true;
    return;
  }
  edit_session_check(editor_);
  sync_attach();
  publish_state(true);
}

// Copies whether a session is open into the atomic that poll and signal read.
void EditorCore::sync_attach() { attached_mirror.exchange(edit_sync_attach_state(editor_)); }

void EditorCore::frontend_event(int event) {
  if (!started_ || closing.load() || event < 0 || event > 38) return;
  // Events that cannot change what the stream carries leave a sound check running: transition,
  // collection and profile lists, studio mode, preview, recording pause, transition duration,
  // replay saved and the T-bar.
  static constexpr int kSoundKept[] = {12, 14, 16, 22, 23, 24, 27, 28, 29, 30, 33};
  // Every event not listed ends the sound check, before the event's own handling, so a newly
  // handled event number ends it unless it is added above.
  if (std::find(std::begin(kSoundKept), std::end(kSoundKept), event) == std::end(kSoundKept)) soundcheck_end();
  switch (event) {
    case fe::streaming_starting:
    case fe::streaming_stopping:
      // True through both a start and a stop, until the matching started or stopped event arrives.
      stream_starting = true;
      session_recheck();
      break;
    case fe::streaming_started:
    case fe::streaming_stopped:
      host_.meters_stream(event == fe::streaming_started);
      meters_forget();
      stream_starting = false;
      session_recheck();
      break;
    case fe::recording_starting:
    case fe::recording_stopping:
      record_starting = true;
      // Holds a time for a start only; 0 means that no start is being waited for.
      record_asked_ms = event == fe::recording_starting ? host_.now_ms() : 0;
      session_recheck();
      break;
    case fe::recording_started:
    case fe::recording_stopped:
      record_starting = false;
      session_recheck();
      break;
    case fe::scene_changed:
      meters_forget();
      session_recheck();
      break;
    case fe::transition_changed:
    case fe::transition_stopped:
      meters_forget();
      break;
    case fe::scene_collection_changed:
    case fe::profile_changed:
      if (event == fe::profile_changed) host_.meters_stream(false);
      meters_clear();
      ++collection_epoch;
      collection_changing = false;
      break;
    case fe::exit:
    case fe::scripting_shutdown:
      meters_clear();
      sound_.close();
      // Has to be set before the publish at the end of this case, which then writes the fixed
      // closing text.
      closing.store(true);
      busy.store(false);
      // The host reports OBS closed from now on, so the check ends the session with that reason.
      edit_session_check(editor_);
      // Does nothing if the check above has closed the session already; otherwise no session is
      // left open past exit.
      edit_session_close_log(editor_, RefusalCode::obs_closed, OnAirState::obs_closed);
      sync_attach();
      // Pictures stop with OBS, whoever asked for them last.
      if (editor_.frame_wanted || frame_mirror.load()) host_.stop_frame();
      editor_.frame_wanted = false;
      if (env_.hook_global_signals) env_.hook_global_signals(*this, false);
      publish_state(true);
      break;
    case fe::replay_starting:
    case fe::replay_stopping:
      replay_starting = true;
      replay_asked_ms = event == fe::replay_starting ? host_.now_ms() : 0;
      session_recheck();
      break;
    case fe::replay_started:
    case fe::replay_stopped:
      replay_starting = false;
      session_recheck();
      break;
    case fe::finished_loading:
      ++collection_epoch;
      collection_changing = false;
      // Media tidies are turned away until this is set, so the call below is the first that can
      // get through.
      loaded.store(true);
      media_tidy_timer();
      break;
    case fe::vcam_started:
      vcam_start_failed = false;
      vcam_asked_ms = 0;
      session_recheck();
      break;
    case fe::vcam_stopped:
      // vcam_asked_ms still set means that no started event came in between. Asked and then
      // stopped is a failed start; asked, started and later stopped is not, since the started
      // event put it back to 0.
      if (vcam_asked_ms != 0) vcam_start_failed = true;
      vcam_asked_ms = 0;
      session_recheck();
      break;
    case fe::collection_changing:
    case fe::profile_changing:
      meters_clear();
      ++collection_epoch;
      session_recheck();
      // Raised after the recheck, and lowered by scene_collection_changed, profile_changed or
      // finished_loading.
      collection_changing = true;
      break;
    case fe::collection_renamed:
      meters_clear();
      ++collection_epoch;
      session_recheck();
      break;
    case fe::collection_cleanup:
      meters_clear();
      break;
    default:
      break;
  }
}

void EditorCore::media_tidy_timer() {
  if (closing.load() || busy.load() || editor_.session.open || !loaded.load()) return;
  const std::uint64_t now = host_.now_ms();
  // Zero means no tidy has run yet. The time is stored only when one does run, so calls turned
  // away do not push the next one further off.
  if (last_tidy_ms != 0 && now - last_tidy_ms < kMediaTidyGapMs) return;
  last_tidy_ms = now;
  host_.media_tidy(host_.wall_clock());
}

// A dropped request gets no answer in the channel. The log names the failed step, not the
// request's content.
void EditorCore::drop(const char* word) { host_.log(std::string("edit: request dropped (") + word + ")"); }

// Tests run from the cheapest to the costliest: ticket, age and tag form need no read of the slot.
// `session` and `generation` are the receiver's current values, which the ticket must match.
void EditorCore::request(const EditTicket* ticket, std::int64_t time_ns, const char* tag, std::uint32_t session,
                         std::uint32_t generation, bool core_busy, bool core_closing) {
  if (!started_ || !channel_.mapped() || !ticket) return;
  if (ticket->session == 0 || ticket->session != session || ticket->generation != generation) return drop("ticket");
  const std::int64_t now = now_ns();
  // Both times are known to be positive before they are subtracted, so neither difference can
  // overflow.
  if (time_ns <= 0 || now <= 0 || time_ns - now > kRequestAheadNs || now - time_ns > kRequestPastNs)
    return drop("age");
  if (!tag_ok(tag)) return drop("arg");
  // The copy gets the slot's whole room at once, so a retried read never moves the text and
  // leaves an earlier copy behind in freed memory.
  SlotCopy copy;
  copy.text.reserve(kRequestRoom);
  // The slot may already hold a later request than the ticket's, hence the comparison of ids after
  // the read.
  if (!channel_.read_request(copy) || copy.ticket_session != ticket->session ||
      copy.ticket_request != ticket->request)
    return drop("ids");
  char digest[17];
  // tag_ok has made sure of 16 digits after the letter, so the comparison stays within the tag. It
  // ties the copied text to the tag that came with the ticket.
  if (!kvcore::sha256_short_hex(copy.text.data(), copy.text.size(), digest) || std::memcmp(digest, tag + 1, 16) != 0)
    return drop("tag");
  if (core_busy) return drop("busy");
  RequestEnvelope env;
  std::string_view body;
  if (!edit_envelope_parse(copy.text, env, body)) return drop("envelope");
  const std::string kind = edit_request_kind(body);
  const char letter = tag[0];
  const bool closing_now = closing.load() || core_closing;

  // Any one sign of a sound check is enough to come here. soundcheck_route then refuses a mix,
  // such as the right kind with another letter, so it never reaches the general route.
  if (letter == 'b' || kind == "edit.soundcheck" || env.sound_conn != 0) {
    const std::int64_t start = now_ns();
    std::string answer = soundcheck_route(env, body, letter, session, generation, closing_now, start);
    channel_.write_soundcheck(ticket->session, ticket->request, start, answer);
    // From here the slot holds text with a limited life, counted from `start`; soundcheck_tick
    // clears it when that is over.
    sound_slot_text_ = true;
    sound_slot_at_ = start;
    kvcore::wipe_string(answer);
    // Set even after a refusal, so that poll keeps queuing ticks until the slot is cleared.
    soundcheck_active.exchange(true);
    std::fill(copy.text.begin(), copy.text.end(), '\0');
    return;
  }
  if (letter == 'm' || kind == "edit.meters") {
    const std::string answer = meters_route(env, body, letter, kind, generation, ticket->session, closing_now);
    channel_.write_meters(ticket->session, ticket->request, now_ns(), answer);
    return;
  }
  const std::string answer = general_route(env, body, kind, closing_now);
  if (kind == "edit.links" || kind == "edit.paste") {
    // All of the copy's room, not only the text: a paste's link is private.
    copy.text.resize(copy.text.capacity());
    kvcore::wipe_bytes(copy.text.data(), copy.text.size());
    if (env_.request_copy_wiped) env_.request_copy_wiped(copy.text.data(), copy.text.size(), env_.request_copy_param);
    copy.text.clear();
  }
  // Read again, because an exit event may have come while the request was handled.
  if (!closing.load() && !core_closing) {
    // The check that was put off is made before the answer and the state are written, so the state
    // text shows its result.
    if (recheck_owed) {
      recheck_owed = false;
      edit_session_check(editor_);
    }
    sync_attach();
  }
  channel_.write_answer(ticket->session, ticket->request, now_ns(), answer);
  publish_state(true);
}

// Decides who may ask what: the four local kinds are refused to the gaming PC, and other kinds go
// on to edit_dispatch.
std::string EditorCore::general_route(const RequestEnvelope& env, std::string_view body, const std::string& kind,
                                      bool closing_now) {
  if (closing_now) return edit_refusal_short("obs_closed");
  const bool local_only = kind == "edit.stop" || kind == "edit.detach" || kind == "edit.links" ||
                          kind == "edit.paste";
  RequestEnvelope e = env;
  if (!e.local) {
    if (local_only) return edit_refusal_short("bad_field");
    // The envelope's claim can only be lowered here: a grant holds if the host confirms its ggen
    // too. A request without one still goes on, and its handler sees the cleared flag.
    if (e.grant) e.grant = host_.grant_valid(e.ggen);
  } else if (kind != "edit.restore") {
    // Besides the four kinds above, a local request gets through with edit.restore alone.
    if (!local_only) return edit_refusal_short("bad_field");
  }
  // While this is set, signals from the handler's own changes queue no task and session_recheck
  // only leaves a note.
  busy.store(true);
  std::string answer;
  // Both end the pictures, but a stop closes the session at once while a detach leaves it to
  // edit_local_detach.
  if (kind == "edit.stop" || kind == "edit.detach") {
    if (editor_.frame_wanted) host_.stop_frame();
    editor_.frame_wanted = false;
    editor_.frame_not_program = false;
    if (kind == "edit.stop") {
      edit_session_close_log(editor_, RefusalCode::session, OnAirState::idle);
      answer = answer_of("edit.stopped");
    } else {
      answer = edit_local_detach(editor_, body);
    }
  } else if (kind == "edit.links" || kind == "edit.paste") {
    answer = edit_links_request(editor_, body);
  } else {
    // Holds the grant's number just for the length of the dispatch; 0 stands for a local request
    // or none.
    editor_.request_ggen = e.local ? 0 : e.ggen;
    answer = edit_answer_fit(edit_dispatch(editor_, e, body), -1);
    editor_.request_ggen = 0;
  }
  busy.store(false);
  return answer;
}

// An expiry of 0 means that no grant is held, so nothing can lapse. Otherwise it ends by time or
// as soon as the channel carries another grant word.
bool EditorCore::meters_grant_lapsed(std::uint64_t now) const {
  return meters_grant_.expires_at != 0 &&
         (now >= meters_grant_.expires_at || channel_.grant_word() != meters_grant_.ggen);
}

// Drops samples and grant but leaves the channel's slot and the active mirror alone, for use
// within a request that will write an answer anyway.
void EditorCore::meters_reset() {
  host_.meters_release();
  meters_.reset();
  meters_grant_ = MetersGrant{};
}

void EditorCore::meters_clear() {
  meters_reset();
  meters_active.exchange(false);
  channel_.meters_clear();
}

// Unlike meters_clear this keeps the grant, so a running reader goes on with fresh levels after a
// scene or stream change.
void EditorCore::meters_forget() {
  host_.meters_forget_levels();
  meters_.sampled_at = 0;  // the next request samples at once
  channel_.meters_clear();
}

std::string EditorCore::meters_route(const RequestEnvelope& env, std::string_view body, char letter,
                                     const std::string& kind, std::uint32_t generation, std::uint32_t ticket_session,
                                     bool closing_now) {
  const auto now = static_cast<std::uint64_t>(now_ns());
  if (meters_grant_lapsed(now)) meters_clear();
  if (closing_now) return edit_refusal_short("obs_closed");
  MetersRequest req;
  if (env.local || letter != 'm' || kind != "edit.meters" || !edit_meters_request_parse(body, req))
    return edit_refusal_short("bad_field");
  if (!env.grant || env.gen != generation || !host_.grant_valid(env.ggen)) return edit_refusal_short("not_allowed");
  if (!host_.editable()) return edit_refusal_short("busy");
  const MetersGrant& g = meters_grant_;
  // A different grant, generation or ticket session must not continue the levels of the one
  // before.
  if ((g.expires_at != 0 && (now >= g.expires_at || g.ggen != env.ggen)) || g.gen != env.gen ||
      g.ticket_session != ticket_session)
    meters_reset();
  meters_grant_.ggen = env.ggen;
  meters_grant_.gen = env.gen;
  meters_grant_.ticket_session = ticket_session;
  // Each accepted request pushes the expiry forward, so the meters stop by themselves once
  // requests cease.
  meters_grant_.expires_at = now + kMetersGrantNs;
  // Requests that follow closely share one sample; the answer carries its age, so 2,500,000 ns is
  // given as 2 ms.
  if (meters_.sampled_at == 0 || now - meters_.sampled_at >= kMetersResampleNs) {
    MeterSnapshot fresh;
    if (!host_.meters_sample(fresh, now, host_.in_transition())) {
      meters_reset();
      return edit_refusal_short("old_plugin");  // a host without sound meters
    }
    meters_commit(meters_, std::move(fresh), now);
  }
  const std::string answer =
      edit_meters_answer(meters_, req, static_cast<std::int64_t>((now - meters_.sampled_at) / 1'000'000ull));
  meters_active.exchange(true);
  // Asked again because the grant may have ended during sampling; the levels are then dropped
  // instead of sent.
  if (!host_.grant_valid(env.ggen)) {
    meters_clear();
    return edit_refusal_short("not_allowed");
  }
  return answer;
}

// Gathers in one value what a sound check depends on, so that a later context can be compared with
// the saved one.
SoundCheckContext EditorCore::soundcheck_context(std::uint32_t session, std::uint32_t gen, std::uint32_t ggen,
                                                 std::uint64_t sound_conn) {
  SoundCheckContext c;
  const std::uint64_t w = channel_.clip_word();
  // Brings the outputs up to date before the on-air state is read from them.
  host_.refresh_outputs();
  OnAirState state = OnAirState::idle;
  c.ready = host_.on_air_state(state) && !host_.in_transition();
  c.track = host_.sound_track();
  // The channel must still carry this grant, and its clip word must be positive as a signed number
  // and equal to the request's. Otherwise conn is 0, which soundcheck_route refuses.
  const bool confirmed = ggen != 0 && channel_.grant_word() == ggen && static_cast<std::int64_t>(w) > 0 &&
                         w == sound_conn;
  c.conn = confirmed ? sound_conn : 0;
  c.session = session;
  c.gen = gen;
  c.ggen = ggen;
  c.onair_generation = host_.on_air_session();
  c.route_changes = route_changes.load();
  return c;
}

void EditorCore::soundcheck_slot_clear() {
  if (!sound_slot_text_) return;
  channel_.write_soundcheck(0, 0, 0, {});
  sound_slot_text_ = false;
}

// Also stops the host's route watch and empties the slot, so it may be called when no check
// exists.
void EditorCore::soundcheck_end() {
  sound_.discard();
  watched_track.store(0);
  host_.route_watch(false);
  soundcheck_active.exchange(false);
  soundcheck_slot_clear();
}

void EditorCore::soundcheck_tick(std::int64_t now) {
  if (sound_.exists()) {
    // The receiver's live session and generation are put in place of the saved ones where
    // available, so advance() sees when either has changed.
    const SoundCheckContext saved = sound_.saved();
    const std::uint32_t session = env_.rx_session ? env_.rx_session->load() : saved.session;
    const std::uint32_t gen = env_.rx_generation ? env_.rx_generation->load() : saved.gen;
    sound_.advance(soundcheck_context(session, gen, saved.ggen, saved.conn), now);
    if (!sound_.exists()) soundcheck_end();
  }
  if (sound_slot_text_ && now - sound_slot_at_ >= kSoundSlotLifeNs) soundcheck_slot_clear();
  // Stays set while text is in the slot, even without a check, or no tick would come to clear it.
  soundcheck_active.exchange(sound_.exists() || sound_slot_text_);
}

std::string EditorCore::soundcheck_route(const RequestEnvelope& env, std::string_view body, char letter,
                                         std::uint32_t session, std::uint32_t generation, bool closing_now,
                                         std::int64_t now) {
  // An outdated check is advanced or ended first, and the previous answer is cleared before this
  // request is judged.
  soundcheck_tick(now);
  soundcheck_slot_clear();
  if (closing_now) return edit_refusal_short("obs_closed");
  if (env.local || letter != 'b') return edit_refusal_short("bad_field");
  if (!env.grant || env.gen != generation || !host_.grant_valid(env.ggen)) return edit_refusal_short("not_allowed");
  // Compared as exact text, so the same members with other spacing do not count as a health
  // request.
  if (body == "{\"t\":\"edit.soundcheck.health\",\"v\":1}" && env.sound_conn == 0) {
    host_.refresh_outputs();
    const int s = host_.on_air_session();
    OnAirState state = OnAirState::idle;
    const bool idle = host_.on_air_state(state);
    // The output counter is read on both sides of the idle test: an output that came and went
    // between the two reads is noticed by its new number.
    if (idle && host_.on_air_session() == s) {
      if (!host_.grant_valid(env.ggen)) return edit_refusal_short("not_allowed");
      return "{\"t\":\"edit.soundcheck.health\",\"v\":1,\"output\":" + std::to_string(s) + "}";
    }
    return edit_refusal_short("output");
  }
  SoundCheckRequest req;
  if (env.sound_conn == 0 || !edit_soundcheck_request_parse(body, req)) return edit_refusal_short("bad_field");
  const SoundCheckContext c = soundcheck_context(session, generation, env.ggen, env.sound_conn);
  std::string answer;
  const char* code = nullptr;
  if (c.conn == 0) {
    code = "not_allowed";
  } else if (req.act == SoundDo::start && !sound_.exists() && c.ready) {
    watched_track.store(c.track);
    code = host_.route_watch(true) ? sound_.step(req, c, now, answer) : "unavailable";
  } else {
    code = sound_.step(req, c, now, answer);
  }
  if (!sound_.exists()) soundcheck_end();
  // Tested after the step, since grant, routing, output or clip may have changed while it ran. If
  // route_changes was 7 in the context and is 8 now, the answer is wiped and clip_gone is sent.
  if (!host_.grant_valid(env.ggen) || route_changes.load() != c.route_changes ||
      host_.on_air_session() != c.onair_generation || channel_.clip_word() != env.sound_conn) {
    soundcheck_end();
    kvcore::wipe_string(answer);
    code = "clip_gone";
  }
  return code ? edit_refusal_short(code) : answer;
}

}  // namespace kvedit
