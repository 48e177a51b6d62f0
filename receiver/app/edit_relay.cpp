/*
 * Carries edit requests and their answers between the receiver's relay and the OBS side through a
 * shared memory block. post_to_host writes the request slot, announces it on the request channel
 * and wakes the host; the read functions fetch the answer, meters, sound check and state slots,
 * each guarded by a sequence word. Grant and clip words in the same block are swapped atomically.
 * make_receiver_edit_rx gathers these functions into the relay's table, edit_relay_start installs
 * that table's maker and the process-wide hooks, and edit_relay_attach puts the relay in front of
 * a link session's handlers.
 */
#include "receiver/checks/card_checks.h"
#include "receiver/app/edit_relay.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/named_objects.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/app/projector.h"
#include "receiver/app/request_channel.h"
#include "receiver/bridge/edit_mapping.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/core/crypto.h"
#include "receiver/core/secrets.h"
#include "receiver/core/jpeg.h"
#include "receiver/core/json.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"
#include "receiver/link/edit_grants.h"
#include "receiver/panel/api_router.h"
#include "receiver/panel/panel_state.h"

namespace kvrx {

namespace {

using kvedit::EditBlock;
using kvedit::EditSlot;

// Slot times are compared with this monotonic clock. It is signed so that a time slightly ahead
// gives a negative difference instead of a huge one.
std::int64_t now_ns() { return static_cast<std::int64_t>(kvos::system_clock().mono_ns()); }

EditBlock* block_of(kvos::SharedMapping& view) { return static_cast<EditBlock*>(view.data()); }

template <typename T>
T exchange(T& word, T value) {
  // Gives the old value in the same atomic step, which set_edit_grant_word needs to see what it
  // replaced. The word itself is a plain field in shared memory, hence the atomic_ref.
  return std::atomic_ref<T>(word).exchange(value, std::memory_order_seq_cst);
}

// The relay's side of a slot's sequence word: up to 50 tries, 1 ms apart while the writer is in.
bool read_slot(const EditSlot& head, const char* text, std::uint32_t most, std::uint32_t& a, std::uint32_t& b,
               std::int64_t& time, std::string& out, char* buffer) {
  for (int i = 0; i < 50; ++i) {
    // An odd value means a write is under way. An even one is remembered and compared again after
    // the copy.
    const std::uint32_t s = kvbridge::rx_load(head.seq);
    if (s & 1u) {
      kvos::sleep_ms(1);
      continue;
    }
    kvbridge::rx_fence();
    const std::uint32_t n = kvbridge::rx_load(head.length);
    // This number becomes the memcpy size, so it is checked first; a caller's limit must fit its
    // buffer.
    if (n > most) return false;
    std::memcpy(buffer, text, n);
    a = kvbridge::rx_load(head.ticket_session);
    b = kvbridge::rx_load(head.ticket_request);
    time = kvbridge::rx_load(head.time_ns);
    kvbridge::rx_fence();
    // The same value before and after shows that text, ticket and time come from one write. If it
    // went from 8 to 10 meanwhile, the copy is dropped and tried again. The ticket and time
    // outputs may already be overwritten then, while out changes only on success.
    if (kvbridge::rx_load(head.seq) != s) continue;
    if (n == 0) return false;
    // Ends the text at the first NUL, should one come before the stated length.
    out.assign(buffer, strnlen(buffer, n));
    return true;
  }
  return false;
}

// Judges by the time stamp in the OBS state block: it must be under 3 s old and at most 1 s ahead
// of the clock. The std::min keeps the unsigned subtraction from wrapping, so a stamp half a
// second ahead counts as age 0.
bool obs_runs() {
  ObsBlockHolder holder = open_obs_block();
  const ObsBlockView v = holder.view();
  if (!v.ours() || !v.covers(16)) return false;
  const std::uint64_t published = kvbridge::obs_load64(v.block->publish_ns);
  const std::uint64_t now = kvos::system_clock().mono_ns();
  return published != 0 && published <= now + 1'000'000'000ull && now - std::min(now, published) < 3'000'000'000ull;
}

// Lets the relay wait on the same gate as other users of the request channel. The gate takes a
// deadline, so a wait of 250 ms becomes now plus 250000000 ns, and a negative wait counts as none.
class RequestChannelLock : public kvedrx::ChannelLock {
 public:
  bool take_for(std::int64_t wait_ms) override {
    return request_gate().take_until(kvos::system_clock().mono_ns() +
                                     static_cast<std::uint64_t>(wait_ms < 0 ? 0 : wait_ms) * 1'000'000ull);
  }
  void release() override { request_gate().release(); }
};

}  // namespace

// Writes the text first and announces it second, so the slot already holds the request when its
// number goes out. That number therefore has to be predicted, and is checked once the request is
// made.
kvedrx::PostRc post_to_host(char letter, const std::string& text, const std::string& tag, const std::string& kid,
                            std::uint64_t generation, kvedrx::Ticket& ticket) {
  kvbridge::RxBlock* h = channel().main_block.load();
  if (!h) return kvedrx::post_not_posted;
  std::uint32_t session = 0, expected = 0;
  {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    // At the highest counter value the next number would wrap, so nothing is posted.
    if (st.request_counter == 0xFFFFFFFFu) return kvedrx::post_not_posted;
    session = kvbridge::rx_load(h->session_id);
    // The number the next request should get: session 1000 with 4 requests made gives 1005. The
    // state lock is released afterwards, so another request could still take it.
    expected = session + st.request_counter + 1;
  }
  {
    kvos::SharedMapping view;
    // If the block cannot be opened, a freshly published OBS state block means that OBS runs with
    // a plug-in that lacks it; otherwise OBS is reported as closed.
    const int rc = kvbridge::open_edit_mapping(view, true);
    if (rc != 0 || text.size() >= kvedit::kRequestRoom)
      return rc == 2 || obs_runs() ? kvedrx::post_old_plugin : kvedrx::post_obs_closed;
    EditSlot& head = block_of(view)->request.head;
    char* room = block_of(view)->request.text;
    const std::uint32_t s = kvbridge::rx_load(head.seq);
    // Marks the slot as being written: 6 becomes 7 here and 8 at the end. The OR also copes with a
    // value already odd, so 7 stays 7 and still ends at 8.
    kvbridge::rx_store(head.seq, s | 1u);
    kvbridge::rx_fence();
    std::memcpy(room, text.data(), text.size());
    // The reason the size check above demands less than the full room: the terminator takes one
    // more byte.
    room[text.size()] = '\0';
    kvbridge::rx_store(head.length, static_cast<std::uint32_t>(text.size()));
    kvbridge::rx_store(head.ticket_session, session);
    kvbridge::rx_store(head.ticket_request, expected);
    kvbridge::rx_store(head.time_ns, now_ns());
    kvbridge::rx_fence();
    kvbridge::rx_store(head.seq, (s | 1u) + 1u);
  }
  // Brings the grant word up to date before the request is announced, so the host does not meet
  // the new request with an old grant.
  notify_edit_host();
  ObsRequest record;
  record.argument = std::string(1, letter) + tag;
  const SenderRef guard{kid, generation};
  // With a kid, the guard ties the request to that sender and pairing generation, and a refusal is
  // reported as not active. Without one no guard is passed.
  if (!obs_apply_request(13, record, nullptr, kid.empty() ? nullptr : &guard))
    return kid.empty() ? kvedrx::post_not_posted : kvedrx::post_not_active;
  // Another request took the predicted number, so the ticket in the slot does not match this one
  // and the post counts as failed.
  if (record.request_id != expected) return kvedrx::post_not_posted;
  wake_edit_host();
  ticket = {session, expected};
  return kvedrx::post_ok;
}

// Clears the request text once it is no longer wanted, but only while the slot still carries this
// ticket; a newer request is left alone.
void forget_edit_request(const kvedrx::Ticket& ticket) {
  kvos::SharedMapping view;
  if (kvbridge::open_edit_mapping(view, true) != 0) return;
  EditSlot& head = block_of(view)->request.head;
  if (kvbridge::rx_load(head.ticket_session) != ticket.block_session ||
      kvbridge::rx_load(head.ticket_request) != ticket.request_id)
    return;
  const std::uint32_t s = kvbridge::rx_load(head.seq);
  kvbridge::rx_store(head.seq, s | 1u);
  kvbridge::rx_fence();
  // Wipes the whole room, not just the current length, so remains of an earlier, longer request go
  // too.
  kvcore::wipe_bytes(block_of(view)->request.text, kvedit::kRequestRoom);
  kvbridge::rx_store(head.length, 0u);
  kvbridge::rx_fence();
  kvbridge::rx_store(head.seq, (s | 1u) + 1u);
}

bool read_edit_answer_slot(std::uint32_t& a, std::uint32_t& b, std::string& text) {
  kvos::SharedMapping view;
  if (kvbridge::open_edit_mapping(view, false) != 0) return false;
  const EditBlock* blk = block_of(view);
  // Plain bytes: on Windows a thread-local object with a destructor crashes its thread's end.
  static thread_local char buffer[kvedit::kAnswerRoom];
  std::int64_t time = 0;
  // One byte below the buffer size. No age check is made here; the caller gets the ticket numbers
  // to match the answer with its request.
  return read_slot(blk->answer.head, blk->answer.text, kvedit::kAnswerRoom - 1, a, b, time, text, buffer);
}

bool read_edit_meters_slot(std::uint32_t& a, std::uint32_t& b, std::string& text) {
  kvos::SharedMapping view;
  if (kvbridge::open_edit_mapping(view, false) != 0) return false;
  const EditBlock* blk = block_of(view);
  char buffer[kvedit::kMetersRoom];
  std::int64_t time = 0;
  if (!read_slot(blk->meters.head, blk->meters.text, 1024, a, b, time, text, buffer)) return false;
  const std::int64_t now = now_ns();
  // Levels older than 800 ms or stamped in the future are refused, so the last values of a writer
  // that stopped do not pass as current.
  return time > 0 && time <= now && now - time <= 800'000'000;
}

bool read_edit_soundcheck_slot(std::uint32_t& a, std::uint32_t& b, std::string& text) {
  kvos::SharedMapping view;
  if (kvbridge::open_edit_mapping(view, false) != 0) return false;
  const EditBlock* blk = block_of(view);
  // Held in a string sized for the whole slot, which keeps it off the stack and lets wipe_string
  // clear it.
  std::string buffer(kvedit::kSoundcheckRoom, '\0');
  std::int64_t time = 0;
  bool ok = read_slot(blk->soundcheck.head, blk->soundcheck.text, kvedit::kSoundcheckRoom - 1, a, b, time, text,
                      buffer.data());
  // The slot carries sound: nothing of it stays behind in this buffer.
  kvcore::wipe_string(buffer);
  const std::int64_t now = now_ns();
  ok = ok && time > 0 && time <= now && now - time < 500'000'000;
  // read_slot may have filled the text before the age check failed, so stale sound is wiped from
  // the caller's string as well.
  if (!ok) kvcore::wipe_string(text);
  return ok;
}

std::string read_edit_state_slot() {
  kvos::SharedMapping view;
  if (kvbridge::open_edit_mapping(view, true) != 0) return {};
  EditBlock* blk = block_of(view);
  // Every call moves the watch time to 5 s from now, even when the read below fails. This write is
  // why the block is opened with true here, unlike in the other readers.
  kvbridge::rx_store(blk->watch_until, now_ns() + 5'000'000'000);
  char buffer[kvedit::kStateRoom];
  std::uint32_t a = 0, b = 0;
  std::int64_t time = 0;
  std::string text;
  if (!read_slot(blk->state.head, blk->state.text, 1023, a, b, time, text, buffer)) return {};
  const std::int64_t now = now_ns();
  // Accepts a state up to 3 s old and, unlike the meters, up to 1 s ahead.
  if (time <= 0 || now - time > 3'000'000'000 || time - now > 1'000'000'000) return {};
  return text;
}

void wake_edit_host() {
  // When the event cannot be opened nothing is signalled and no error is reported.
  kvos::NamedEvent e = kvos::NamedEvent::open(kvedit::kEditWakeName);
  if (e) e.set();
}

bool set_edit_clip_word(std::int64_t value) {
  {
    kvos::SharedMapping view;
    if (kvbridge::open_edit_mapping(view, true) != 0) return false;
    exchange(block_of(view)->clip_word, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value))));
  }
  // Only clearing the clip wakes the host, and only after the mapping's scope has ended.
  if (value == 0) wake_edit_host();
  return true;
}

