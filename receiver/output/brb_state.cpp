/*
 * Answers the gaming PC's Be Right Back messages by way of a block of memory shared with the
 * presenter. Each message passes through brb_image_message, which checks the session, opens the
 * block for this one call, brings the epoch up to date and lets request_code decide. Changes go
 * through post, which fills the block's single request slot and waits for the result, while
 * picture chunks are first collected in the one upload kept in BrbState. The runtime's mutex is
 * held throughout, so requests are handled one after another.
 */
#include "receiver/output/brb_state.h"

#include <algorithm>
#include <cstring>

#include "receiver/core/hex_base64.h"
#include "receiver/core/picture_probe.h"

namespace kvoutput {

using kvbridge::brb_compare_exchange;
using kvbridge::brb_exchange;
using kvbridge::brb_load;
using kvbridge::brb_store;
using kvobsimport::Json;

BrbRuntime& brb_runtime() {
  static BrbRuntime rt;
  return rt;
}

void brb_upload_reset(BrbUpload& u) {
  u.conn = 0;
  u.id = 0;
  u.deadline_ms = 0;
  u.size = 0;
  // Swapping with an empty string gives the memory back; clear() could keep a whole picture's
  // capacity allocated.
  std::string().swap(u.data);
}

bool BrbMapping::open(const std::string& name, bool create) {
  // An open mapping is kept as it is, without comparing the name.
  if (map_.valid()) return true;
  if (create) {
    map_ = kvos::SharedMapping::create(name, kvbridge::kBrbBlockSize, kvos::SharedMapping::IfLive::refuse);
  } else {
    // A presenter that crashed can leave its name behind here: only a live creator's block counts.
    map_ = kvos::SharedMapping::open(name, true, true);
  }
  // block() casts the memory to BrbBlock without a check, so a smaller mapping must not count as
  // open.
  if (map_.valid() && map_.size() < kvbridge::kBrbBlockSize) map_.reset();
  return map_.valid();
}

bool brb_heartbeat_fresh(std::uint64_t heartbeat, std::uint64_t now) {
  if (heartbeat == 0) return false;
  // A heartbeat later than now can occur when the presenter beats after now was read. It is tested
  // first because the unsigned subtraction would wrap to a huge age. With now = 10000, a beat at
  // 7000 is fresh and one at 6999 is not.
  return heartbeat > now || now - heartbeat <= k_brb_fresh_ms;
}

std::string brb_state_json(const BrbStatus& s) {
  const char* shown = s.state == 1 ? "on" : s.state == 2 ? "restoring" : "off";
  // Yields members without braces, so that brb_status_json can add its own after them.
  return std::string("\"available\":") + (s.available ? "true" : "false") + ",\"state\":\"" + shown +
         "\",\"remaining_s\":" + std::to_string(s.remaining_s) + ",\"countdown\":" + (s.countdown ? "true" : "false") +
         ",\"image\":" + (s.image ? "true" : "false");
}

std::string brb_status_json(const BrbStatus& s, std::uint64_t epoch, std::uint64_t last_id) {
  return "{" + brb_state_json(s) + ",\"epoch\":" + std::to_string(epoch) + ",\"last_id\":" + std::to_string(last_id) +
         "}";
}

namespace {

BrbStatus read_status(const BrbRuntime& rt, const BrbMapping& m) {
  BrbStatus s;
  if (!m.is_open()) return s;
  const kvbridge::BrbBlock* b = m.block();
  if (!brb_heartbeat_fresh(brb_load(b->heartbeat), rt.now_ms())) return s;
  // Read once, so that all fields belong to the same moment. The low two bits are the state, bit 2
  // the countdown, bit 3 the image, and the rest the seconds: 301 (binary 1 0010 1101) means on,
  // countdown, image and 18 seconds left.
  const std::uint32_t word = brb_load(b->state);
  s.available = true;
  s.state = word & 3u;
  s.countdown = (word & 4u) != 0;
  s.image = (word & 8u) != 0;
  s.remaining_s = word >> 4;
  return s;
}

const char* code_word(std::uint32_t code) {
  switch (code) {
    case k_brb_ok: return "ok";
    case k_brb_noop: return "noop";
    case k_brb_invalid: return "invalid";
    case k_brb_failed: return "failed";
    case k_brb_busy: return "busy";
    case k_brb_stale: return "stale";
    // Also covers result values from the presenter that have no word of their own.
    default: return "unavailable";
  }
}

// "id" and "epoch": 0 when missing, not an unsigned integer or above 2^53 - 1.
std::uint64_t request_number(const Json& message, std::string_view name) {
  std::uint64_t v = 0;
  // Since 0 stands for a missing number, request_code can refuse id 0 without a separate test for
  // presence.
  if (!message.member(name).as_int(v) || v > k_brb_id_max) return 0;
  return v;
}

bool one_still_picture(const std::string& data) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::size_t n = data.size();
  kvcore::ImageInfo info;
  const std::uint32_t kind = kvcore::sniff_image_kind(b, n);
  if (kind == kvcore::k_image_png) {
    if (!kvcore::image_probe_png(b, n, info)) return false;
    // Animated pictures are refused: the presenter shows one still picture.
    for (std::size_t at = 8; at + 8 <= n;) {
      const std::uint64_t len =
          (std::uint64_t{b[at]} << 24) | (std::uint64_t{b[at + 1]} << 16) | (std::uint64_t{b[at + 2]} << 8) | b[at + 3];
      if (std::memcmp(b + at + 4, "acTL", 4) == 0) return false;
      at += static_cast<std::size_t>(len) + 12;
    }
  } else if (kind == kvcore::k_image_jpeg) {
    if (!kvcore::image_probe_jpeg(b, n, info, false)) return false;
  } else {
    return false;
  }
  return info.width >= 1 && info.width <= 8192 && info.height >= 1 && info.height <= 8192 &&
         std::uint64_t{info.width} * info.height <= 33554432ull;
}

// Posts one request and waits for the presenter's answer.
std::uint32_t post(BrbRuntime& rt, const BrbMapping& m, std::uint64_t id, std::uint32_t op, const std::string& data) {
  if (data.size() > kvbridge::kBrbDataMax) return k_brb_invalid;
  kvbridge::BrbBlock* b = m.block();
  // Clears an answer that arrived after an earlier call had stopped waiting. The next exchange
  // then claims the slot, and fails while another request still occupies it.
  brb_compare_exchange(b->request_state, kvbridge::kBrbSlotAnswered, kvbridge::kBrbSlotFree);
  if (!brb_compare_exchange(b->request_state, kvbridge::kBrbSlotFree, kvbridge::kBrbSlotWriting)) return k_brb_busy;
  b->request_id = id;
  b->request_epoch = rt.brb.epoch;
  b->reserved72 = 0;
  b->op = op;
  b->size = static_cast<std::uint32_t>(data.size());
  if (!data.empty()) std::memcpy(b->data, data.data(), data.size());
  // Must come after all the fields: once the slot is marked as posted, the presenter may read
  // them.
  brb_exchange(b->request_state, kvbridge::kBrbSlotPosted);
  const std::uint64_t posted = rt.now_ms();
  std::uint32_t result = k_brb_busy;
  for (;;) {
    if (brb_load(b->request_state) == kvbridge::kBrbSlotAnswered) {
      // The result is read before the slot is freed, since a free slot may be claimed again.
      result = brb_load(b->result);
      brb_exchange(b->request_state, kvbridge::kBrbSlotFree);
      break;
    }
    if (rt.now_ms() >= posted + k_brb_answer_ms) {
      // Withdraws the request only if it is still marked as posted; otherwise the slot is left
      // alone and a later call clears the answer. The id is not recorded on this path, so the
      // sender can repeat it, and a finished upload stays for another commit.
      brb_compare_exchange(b->request_state, kvbridge::kBrbSlotPosted, kvbridge::kBrbSlotFree);
      return k_brb_busy;
    }
    rt.pause();
  }
  // Only these results settle an id. After any other the same id may be tried again.
  if (result == k_brb_ok || result == k_brb_noop) {
    if (id > rt.brb.last_id) {
      rt.brb.last_id = id;
      rt.brb.last_result = result;
    }
    // An upload with an id up to the settled one could not continue, because request_code answers
    // such ids from memory. If id 8 succeeds while upload 7 is open, upload 7 is dropped.
    if (rt.brb.upload.id <= id) brb_upload_reset(rt.brb.upload);
  }
  return result;
}

// Steps 9 to 19 of a request, with the mutex held and the block open.
std::uint32_t request_code(BrbRuntime& rt, const BrbMapping& m, const Json& msg, const std::string& kind,
                           std::uint64_t id, const BrbSessionMark& mark, std::int32_t conn, std::uint64_t snapshot,
                           std::uint64_t now) {
  BrbState& st = rt.brb;
  if (!m.is_open() || st.epoch == 0) return k_brb_unavailable;
  if (!brb_heartbeat_fresh(brb_load(m.block()->heartbeat), now)) return k_brb_unavailable;
  // Placed before the epoch check because the reply to brb.get is how a gaming PC learns the
  // epoch.
  if (kind == "brb.get") return k_brb_ok;
  if (mark.generation != snapshot || request_number(msg, "epoch") != st.epoch) return k_brb_stale;
  const bool known = kind == "set_brb_active" || kind == "brb.image.begin" || kind == "brb.image.chunk" ||
                     kind == "brb.image.commit" || kind == "brb.image.delete";
  if (!known || id == 0 || msg.has("path") || msg.has("name") || msg.has("filename")) return k_brb_invalid;
  // With last_id 12, a repeated 12 gets its stored result again and 9 gets noop; neither reaches
  // the presenter.
  if (id <= st.last_id) return id == st.last_id ? st.last_result : k_brb_noop;
  BrbUpload& up = st.upload;
  if (kind == "set_brb_active") {
    const Json& active = msg.member("active");
    if (active.kind != Json::k_bool) return k_brb_invalid;
    return post(rt, m, id, active.as_bool() ? kvbridge::kBrbOpOn : kvbridge::kBrbOpOff, {});
  }
  if (kind == "brb.image.delete") return post(rt, m, id, kvbridge::kBrbOpDelete, {});
  if (kind == "brb.image.begin") {
    // Another connection's upload blocks this one until it is finished, dropped or past its
    // deadline.
    if (up.conn != 0 && up.conn != conn) return k_brb_busy;
    if (id < up.id) return k_brb_stale;
    std::uint64_t size = 0;
    if (!msg.member("size").as_int(size) || size < 1 || size > kvbridge::kBrbDataMax) return k_brb_invalid;
    // A repeated begin keeps the bytes collected so far and does not extend the deadline, but it
    // must name the same size.
    if (up.conn == conn && up.id == id && now < up.deadline_ms) return size == up.size ? k_brb_ok : k_brb_invalid;
    brb_upload_reset(up);
    up.conn = conn;
    up.id = id;
    up.size = size;
    up.deadline_ms = now + k_brb_upload_ms;
    up.data.reserve(size);
    return k_brb_ok;
  }
  if (up.conn != conn || up.id != id || now >= up.deadline_ms) return k_brb_stale;
  if (kind == "brb.image.chunk") {
    std::uint64_t offset = 0;
    const Json& data = msg.member("data");
    if (msg.member("offset").as_int(offset) && data.kind == Json::k_string &&
        brb_chunk_append(up, offset, data.text))
      return k_brb_ok;
    // One bad chunk discards the whole upload, so the sender has to start again with begin.
    brb_upload_reset(up);
    return k_brb_invalid;
  }
  // brb.image.commit
  if (up.data.size() != up.size || up.size < 1 || up.size > kvbridge::kBrbDataMax || !one_still_picture(up.data)) {
    brb_upload_reset(up);
    return k_brb_invalid;
  }
  // A copy, because post may reset the upload and would thereby empty the string its data
  // parameter refers to.
  const std::string picture = up.data;
  return post(rt, m, id, kvbridge::kBrbOpPicture, picture);
}

}  // namespace

