#pragma once
// Be Right Back on the streaming PC is shown by a presenter, a program of its own that creates the
// block "Local\KorvanelBrb1", beats there and answers one request at a time. The receiver keeps an
// epoch, a random number naming the agreement between the gaming PC, itself and the presenter: the
// gaming PC quotes it in every change request, and it is drawn anew whenever the active gaming PC,
// the presenter or the block's epoch word changes. Request ids rise within an epoch, so a request
// sent again after a lost reply is answered from memory and never applied twice.
//
// `brb_image_message` answers brb.get, set_brb_active, brb.image.* and the status poll's "brb" part.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/named_objects.h"
#include "receiver/bridge/brb_block.h"
#include "receiver/core/json.h"
#include "receiver/core/secrets.h"
#include "receiver/link/rx_state.h"

namespace kvoutput {

inline constexpr std::uint64_t k_brb_fresh_ms = 3000;
inline constexpr std::uint64_t k_brb_upload_ms = 60000;
inline constexpr std::uint64_t k_brb_answer_ms = 2000;
inline constexpr std::uint64_t k_brb_id_max = 9007199254740991ull;  // 2^53 - 1
inline constexpr std::uint64_t k_brb_chunk_max = 32768;
inline constexpr std::size_t k_brb_chunk_text = 43692;

// Answer codes (the presenter's result uses the same).
inline constexpr std::uint32_t k_brb_ok = 0, k_brb_noop = 1, k_brb_unavailable = 2, k_brb_invalid = 3,
                               k_brb_failed = 5, k_brb_busy = 6, k_brb_stale = 7;

struct BrbSessionMark {
  std::uint64_t generation = 0;
  bool joined = false;
};

// The one picture upload of the receiver; conn 0: none.
struct BrbUpload {
  std::int32_t conn = 0;
  std::uint64_t id = 0;
  std::uint64_t deadline_ms = 0;
  std::uint64_t size = 0;
  std::string data;
};
void brb_upload_reset(BrbUpload& upload);

struct BrbState {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::uint64_t instance = 0;
  std::uint64_t epoch = 0;
  std::uint64_t last_id = 0;
  std::uint32_t last_result = k_brb_noop;
  BrbUpload upload;
};

struct BrbStatus {
  bool available = false;
  std::uint32_t state = 0;
  std::uint32_t remaining_s = 0;
  bool countdown = false;
  bool image = false;
};

// What the Be Right Back side uses of the process; tests give their own.
struct BrbRuntime {
  BrbState brb;
  kvrx::State* rx = nullptr;             // null: kvrx::state()
  const kvos::Clock* clock = nullptr;    // null: the system clock (tick_ms)
  // One 5 ms step of the wait for the presenter, and the generator the epochs are drawn from.
  std::function<void()> pause = [] { kvos::sleep_ms(5); };
  std::function<bool(void*, std::size_t)> random = kvcore::random_bytes;
  std::string block_name = kvbridge::kBrbBlockName;
  kvrx::State& state() const { return rx ? *rx : kvrx::state(); }
  std::uint64_t now_ms() const { return clock ? clock->tick_ms() : kvos::tick_ms(); }
};
BrbRuntime& brb_runtime();  // the process's

// The receiver's handle on the block, for one message or one reset.
class BrbMapping {
 public:
  // Opens the presenter's block for writing; the receiver never creates it (create false). Refused
  // when missing, left behind by a presenter that died, another user's, or too small.
  bool open(const std::string& name, bool create = false);
  void close() { map_.reset(); }
  bool is_open() const { return map_.valid(); }
  kvbridge::BrbBlock* block() const { return static_cast<kvbridge::BrbBlock*>(map_.data()); }

 private:
  kvos::SharedMapping map_;
};

// Heartbeat freshness at tick `now`.
bool brb_heartbeat_fresh(std::uint64_t heartbeat, std::uint64_t now);
std::string brb_state_json(const BrbStatus& status);
std::string brb_status_json(const BrbStatus& status, std::uint64_t epoch, std::uint64_t last_id);
// With the runtime's mutex held.
std::string brb_status(BrbRuntime& rt, const BrbMapping& mapping);
// With the runtime's mutex and the receiver state mutex held; only when the mapping is open.
void brb_sync_epoch(BrbRuntime& rt, const BrbMapping& mapping, std::uint64_t snapshot, bool joining,
                    BrbSessionMark& mark);
std::string brb_reply_json(std::uint32_t code, std::uint64_t id, const std::string& status);
// True when the chunk was appended or repeats collected bytes exactly.
bool brb_chunk_append(BrbUpload& upload, std::uint64_t offset, std::string_view base64);

struct BrbSender {
  std::string kid;
  bool closing = false;
};
// A request's brb.reply, or for a poll the status object ("" when the session may not have it).
std::string brb_image_message(BrbRuntime& rt, const kvobsimport::Json& message, bool poll, bool link3,
                              BrbSessionMark& mark, std::int32_t conn, std::uint64_t snapshot,
                              const BrbSender& sender);

// The block's part of a change of the active gaming PC: its epoch and reserved word become 0.
void brb_block_reset(const BrbRuntime& rt);
// A session's end: its upload, if it owns the receiver's one, is dropped.
void brb_session_closed(BrbRuntime& rt, std::int32_t conn);

}  // namespace kvoutput
