/*
 * Writes numbered requests into a shared block, polls a second block for the matching result, and
 * wraps both steps into two calls that run one command from start to end. Both wrappers take the
 * process-wide gate, call `obs_apply_request`, then `obs_request_answer`, and give the gate back
 * on every return. An `ObsRequest` carries what the write learned (ids, time, the old result
 * counter) to the reader, which uses it to tell its own answer from an earlier one. Both shared
 * areas are guarded by sequence words, odd while a write is under way. Times come from the
 * channel's clock.
 */
#include "receiver/app/request_channel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/file.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/core/files.h"
#include "receiver/link/rx_process.h"

namespace kvrx {

std::atomic<bool> restart_pending{false};
std::atomic<std::uint64_t> last_golive_tick_ms{0};

namespace {

constexpr std::uint64_t kAnswerWindowNs = 5'000'000'000ull;
constexpr std::uint32_t kAnswerPollMs = 50;

std::uint64_t now_ns() { return channel().clock->mono_ns(); }

void pause_ms(std::uint32_t ms) {
  ChannelContext& c = channel();
  if (c.sleep)
    c.sleep(ms);
  else
    kvos::sleep_ms(ms);
}

// One attempt at the answer; false: try again.
bool read_answer(ObsBlockView v, ObsRequest& record, ObsAnswer& answer) {
  // The result is copied between two reads of a sequence word and used only if that word and the
  // version stayed the same, so a half-written answer is dropped and read again at the next poll.
  const kvbridge::ObsStateBlock& b = *v.block;
  const std::uint32_t version = v.version();
  if (version >= 3) record.answered_by_id = true;
  char text[sizeof b.result_text];
  if (version < 3) {
    // A record that has once seen version 3 takes no answer by counter any more.
    if (record.answered_by_id || version == 0) return false;
    const std::uint32_t counter = kvbridge::obs_load32(b.result_counter);
    // Below version 3 a changed counter is the only sign of an answer: with 7 noted before the
    // request, 7 means not yet and 8 means answered.
    if (counter == record.result_counter) return false;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::int32_t ok = b.result_ok;
    std::memcpy(text, b.result_text, sizeof text);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (kvbridge::obs_load32(b.result_counter) != counter || v.version() != version) return false;
    answer.code = ok ? kvbridge::kResultDone : kvbridge::kResultRefused;
    answer.value = 0;
  } else {
    const std::uint32_t seq = kvbridge::obs_load32(b.result_seq);
    if (seq & 1u) return false;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Checked inside the guarded read, so the ids belong to the same result as the code and text
    // copied below.
    if (b.result_session_id != record.session_id || b.result_request_id != record.request_id) return false;
    const std::int32_t code = b.result_code;
    // The field is read only if the version has it and the view reaches its last byte; otherwise
    // the value is 0.
    const std::int64_t value = version >= kvbridge::kObsStateValueVersion && v.covers(offsetof(kvbridge::ObsStateBlock, result_value) + 8)
                                   ? static_cast<std::int64_t>(b.result_value)
                                   : 0;
    std::memcpy(text, b.result_text, sizeof text);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (kvbridge::obs_load32(b.result_seq) != seq || v.version() != version) return false;
    answer.code = code;
    answer.value = value;
  }
  // The copied text may lack a terminator, so one is forced before it is measured.
  text[sizeof text - 1] = '\0';
  answer.text.assign(text, strnlen(text, 95));
  return true;
}

}  // namespace

std::string obs_import_dir() {
  const ChannelContext& c = channel();
  return c.import_dir.empty() ? kvcore::data_path("obs-import") : c.import_dir;
}

// Created at first use and shared by the whole process. Only `main_block` is atomic; the other
// members must be set before other threads use the channel.
ChannelContext& channel() {
  static ChannelContext context;
  return context;
}

void ObsRequest::remove_request_file() {
  if (request_file.empty()) return;
  kvos::remove_file(request_file);
  request_file.clear();
}

bool RequestGate::try_begin() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_flight_) return false;
  in_flight_ = true;
  return true;
}