std::string brb_status(BrbRuntime& rt, const BrbMapping& m) {
  const BrbStatus s = read_status(rt, m);
  std::uint64_t applied = 0;
  // Ids are comparable only within one epoch. The presenter may be ahead of last_id when it
  // applied a request after post had stopped waiting, hence the larger of the two below.
  if (m.is_open() && brb_load(m.block()->epoch_seen) == rt.brb.epoch) applied = brb_load(m.block()->applied_id);
  if (!s.available) return brb_status_json(s, 0, 0);
  return brb_status_json(s, rt.brb.epoch, std::max(applied, rt.brb.last_id));
}

void brb_sync_epoch(BrbRuntime& rt, const BrbMapping& m, std::uint64_t snapshot, bool joining, BrbSessionMark& mark) {
  if (!m.is_open()) return;
  kvbridge::BrbBlock* b = m.block();
  BrbState& st = rt.brb;
  const std::uint64_t instance = brb_load(b->instance);
  // Ids and upload belong to the old epoch, so they are cleared along with it. If no random number
  // can be had, the epoch becomes 0, which request_code answers with unavailable.
  if (st.generation != snapshot || st.instance != instance || brb_load(b->epoch) != st.epoch) {
    st.generation = snapshot;
    st.instance = instance;
    std::uint64_t drawn = 0;
    const bool got = rt.random(&drawn, sizeof drawn);
    st.epoch = got ? (drawn & k_brb_id_max) : 0;
    st.last_id = 0;
    st.last_result = k_brb_noop;
    brb_upload_reset(st.upload);
    brb_exchange(b->epoch, st.epoch);
  }
  // Only a poll or brb.get renews the mark. A session that joined under an earlier generation
  // therefore gets stale until it asks again.
  if (joining) {
    mark.generation = snapshot;
    mark.joined = true;
  }
}

