/*
 * Connects the sync checks and the capture-card checks to the running receiver. Each of the two
 * check objects gets a table of callbacks that reach the plug-in through the request channel and
 * the shared OBS and card blocks, and is built on first use and then kept for good. Control
 * session messages come in through a wrapped handler, status polls through cue_status, and panel
 * calls through feature hooks. Receiver state is read under its mutex, and the shared blocks are
 * opened before that mutex is taken or while it is free.
 */
#include "receiver/app/check_wiring.h"

#include <atomic>

#include "receiver/app/obs_state_readers.h"
#include "receiver/app/projector.h"
#include "receiver/app/request_channel.h"
#include "receiver/checks/card_checks.h"
#include "receiver/checks/card_sound.h"
#include "receiver/checks/check_driver.h"
#include "receiver/checks/music_fix.h"
#include "receiver/checks/sync_point.h"
#include "receiver/checks/test_cues.h"
#include "receiver/link/rx_process.h"
#include "receiver/panel/api_router.h"
#include "receiver/panel/panel_state.h"

namespace kvrx {

namespace {

// Both flags are written by the attach calls and read later from session and panel threads, hence
// atomics.
std::atomic<bool> g_av_check{false};
std::atomic<bool> g_standalone{false};

std::uint64_t now_ns() { return channel().clock->mono_ns(); }

// The holder stays alive until the state has been computed, since the view is taken from it. The
// result packs two values: the state word in the low 32 bits and the change generation in the high
// 32.
std::uint64_t obs_now(std::uint64_t now) {
  const ObsBlockHolder obs = open_obs_block();
  return obs_binding_state(obs.view(), now);
}

// Sends one check step as request kind 14 and waits for its answer. The caller can tell two
// failures apart: posted false means nothing was sent and the other fields keep their defaults,
// while posted true with answered false means the plug-in did not answer.
kvchecks::PluginStep ask_plugin(const std::string& argument, const SenderRef& sender) {
  kvchecks::PluginStep step;
  ObsRequest record;
  record.argument = argument;
  step.posted = obs_apply_request(14, record, nullptr, &sender);
  if (!step.posted) return step;
  // Kept even if no answer comes: reply_of uses these three to look up the text that belongs to
  // this very request.
  step.session_id = record.session_id;
  step.request_id = record.request_id;
  step.request_ns = static_cast<std::uint64_t>(record.time_ns);
  ObsAnswer answer;
  step.answered = obs_request_answer(record, answer);
  step.code = answer.code;
  step.word = answer.text;
  step.value = static_cast<std::uint64_t>(answer.value);
  return step;
}

std::string reply_of(const kvchecks::PluginStep& step) {
  const CardBlockHolder card = open_card_block();
  const kvbridge::CardBlock* b = card.block();
  if (!b) return {};
  return slot_reply_text(*b, step.session_id, step.request_id, step.request_ns, step.value);
}

// The function-local static makes the first call build the driver exactly once, even when threads
// race for it.
kvchecks::CheckDriver& driver() {
  static kvchecks::CheckDriver* d = [] {
    kvchecks::CheckEnv env;
    env.state = &state();
    env.now_ns = now_ns;
    env.obs_read = obs_now;
    // Taken with a deadline, so a check step that finds another request in flight gives up and
    // reports busy instead of waiting without end.
    env.lock_take = [](std::uint64_t deadline) { return request_gate().take_until(deadline); };
    env.lock_release = [] { request_gate().release(); };
    env.ask = ask_plugin;
    env.reply = reply_of;
    env.holds = &kvcapture::check_holds();
    env.checks = &kvcapture::test_sound_checks();
    env.music = &kvchecks::music_check_result();
    return new kvchecks::CheckDriver(std::move(env));  // sessions may still run at exit
  }();
  return *d;
}

// One snapshot of OBS for the card checks. The block state is 0 when OBS is not answering and 2
// when it is streaming, so any other value means answering but not streaming.
kvchecks::ObsLook obs_look() {
  const ObsBlockHolder h = open_obs_block();
  const ObsBlockView v = h.view();
  const std::uint64_t now = now_ns();
  kvchecks::ObsLook o;
  const int live = obs_block_state(v, now, nullptr, nullptr, nullptr);
  o.answering = live != 0;
  o.streaming = live == 2;
  o.state = static_cast<std::uint32_t>(obs_binding_state(v, now));
  // The block's fields are read only when OBS answers; otherwise recording keeps its default.
  if (o.answering) {
    std::int32_t recording = 0;
    sequence_read(v.block->live_seq, 16, [&] { recording = v.block->recording; });
    o.recording = recording != 0;
  }
  return o;
}

// Slot A of the card block, fresh; asks the plug-in to keep publishing it for 5 s more.
std::string card_slot_a(bool& present) {
  const CardBlockHolder card = open_card_block();
  kvbridge::CardBlock* b = card.block();
  // Lets the caller tell a missing block from a slot that gave no text, as both return an empty
  // string.
  present = b != nullptr;
  if (!b) return {};
  kvbridge::rx_store(b->watch_until_ns, static_cast<std::uint64_t>(now_ns() + 5'000'000'000ull));
  return kvchecks::fresh_slot_text(b->slot_a, now_ns, [](std::uint32_t ms) { sequence_pause(ms); });
}

// Fits card_slot_a to the sound watch, which takes a reader without the present flag.
std::string card_slot_a_text() {
  bool present = false;
  return card_slot_a(present);
}

// Built once like driver(). The callbacks look up their values at each call, so flags and pointers
// set after this point still take effect.
kvchecks::CardChecks& card() {
  static kvchecks::CardChecks* c = [] {
    kvchecks::CardEnv env;
    env.state = &state();
    env.now_ns = now_ns;
    env.unix_s = [] { return static_cast<std::uint64_t>(channel().clock->unix_ms() / 1000); };
    env.sleep = [](std::uint32_t ms) { sequence_pause(ms); };
    env.stopping = [] { return stop_requested.load(); };
    env.request = [](const std::string& command, std::string& reply, std::string& error, int& status) {
      return obs_request_wait(command, reply, error, status);
    };
    env.obs = obs_look;
    env.card_state = card_slot_a;
    env.projector_status = read_projector_status;
    env.standalone = [] { return g_standalone.load(); };
    env.sound_line = [] {
      // The watch is registered only after this object is built, so the pointer can still be null;
      // the line is then empty.
      kvchecks::CardSoundWatch* w = kvchecks::card_sound();
      return w ? w->line() : std::string();
    };
    env.holds = &kvcapture::check_holds();
    env.checks = &kvcapture::test_sound_checks();
    return new kvchecks::CardChecks(std::move(env));  // panel and session threads may still run at exit
  }();
  return *c;
}

std::string api_card(kvpanel::ApiCall& c) { return card().api(c.method, c.arg, c.status); }

// Builds the check part of a status poll. The state lock is taken twice: first to learn whether
// card mode is on, then to assemble the reply, with the card block read in between.
std::string cue_status(const std::string& poll, const kvlink::MessageContext& ctx, std::int64_t& asked,
                       std::string& why) {
  const std::uint64_t now = now_ns();
  const std::uint64_t obs = obs_now(now);  // mapped before the state lock
  State& st = state();
  bool card_mode = false;
  {
    std::lock_guard<std::mutex> l(st.mutex);
    // A poll from any sender but the active one gets an empty part and changes nothing.
    if (!st.is_active_sender({ctx.kid, ctx.generation})) return {};
    card_mode = st.card_mode;
  }
  // The card block is read outside the state lock.
  const std::string summary = card_mode ? card().state_json() : std::string();
  const std::string offer = card().request_json();
  std::lock_guard<std::mutex> l(st.mutex);
  // Asked again because the lock was free in between and another sender may have become active;
  // its state must not be written from this poll.
  if (!st.is_active_sender({ctx.kid, ctx.generation})) return {};
  st.poll_extras = kvchecks::dc_play_min_json(poll);
  // The sync point takes seconds, so 2,500,000,000 ns is passed as 2.5. It also gets the card
  // summary, which is empty outside card mode.
  std::string out = summary + kvchecks::sync_point_json(st, static_cast<double>(now) / 1e9, summary) + offer;
  // Test cues are offered on encrypted sessions only. asked and why go in with the caller's values
  // from before and come back updated; without encryption both stay as they were.
  if (ctx.encrypted) {
    kvchecks::TestAsk ask{asked, why};
    out += kvchecks::cue_poll_part(st, poll, ctx.generation, ask, g_av_check.load(), obs,
                                   static_cast<std::int64_t>(now));
    asked = ask.last_want;
    why = std::move(ask.why);
  }
  return out;
}

// Arms the cues under the state lock, with the OBS state read beforehand. An empty reason means
// armed; any other text goes back as the 409 error.
std::string api_test(kvpanel::ApiCall& c) {
  const std::uint64_t now = now_ns();
  const std::uint64_t obs = obs_now(now);
  std::string why;
  {
    State& st = state();
    std::lock_guard<std::mutex> l(st.mutex);
    why = kvchecks::api_test_cues(st, obs, static_cast<std::int64_t>(now));
  }
  if (!why.empty()) return kvpanel::error_reply(c.status, 409, why);
  c.status = 200;
  return "{\"ok\":1}";
}

// The live-state block's change generation, 0 unless the block reads valid and fresh.
std::int32_t obs_generation_now(std::uint64_t now) {
  const std::uint64_t obs = obs_now(now);
  const auto word = static_cast<std::uint32_t>(obs);
  // Example: 0x0000000700000001 has state word 1 and gives generation 7, while 0x0000000700000003
  // has word 3 and gives 0.
  if (word == 3 || word == 4) return 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(obs >> 32));
}

// Passes the current feed and OBS generations along with the stored result, so the fix can be held
// to the feed and OBS state of this moment.
std::string api_musicfix_route(kvpanel::ApiCall& c) {
  const auto sending = static_cast<std::uint32_t>(state().active_feed_generation());
  const std::int32_t obs = obs_generation_now(now_ns());
  return kvchecks::api_musicfix(kvchecks::music_check_result(), c.method, c.arg, sending, obs, c.status,
                                obs_request_wait);
}

}  // namespace

// Wraps the handler already in services, so a handler that should still be reached must be set
// before this call. Kinds not dealt with here fall through to it.
void checks_attach(kvlink::SessionServices& services, bool av_check) {
  g_av_check.store(av_check);
  kvchecks::check_driver() = &driver();
  // Copied by value: services.handler is replaced on the next line, and a reference to it would
  // make the wrapper call itself.
  auto next = services.handler;
  services.handler = [next](std::string_view kind, const std::string& message,
                            const kvlink::MessageContext& ctx) -> std::optional<std::string> {
    if (kind == "check.prepare" || kind == "check.start" || kind == "check.sample" || kind == "check.cancel") {
      // Logins older than link v3 cannot carry the check; another gaming PC does not drive it.
      if (!ctx.encrypted) return kvchecks::check_result_json(3, 0, 0, 0, 0);
      if (!ctx.active) return kvchecks::check_result_json(9, 0, 0, 0, 0);
      return kvchecks::run_sync_check(kind, message, {ctx.kid, ctx.generation});
    }
    // The session hands over only the active gaming PC's acks.
    if (kind == "card.sync.ack") return card().on_ack(message);
    // With no earlier handler the kind is reported as not handled.
    return next ? next(kind, message, ctx) : std::nullopt;
  };
  services.cue_status = cue_status;
}

void set_test_cue_route() {
  kvpanel::set_feature_hook("test", api_test);
  kvpanel::set_feature_hook("musicfix", api_musicfix_route);
  kvpanel::panel_program().obs_generation = obs_generation_now;
}

// The card checks and the sound watch are both registered before the "card" route, so a panel call
// finds them in place. The watch is a static, so a repeated call keeps the first one.
void card_checks_start(bool standalone) {
  g_standalone.store(standalone);
  kvchecks::card_checks() = &card();
  static kvchecks::CardSoundWatch watch(state(), card_slot_a_text);
  kvchecks::card_sound() = &watch;
  kvpanel::set_feature_hook("card", api_card);
}

}  // namespace kvrx