// A free gate is taken even when the deadline has passed, because the clock is read only while
// another request is in flight. The time left is computed after the deadline check, so the
// unsigned subtraction can't wrap.
bool RequestGate::take_until(std::uint64_t deadline_ns) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (in_flight_) {
    const std::uint64_t now = now_ns();
    if (now >= deadline_ns) return false;
    const std::uint64_t left = deadline_ns - now;
    // Short steps: the deadline is on the channel's clock, which tests move by hand.
    cv_.wait_for(lock, std::chrono::nanoseconds(left < 20'000'000ull ? left : 20'000'000ull));
  }
  in_flight_ = true;
  return true;
}

// The gate doesn't know its holder: a call by anyone else would let a second request in. One
// waiter is woken, as only one can take it.
void RequestGate::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_ = false;
  }
  cv_.notify_one();
}

RequestGate& request_gate() {
  static RequestGate gate;
  return gate;
}

void GateHold::release() {
  if (!taken_) return;
  taken_ = false;
  request_gate().release();
}

bool obs_request_try_begin() { return request_gate().try_begin(); }

// Returns false with nothing written to the request area when a precondition fails, and a refusal
// doesn't use up a request number. The gate isn't checked here.
bool obs_apply_request(std::uint32_t kind, ObsRequest& record, const ImportDescriptor* import,
                       const SenderRef* guard) {
  kvbridge::RxBlock* h = channel().main_block.load();
  if (!h || restart_pending.load() || stop_requested.load()) return false;
  {
    // The old result counter must be noted before the request is written; a quick answer would
    // otherwise already be counted in it and never look new.
    ObsBlockHolder obs = open_obs_block();
    const ObsBlockView v = obs.view();
    if (v.ours() && v.covers(offsetof(kvbridge::ObsStateBlock, result_counter) + 4)) {
      record.result_counter = kvbridge::obs_load32(v.block->result_counter);
      record.answered_by_id = v.version() >= 3;
    }
  }
  State& st = state();
  // Held until the request is complete, so the sender check, the new number and the sequence word
  // belong to one writer.
  std::lock_guard<std::mutex> lock(st.mutex);
  if (st.request_counter == 0xFFFFFFFFu) return false;
  if (guard && !st.is_active_sender(*guard)) return false;
  const std::uint32_t session = kvbridge::rx_load(h->session_id);
  const std::uint32_t counter = st.request_counter + 1;
  // Unsigned and free to wrap: session 0xFFFFFFF0 with counter 0x20 gives id 0x10.
  const std::uint32_t request_id = session + counter;
  if (import) {
    if (!record.answered_by_id) return false;
    // Besides the local id, only the first paired PC may be imported.
    const bool bound = import->id == kLocalImportId ||
                       (st.paired && !st.paired_pcs.empty() && st.paired_pcs.front().kid == import->id);
    if (!bound) return false;
    char name[40];
    std::snprintf(name, sizeof name, "apply-%08x-%08x.txt", session, request_id);
    const std::string path = obs_import_dir() + "/" + name;
    try {
      // The file is written before the request is published, so it is there when the plug-in picks
      // the request up.
      kvcore::write_whole_file(path, import->id + "-" + import->key, false);
    } catch (const std::exception&) {
      // A file that could not be written leaves nothing to bind the request to.
      kvos::remove_file(path);
      return false;
    }
    record.request_file = path;
  }
  const std::int64_t time = static_cast<std::int64_t>(now_ns());
  record.time_ns = time;
  st.request_counter = counter;

  const std::uint32_t seq = kvbridge::rx_load(h->request_seq);
  // An even word turns odd here and even again at the end, for example 4, 5, 6. A reader that
  // meets an odd or changed word knows its copy is not whole.
  kvbridge::rx_store(h->request_seq, seq + 1);
  kvbridge::rx_fence();
  char argument[64] = {};
  // At most 63 bytes go into a zeroed buffer, so the text is always terminated, and copying all 64
  // leaves nothing of the previous argument.
  std::memcpy(argument, record.argument.data(), record.argument.size() < 63 ? record.argument.size() : 63);
  std::memcpy(h->request.argument, argument, sizeof argument);
  const std::uint32_t generation = kvbridge::rx_load(h->pc_generation);
  kvbridge::rx_store(h->request_pc_generation, generation);
  kvbridge::rx_store(h->request.kind, kind);
  kvbridge::rx_store(h->request.time_ns, time);
  kvbridge::rx_store(h->request_id, request_id);
  kvbridge::rx_fence();
  // Stored after a fence, so the new number doesn't become visible ahead of the fields it
  // announces.
  kvbridge::rx_store(h->request.number, counter);
  kvbridge::rx_fence();
  kvbridge::rx_store(h->request_seq, seq + 2);

  record.session_id = session;
  record.request_id = request_id;
  record.pc_generation = generation;
  // At least 1, because 0 stands for no go-live request.
  if (kind == 2) last_golive_tick_ms.store(std::max<std::uint64_t>(channel().clock->tick_ms(), 1));
  return true;
}