// Stores the grant generation, 0 meaning none. Going from 5 to 6 or from 5 to 0 clears the clip
// word and wakes the host; going from 0 to 5, or storing 5 again, does neither.
bool set_edit_grant_word(std::uint64_t value) {
  bool clear = false;
  {
    kvos::SharedMapping view;
    if (kvbridge::open_edit_mapping(view, true) != 0) return false;
    EditBlock* blk = block_of(view);
    const std::uint64_t old = exchange(blk->grant_word, value);
    clear = value == 0 || (old != 0 && old != value);
    // A clip set under the earlier grant must not carry on under the next one.
    if (clear) exchange(blk->clip_word, std::uint64_t{0});
  }
  if (clear) wake_edit_host();
  return true;
}

void notify_edit_host() {
  static std::mutex notice_lock;
  // Held from reading the pairing to writing the word, so two callers cannot store their results
  // in the wrong order. The state mutex is released before the edit block lock is taken; keep it
  // so, to avoid holding both.
  std::lock_guard<std::mutex> notice(notice_lock);
  std::string kid;
  {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.paired && !st.paired_pcs.empty()) kid = st.paired_pcs.front().kid;
  }
  std::lock_guard<std::mutex> block(kvlink::edit_block_lock());
  const kvlink::EditGrants::Entry grant = kid.empty() ? kvlink::EditGrants::Entry{} : kvlink::edit_grants().get(kid);
  // With no paired PC the entry is empty and off, so 0 is written and an older grant is withdrawn.
  set_edit_grant_word(grant.on ? grant.generation : 0);
}

