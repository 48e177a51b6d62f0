#pragma once
// Paired gaming PCs and the active one: the first record of the pairing list is the PC whose feed,
// status link and Go Live requests the receiver follows. Also the registry of live control
// connections (so that a forgotten or replaced pairing loses its sockets at once), the record of
// the active PC's link state, the per-pairing named locks, and the cleaning of PC names.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/net.h"
#include "receiver/link/edit_grants.h"
#include "receiver/link/rx_state.h"

namespace kvlink {

// What these Parts need of the receiver process, feed capture, Be Right Back, the OBS state
// reader and the Remote table, until those land. Each hook may be empty (then it does nothing, or
// gives the answer named). Set once at start-up or by a test.
struct PairingServices {
  // The Be Right Back side of a change of the active PC (its picture state and shared block);
  // called with the state lock held, after the active-PC generation has advanced.
  std::function<void(kvrx::State&)> brb_reset;
  // Feed capture: the sender changed (true: also reset the per-sender state).
  std::function<void(bool)> capture_sender_changed;
  // The media input must restart on the new pairing's passphrase.
  std::function<void()> media_input_interrupt;
  // OBS's state block reads fresh and idle and reports no output. Empty: idle (no block).
  std::function<bool()> obs_idle;
  // Removes the Remote record of a key id; false when that could not be saved. Empty: true.
  std::function<bool(const std::string& kid)> forget_remote_pairing;
  // The computer's name. Empty: "?".
  std::function<std::string()> pc_name;
  // Revokes the scene-edit grant of a key id.
  std::function<void(const std::string& kid)> revoke_edit_grant = kvlink::revoke_edit_grant;
};
PairingServices& pairing_services();

// --- names ---
inline constexpr std::size_t k_pc_name_max = 63;
// Drops bytes 0x00-0x1F, '"' and '\', cuts to 63 bytes on a character boundary, "PC" when empty.
std::string clean_pc_name(std::string_view text);
std::string pc_name();

// Puts a new pairing into a copy of the list: a record of the same key id goes (its key wiped), the
// name is made unique ("Studio", "Studio (2)" ... "Studio (99)"; the panel picks PCs by name), and
// the record goes first, or last when the active PC stays. False, the copy unchanged but for the
// removed record, when every name up to "(99)" is taken.
bool place_new_pairing(std::vector<kvrx::PairingRecord>& copy, const std::string& kid, const std::uint8_t key[32],
                       const std::string& name, bool stays_inactive, std::string* stored_name, bool* replaced);

// --- active gaming PC (all with the state lock held) ---
// Advances the active-PC generation and resets the Be Right Back state.
void brb_mapping_reset(kvrx::State& st);
// Moves record `index` to the front and makes it the active PC; ignored when out of range.
void make_active_pc(kvrx::State& st, std::size_t index);
// Whether a new pairing must stay inactive: a PC is paired and its feed arrives, or OBS may be live.
bool active_pc_busy(const kvrx::State& st);
void note_active_link(kvrx::State& st, const std::string& kid, std::int32_t conn, std::int32_t link_state,
                      std::int64_t generation);

// --- panel requests (called without the state lock; they take it) ---
struct PanelReply {
  int status = 200;
  std::string body;
};
PanelReply set_active_pc(kvrx::State& st, const std::string& name);
PanelReply forget_pc(kvrx::State& st, const std::string& name);

// --- live control connections ---
class LinkHandle {
 public:
  LinkHandle() = default;
  explicit LinkHandle(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  bool closed() const { return closed_ && closed_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
};

class PeerRegistry {
 public:
  LinkHandle register_link(std::int32_t conn, const std::string& kid, std::int32_t level,
                           kvos::SocketHandle socket);
  void unregister_link(std::int32_t conn);
  // Shuts down, once each, the sockets of that key id whose level is below the limit.
  int close_older_links(const std::string& kid, std::int32_t level_limit);
  std::size_t size();
  // The mutex of exactly that name, made on first use and kept for the life of the process.
  std::mutex& named_lock(const std::string& name);

 private:
  struct Entry {
    std::int32_t conn;
    std::string kid;
    std::int32_t level;
    kvos::SocketHandle socket;
    std::shared_ptr<std::atomic<bool>> closed;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::mutex names_mutex_;
  std::vector<std::pair<std::string, std::unique_ptr<std::mutex>>> names_;
};
PeerRegistry& peer_registry();
inline constexpr std::int32_t k_all_levels = 1 << 30;

}  // namespace kvlink
