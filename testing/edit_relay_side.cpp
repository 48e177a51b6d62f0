/*
 * Passes text and control words through the shared edit block from the relay's end. A post puts
 * its text into the request slot under a predicted ticket, announces it on the request channel and
 * then sets the wake event, in that order, so the text is in place before anyone is told of it.
 * Replies, meters, sound check and state come back through slots of their own, and each reader
 * applies its own age rule to the time stamp in the slot. The grant and clip words lie outside the
 * slots and are swapped as single atomics. The class keeps no state between calls.
 */
#include "testing/edit_relay_side.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "receiver/app/request_channel.h"
#include "receiver/bridge/edit_mapping.h"
#include "receiver/bridge/rx_block.h"
#include "receiver/core/crypto.h"
#include "receiver/link/rx_state.h"

namespace kvtest {
namespace {

using kvedit::EditBlock;

// Swaps a plain field of the mapping atomically and gives back the old value. T is deduced from
// both arguments, so callers spell out std::uint64_t for the new value.
template <typename T>
T xchg(T& f, T v) {
  return std::atomic_ref<T>(f).exchange(v, std::memory_order_seq_cst);
}

EditBlock* block_of(kvos::SharedMapping& view) { return static_cast<EditBlock*>(view.data()); }

}  // namespace

// The sequence word is odd while the fields change and even once they are whole: from 4 it goes to
// 5 and then 6. The caller must keep the body shorter than the slot's room, because the terminator
// is written right behind it.
void relay_slot_write(kvedit::EditSlot& head, char* text, std::uint32_t ts, std::uint32_t tr, std::int64_t time_ns,
                      std::string_view body) {
  const std::uint32_t s = kvbridge::rx_load(head.seq);
  kvbridge::rx_store(head.seq, s | 1u);
  kvbridge::rx_fence();
  std::memcpy(text, body.data(), body.size());
  text[body.size()] = '\0';
  kvbridge::rx_store(head.length, static_cast<std::uint32_t>(body.size()));
  kvbridge::rx_store(head.ticket_session, ts);
  kvbridge::rx_store(head.ticket_request, tr);
  kvbridge::rx_store(head.time_ns, time_ns);
  kvbridge::rx_fence();
  // A word that was already odd also ends even: 5 stays 5 during the write and becomes 6.
  kvbridge::rx_store(head.seq, (s | 1u) + 1u);
}

void relay_slot_hold(kvedit::EditSlot& head, bool odd) {
  const std::uint32_t s = kvbridge::rx_load(head.seq);
  kvbridge::rx_store(head.seq, odd ? (s | 1u) : ((s | 1u) + 1u));
  kvbridge::rx_fence();
}

// Copies the slot between two loads of the sequence word and accepts the copy only if both are
// equal and even. An empty result means the slot held no text, its length did not fit, or no
// steady copy came within the tries.
std::optional<EditSlotText> relay_slot_read(const kvedit::EditSlot& head, const char* text, std::uint32_t room) {
  for (int i = 0; i < 50; ++i) {
    const std::uint32_t s = kvbridge::rx_load(head.seq);
    if (s & 1u) {
      kvos::sleep_ms(1);
      continue;
    }
    kvbridge::rx_fence();
    const std::uint32_t n = kvbridge::rx_load(head.length);
    // The length comes from shared memory, so it is checked before the copy. Otherwise a bad value
    // would read past the text array.
    if (n >= room) return std::nullopt;
    EditSlotText out;
    out.text.assign(text, n);
    out.ticket_session = kvbridge::rx_load(head.ticket_session);
    out.ticket_request = kvbridge::rx_load(head.ticket_request);
    out.time_ns = kvbridge::rx_load(head.time_ns);
    kvbridge::rx_fence();
    // A writer came in during the copy, so the text and ticket may belong to different messages.
    // The next try starts without a sleep.
    if (kvbridge::rx_load(head.seq) != s) continue;
    if (n == 0) return std::nullopt;
    // Cuts the text at the first zero byte, should the stored length reach beyond it.
    out.text.resize(std::strlen(out.text.c_str()));
    return out;
  }
  return std::nullopt;
}

// The digest buffer holds 16 digits and a terminator, so a good tag is 17 characters long with its
// letter. A failed hash gives an empty string, which post() detects by the length.
std::string edit_tag(char letter, std::string_view text) {
  char digest[17];
  if (!kvcore::sha256_short_hex(text.data(), text.size(), digest)) return {};
  return std::string(1, letter) + digest;
}

// The key id and name are inserted without escaping, so they must not contain quotes or
// backslashes. A sound_conn of 0 leaves that member out.
std::string edit_envelope(std::string_view kid, std::uint64_t gen, int grant, std::uint64_t ggen,
                          std::string_view name, int local, std::uint64_t sound_conn) {
  std::string out = "{\"kid\":\"" + std::string(kid) + "\",\"gen\":" + std::to_string(gen) +
                    ",\"grant\":" + std::to_string(grant) + ",\"ggen\":" + std::to_string(ggen) + ",\"name\":\"" +
                    std::string(name) + "\",\"local\":" + std::to_string(local);
  if (sound_conn) out += ",\"sound_conn\":" + std::to_string(sound_conn);
  return out + "}";
}

std::int64_t EditRelaySide::now_ns() const { return static_cast<std::int64_t>(kvos::system_clock().mono_ns()); }

EditOpen EditRelaySide::open(kvos::SharedMapping& view, bool write) const {
  switch (kvbridge::open_edit_mapping(view, write)) {
    case 0: return EditOpen::ready;
    case 2: return EditOpen::wrong_version;
    default: return EditOpen::absent;
  }
}

bool EditRelaySide::hold_request_slot(bool odd) const {
  kvos::SharedMapping view;
  if (open(view, true) != EditOpen::ready) return false;
  relay_slot_hold(block_of(view)->request.head, odd);
  return true;
}

// Each failure returns early with an error word and ok still false. The fields filled so far stay
// in the result.
EditRelaySide::Posted EditRelaySide::post(char letter, std::string_view text, const std::string* tag) const {
  Posted p;
  // One byte is kept for the terminator, so a text of exactly the room's size is already too big.
  if (text.size() >= kvedit::kRequestRoom) {
    p.error = "too_big";
    return p;
  }
  p.tag = tag ? *tag : edit_tag(letter, text);
  // Only a computed tag is checked. A tag from the caller goes out as it is, so that tests can
  // post a wrong one.
  if (!tag && p.tag.size() != 17) {
    p.error = "not_active";
    return p;
  }
  kvrx::GateHold gate(kvrx::request_gate().take_until(kvos::system_clock().mono_ns() + 5'000'000'000ull));
  if (!gate.taken()) {
    p.error = "not_active";
    return p;
  }
  kvbridge::RxBlock* h = kvrx::channel().main_block.load();
  if (!h) {
    p.error = "not_active";
    return p;
  }
  {
    kvrx::State& s = kvrx::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The slot must carry the ticket before the channel hands it out, so it is worked out here:
    // session 1000 with a counter of 4 gives request 1005. The comparison after the post catches a
    // wrong prediction.
    p.session = kvbridge::rx_load(h->session_id);
    p.request = p.session + s.request_counter + 1;
  }
  {
    kvos::SharedMapping view;
    const EditOpen o = open(view, true);
    if (o != EditOpen::ready) {
      p.error = o == EditOpen::wrong_version ? "old_plugin" : "obs_closed";
      return p;
    }
    EditBlock* b = block_of(view);
    // relay_slot_write leaves the word even, which would end a hold set by hold_request_slot. The
    // hold is therefore noted before the write and put back after it.
    const bool held = kvbridge::rx_load(b->request.head.seq) & 1u;
    relay_slot_write(b->request.head, b->request.text, p.session, p.request, now_ns(), text);
    if (held) relay_slot_hold(b->request.head, true);  // a test keeps the writer "inside"
  }
  kvrx::ObsRequest record;
  record.argument = p.tag;
  // By now the slot is already written, so on this failure its text stays there under a ticket
  // that was not confirmed.
  if (!kvrx::obs_apply_request(13, record, nullptr, nullptr) || record.request_id != p.request) {
    p.error = "not_active";
    return p;
  }
  gate.release();
  p.ok = true;
  // The result of the wake is ignored: the request counts as posted even if the event could not be
  // opened.
  wake();
  return p;
}

std::optional<EditSlotText> EditRelaySide::read_answer() const {
  kvos::SharedMapping view;
  if (open(view, false) != EditOpen::ready) return std::nullopt;
  const EditBlock* b = block_of(view);
  return relay_slot_read(b->answer.head, b->answer.text, kvedit::kAnswerRoom);
}

std::optional<EditSlotText> EditRelaySide::read_meters() const {
  kvos::SharedMapping view;
  if (open(view, false) != EditOpen::ready) return std::nullopt;
  const EditBlock* b = block_of(view);
  auto got = relay_slot_read(b->meters.head, b->meters.text, kvedit::kMetersRoom);
  // The time is taken after the slot read, since the read itself may sleep for some tens of
  // milliseconds.
  const std::int64_t now = now_ns();
  if (!got || got->time_ns <= 0 || now < got->time_ns || now - got->time_ns > 800'000'000) return std::nullopt;
  return got;
}

std::optional<EditSlotText> EditRelaySide::read_soundcheck() const {
  kvos::SharedMapping view;
  if (open(view, false) != EditOpen::ready) return std::nullopt;
  const EditBlock* b = block_of(view);
  auto got = relay_slot_read(b->soundcheck.head, b->soundcheck.text, kvedit::kSoundcheckRoom);
  const std::int64_t now = now_ns();
  // Here an age of exactly 500 ms is too old, whereas the meters still accept exactly 800 ms.
  if (!got || got->time_ns <= 0 || now < got->time_ns || now - got->time_ns >= 500'000'000) return std::nullopt;
  return got;
}

bool EditRelaySide::watch() const {
  kvos::SharedMapping view;
  if (open(view, true) != EditOpen::ready) return false;
  kvbridge::rx_store(block_of(view)->watch_until, std::int64_t{now_ns() + 5'000'000'000});
  return true;
}

std::optional<EditSlotText> EditRelaySide::read_state() const {
  kvos::SharedMapping view;
  // Opened for writing although it reads, because the watch time is stored in the same block.
  if (open(view, true) != EditOpen::ready) return std::nullopt;
  EditBlock* b = block_of(view);
  kvbridge::rx_store(b->watch_until, std::int64_t{now_ns() + 5'000'000'000});
  auto got = relay_slot_read(b->state.head, b->state.text, kvedit::kStateRoom);
  const std::int64_t now = now_ns();
  if (!got || got->time_ns <= 0 || now - got->time_ns > 3'000'000'000ll || got->time_ns - now > 1'000'000'000ll)
    return std::nullopt;
  return got;
}

bool EditRelaySide::set_clip_word(std::uint64_t value) const {
  {
    kvos::SharedMapping view;
    if (open(view, true) != EditOpen::ready) return false;
    xchg(block_of(view)->clip_word, std::uint64_t{value & 0xFFFFFFFFu});
  }
  if (value == 0) wake();
  return true;
}

// From 0 to 5 or from 5 to 5 the clip word stays. From 5 to 7, or to 0 from anything, it is
// cleared.
bool EditRelaySide::set_grant_word(std::uint64_t value) const {
  bool clear = false;
  {
    kvos::SharedMapping view;
    if (open(view, true) != EditOpen::ready) return false;
    EditBlock* b = block_of(view);
    const std::uint64_t old = xchg(b->grant_word, value);
    clear = value == 0 || (old != 0 && old != value);
    // The new grant is already in place here, so the clip word is not cleared while the old grant
    // still stands.
    if (clear) xchg(b->clip_word, std::uint64_t{0});
  }
  if (clear) wake();
  return true;
}

bool EditRelaySide::wake() const {
  kvos::NamedEvent e = kvos::NamedEvent::open(kvedit::kEditWakeName);
  return e && e.set();
}

}  // namespace kvtest