int projector_state_of(const std::string& status) { return kvchecks::parse_active_avail(status); }

void make_receiver_edit_rx(kvedrx::Rx& rx) {
  // Static because the table keeps only a pointer to it, which must stay valid after this function
  // returns.
  static RequestChannelLock lock;
  rx.channel_lock = &lock;
  rx.request_timeout_ms = 5000;
  rx.reply_timeout_ms = 5000;
  rx.poll_ms = 10;
  rx.peer_now = [](const std::string& kid) {
    kvedrx::PeerNow p;
    State& st = state();
    std::lock_guard<std::mutex> l(st.mutex);
    // During a stop or restart the peer comes back with default values, as if the kid were not in
    // the list.
    if (stop_requested.load() || restart_pending.load()) return p;
    p.generation = st.pairing_generation;
    for (std::size_t i = 0; i < st.paired_pcs.size(); ++i) {
      if (st.paired_pcs[i].kid != kid) continue;
      p.linked = st.paired;
      // Only the first PC in the list can be active. With two paired PCs the second is linked but
      // not active.
      p.active = i == 0 && st.paired;
      p.name = st.paired_pcs[i].name;
      break;
    }
    return p;
  };
  rx.current_peer = [](std::string& kid, std::string& name, std::uint64_t& generation) {
    State& st = state();
    std::lock_guard<std::mutex> l(st.mutex);
    // The three outputs are left untouched when nobody is paired.
    if (!st.paired || st.paired_pcs.empty()) return false;
    kid = st.paired_pcs.front().kid;
    name = st.paired_pcs.front().name;
    generation = st.pairing_generation;
    return true;
  };
  rx.grant_now = [](const std::string& kid) {
    const kvlink::EditGrants::Entry e = kvlink::edit_grants().get(kid);
    return kvedrx::GrantNow{e.on, e.generation, e.since};
  };
  rx.set_grant = [](const std::string& kid, bool on) {
    const bool ok = kvlink::edit_grants().update(kid, on, kvcore::unix_seconds());
    // Runs after the update because it reads the grant store afresh, and runs even if the update
    // failed. The result returned is that of the update alone.
    notify_edit_host();
    return ok;
  };
  rx.digest_tag = [](const std::string& text) {
    // Room for 16 hex digits and a terminator. A failed hash gives an empty tag.
    char out[17];
    return kvcore::sha256_short_hex(text.data(), text.size(), out) ? std::string(out, 16) : std::string();
  };
  rx.post = post_to_host;
  rx.forget_request = forget_edit_request;
  rx.read_answer = read_edit_answer_slot;
  rx.read_meters = read_edit_meters_slot;
  rx.read_soundcheck = read_edit_soundcheck_slot;
  rx.set_clip = set_edit_clip_word;
  rx.feed_generation = [] {
    State& st = state();
    std::lock_guard<std::mutex> l(st.mutex);
    return static_cast<std::uint64_t>(st.feed_generation);
  };
  rx.read_state = read_edit_state_slot;
  rx.projector_state = [] { return projector_state_of(read_projector_status()); };
  rx.tick_ms = [] { return static_cast<std::int64_t>(kvos::tick_ms()); };
  rx.unix_time = [] { return kvcore::unix_seconds(); };
  rx.sleep_ms = [](std::uint32_t ms) { kvos::sleep_ms(ms); };
  rx.log_line = [](const std::string& text) { kvlog::out("%s\n", kvlog::text(text).c_str()); };
  rx.read_frame_pix = kvedrx::read_edit_frame_pix;
  rx.jpeg_encode = kvcore::jpeg_encode;
  // The sound check runs in the process's relay; a parsed request is its one canonical text again.
  rx.soundcheck_health = [](const std::string& kid, std::uint64_t generation) {
    return kvedrx::edit_rx().soundcheck_health_reply("{\"t\":\"edit.soundcheck.health\",\"v\":1}", kid, generation);
  };
  rx.soundcheck = [](const kvedrx::SoundcheckRequest& r, const std::string& kid, std::uint64_t generation,
                     std::int32_t conn) {
    return kvedrx::edit_rx().soundcheck_reply(r, kvedrx::soundcheck_request_json(r), kid, generation, conn);
  };
}