std::string brb_reply_json(std::uint32_t code, std::uint64_t id, const std::string& status) {
  return std::string("{\"t\":\"brb.reply\",\"result\":\"") + code_word(code) + "\",\"id\":" + std::to_string(id) +
         ",\"brb\":" + status + "}";
}

bool brb_chunk_append(BrbUpload& up, std::uint64_t offset, std::string_view text) {
  const std::uint64_t have = up.data.size();
  // An offset beyond the bytes held would leave a gap. The text limit matches the byte limit:
  // 32768 bytes take 10923 groups of four characters, or 43692.
  if (text.empty() || text.size() > k_brb_chunk_text || offset > have) return false;
  const std::uint64_t room = up.size > offset ? up.size - offset : 0;
  std::string bytes;
  if (!kvcore::base64_decode(text, bytes, static_cast<std::size_t>(std::min(k_brb_chunk_max, room)))) return false;
  // A repeat must lie wholly inside what is held. With 100 bytes held, 40 bytes at offset 60 are
  // compared, while 41 are refused even if the first 40 match.
  if (offset < have) return offset + bytes.size() <= have && up.data.compare(offset, bytes.size(), bytes) == 0;
  up.data += bytes;
  return true;
}

std::string brb_image_message(BrbRuntime& rt, const Json& msg, bool poll, bool link3, BrbSessionMark& mark,
                              std::int32_t conn, std::uint64_t snapshot, const BrbSender& sender) {
  const std::string kind = msg.member("t").as_string();
  const std::uint64_t id = request_number(msg, "id");
  const bool joining = poll || kind == "brb.get";
  const std::string all_zero = brb_status_json(BrbStatus{}, 0, 0);
  std::uint64_t brb_v = 0;
  // Joining requires brb_v to be 1; other requests rely on the session having joined before.
  const bool admitted = link3 && (joining ? msg.member("brb_v").as_int(brb_v) && brb_v == 1 : mark.joined);
  if (!admitted) return poll ? std::string() : brb_reply_json(k_brb_unavailable, id, all_zero);

  std::lock_guard<std::mutex> lock(rt.brb.mutex);
  // Read after the lock is obtained, because an earlier request may have held it while waiting for
  // the presenter.
  const std::uint64_t now = rt.now_ms();
  if (rt.brb.upload.deadline_ms != 0 && now >= rt.brb.upload.deadline_ms) brb_upload_reset(rt.brb.upload);
  BrbMapping m;
  m.open(rt.block_name);
  bool eligible = false;
  {
    kvrx::State& rx = rt.state();
    // Always taken after rt.brb.mutex, never the other way round here, and released before
    // request_code, so that the wait for the presenter does not hold up the receiver's state.
    std::lock_guard<std::mutex> l(rx.mutex);
    eligible = rx.is_active_sender({sender.kid, snapshot}) && !sender.closing;
    if (eligible) brb_sync_epoch(rt, m, snapshot, joining, mark);
  }
  if (!eligible) return poll ? std::string() : brb_reply_json(k_brb_stale, id, all_zero);
  // Without a block brb_sync_epoch returns at once, so the join is recorded here.
  if (joining && !m.is_open()) {
    mark.generation = snapshot;
    mark.joined = true;
  }
  if (poll) return brb_status(rt, m);
  const std::uint32_t code = request_code(rt, m, msg, kind, id, mark, conn, snapshot, now);
  // The status is read after the request was handled, so the reply shows its effect.
  return brb_reply_json(code, id, brb_status(rt, m));
}

void brb_block_reset(const BrbRuntime& rt) {
  BrbMapping m;
  if (!m.open(rt.block_name)) return;
  // A 0 here no longer matches an epoch in use, so the next brb_sync_epoch draws a new one.
  brb_exchange(m.block()->epoch, std::uint64_t{0});
  brb_exchange(m.block()->reserved16, std::uint64_t{0});
}

void brb_session_closed(BrbRuntime& rt, std::int32_t conn) {
  // This can wait for a request in progress, which keeps the mutex until the presenter answers or
  // the time runs out.
  std::lock_guard<std::mutex> l(rt.brb.mutex);
  if (rt.brb.upload.conn == conn) brb_upload_reset(rt.brb.upload);
}

}  // namespace kvoutput