// Polls until the answer is there, a stop is requested or the window is over. With pauses of
// exactly 50 ms, the pass at 5.00 s still reads and the one at 5.05 s gives up.
bool obs_request_answer(ObsRequest& record, ObsAnswer& answer) {
  for (;;) {
    if (stop_requested.load()) return false;
    const std::uint64_t now = now_ns();
    if (static_cast<std::int64_t>(now) - record.time_ns > static_cast<std::int64_t>(kAnswerWindowNs)) return false;
    // Opened anew on each pass, so a plug-in that starts during the wait is found.
    ObsBlockHolder obs = open_obs_block();
    const ObsBlockView v = obs.view();
    if (v.covers(offsetof(kvbridge::ObsStateBlock, result_code) + 4) && read_answer(v, record, answer)) return true;
    if (v.ours() && v.version() >= 3) record.answered_by_id = true;
    pause_ms(kAnswerPollMs);
  }
}

bool obs_request_wait(const std::string& command, std::string& reply, std::string& error, int& status) {
  reply.clear();
  error.clear();
  status = 200;
  GateHold gate(obs_request_try_begin());
  if (!gate.taken()) {
    status = 409;
    error = "busy";
    return false;
  }
  ObsRequest record;
  record.argument = command;
  if (!obs_apply_request(11, record, nullptr, nullptr)) {
    status = 503;
    error = "The streaming PC isn't ready yet";
    return false;
  }
  ObsAnswer answer;
  if (!obs_request_answer(record, answer)) {
    status = 504;
    error = "OBS didn't answer. Is OBS open with Korvanel?";
    return false;
  }
  std::string text;
  {
    // Read while the gate is still held, before another request could replace the reply.
    CardBlockHolder card = open_card_block();
    if (kvbridge::CardBlock* b = card.block())
      text = slot_reply_text(*b, record.session_id, record.request_id, static_cast<std::uint64_t>(record.time_ns),
                             UINT64_MAX);
  }
  if (answer.code == kvbridge::kResultDone) {
    // Done without a reply text counts as a failure here, since the caller asked for that text.
    if (text.empty()) {
      status = 502;
      error = "Update Korvanel in OBS";
      return false;
    }
    reply = std::move(text);
    return true;
  }
  // A refusal's own answer (its code, its reason and what the plug-in still holds) goes back as well.
  reply = std::move(text);
  status = 409;
  error = answer.code == kvbridge::kResultRetry ? "Try again" : answer.text;
  return false;
}

std::string obs_request_checked(const std::string& command) {
  GateHold gate(obs_request_try_begin());
  if (!gate.taken()) return "OBS is busy. Try again.";
  {
    ObsBlockHolder obs = open_obs_block();
    const ObsBlockView v = obs.view();
    if (!v.ours() || v.version() < 3) return "Open OBS with the current Korvanel receiver plugin.";
  }
  ObsRequest record;
  record.argument = command;
  ObsAnswer answer;
  if (!obs_apply_request(12, record, nullptr, nullptr) || !obs_request_answer(record, answer))
    return "OBS did not confirm the request. Check OBS before retrying.";
  if (answer.code == kvbridge::kResultDone) return {};
  return answer.text.empty() ? "The OBS plugin could not apply this request." : answer.text;
}

}  // namespace kvrx