void edit_relay_start() {
  kvedrx::make_edit_rx = make_receiver_edit_rx;
  kvlink::EditRelayServices& s = kvlink::edit_relay_services();
  // The same mutex notify_edit_host holds while it changes the grant word, so both sides take
  // turns on the block.
  s.relay_lock = &kvlink::edit_block_lock();
  s.open_edit_block = [](kvlink::EditBlockView& v) {
    // Shared ownership keeps the mapping open after this lambda returns, since v.base points into
    // it. Calling close replaces the mapping with an empty one, after which base must not be used.
    auto view = std::make_shared<kvos::SharedMapping>();
    if (kvbridge::open_edit_mapping(*view, true) != 0) return false;
    v.base = static_cast<std::uint8_t*>(view->data());
    v.size = view->size();
    v.close = [view] { *view = kvos::SharedMapping(); };
    return true;
  };
  s.wake_edit_host = wake_edit_host;
  s.session_busy = [] { return kvedrx::edit_rx().busy(); };
  s.stop_session = [] { kvedrx::edit_rx().stop(); };
  kvpanel::panel_program().edit_status = [] { return kvedrx::edit_rx().status_json(); };
  kvpanel::set_feature_hook("edit", [](kvpanel::ApiCall& c) {
    return kvedrx::edit_panel_route(c.path, c.method, c.arg, c.status);
  });
}

// Wraps the handlers already in place, so it must run after they are set; setting them later would
// drop the relay. Calling it twice on the same services would wrap the relay around itself.
void edit_relay_attach(kvlink::SessionServices& services) {
  auto next = services.handler;
  services.handler = [next](std::string_view kind, const std::string& message,
                            const kvlink::MessageContext& ctx) -> std::optional<std::string> {
    // The dot is part of the match, so a kind such as editor goes on to the earlier handler. A
    // kind shorter than five characters just fails the comparison.
    if (kind.substr(0, 5) == "edit.")
      return kvedrx::edit_rx_request(message, ctx.kid, ctx.v4, ctx.active, ctx.generation, ctx.conn, true);
    return next ? next(kind, message, ctx) : std::nullopt;
  };
  auto ended = services.on_session_end;
  services.on_session_end = [ended](std::int32_t conn) {
    // The relay lets go of the connection before the earlier callback runs, which may be unset.
    kvedrx::edit_detach(conn);
    if (ended) ended(conn);
  };
}

}  // namespace kvrx
