#pragma once
// The stream destinations the gaming PC keeps for OBS: up to six of a name, a platform, an RTMP
// server and a stream key. The list arrives sealed over the control link, is kept in the data
// folder as destinations.bin (sealed for this user), and is shown back with every key hidden.
// The live state of each destination comes from the OBS plug-in's live-state block.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/bridge/obs_state_block.h"
#include "receiver/link/rx_state.h"

namespace kvlink {

struct DestEntry {
  std::string name;      // 1 to 48 bytes, none below 0x20, unique within a list
  std::string platform;  // a-z, 0-9, '-', '_'; "custom" when none is given
  std::string server;    // "rtmp://" or "rtmps://" and more, 0x21..0x7E, no '@'
  std::string key;       // 0x20..0x7E, empty: none
  bool enabled = true;
};
using DestList = std::vector<DestEntry>;  // 0 to 6 entries, in list order

inline constexpr std::size_t k_dest_max = 6;
inline constexpr std::string_view k_dest_magic = "KVD1";
inline constexpr std::string_view k_dest_description = "Korvanel destinations";
inline constexpr std::size_t k_dest_file_min = 5, k_dest_file_max = 1048576;

// Guards every read and write of destinations.bin.
std::mutex& dest_file_lock();
std::string dest_path();
// 1 read, 0 no file, -1 unreadable; the list is empty unless 1.
int dest_file_read(const std::string& path, DestList& list);
bool dest_file_write(const std::string& path, const DestList& list);
// The private text (keys included, for the file) or the public one (keys hidden).
std::string dest_list_json(const DestList& list, bool private_text);
// A strict reader of the gaming PC's list. On failure the list is empty and `message` says why.
bool dest_list_parse(std::string_view text, DestList& list, std::string* message = nullptr);
// Whether a server address looks as though a stream key was pasted into it.
bool server_may_hold_key(std::string_view server, std::string_view platform);
// Opens a sealed list from the link (hex of the ciphertext and its 16-byte tag) under the session's
// 32-byte secret and counter. False (and nothing in `plain`) when it does not open.
bool dest_link_open(const std::uint8_t secret[32], std::int64_t counter, std::string_view hex, std::string& plain);
// The "dest" answer: the stored list with every key hidden.
std::string dest_list_message();
std::string dest_fail_message(std::string_view reason);

// What a save asks of the rest of the receiver: the OBS request gate (held for the whole save)
// and the request that makes the plug-in apply the list.
struct DestServices {
  kvrx::State* state = nullptr;  // null: kvrx::state()
  // Takes the OBS request gate, waiting up to the time; false when it stays busy.
  std::function<bool(int timeout_ms)> gate_take;
  std::function<void()> gate_release;
  // Asks the plug-in to apply the stored list and waits for its answer: the result code and
  // text, or nullopt when no answer came (OBS closed).
  std::function<std::optional<std::pair<int, std::string>>()> apply;
};
DestServices& dest_services();

// A dest.set from the gaming PC `sender` on a session whose secret is `secret` and whose last
// accepted counter is `last_counter` (in and out): the dest.ok or dest.fail answer.
std::string dest_set(const std::uint8_t secret[32], std::string_view message, std::int64_t& last_counter,
                     const kvrx::SenderRef& sender);

// The destinations' live state from the live-state block: [] without a block, while OBS's state is
// not current, or for a block older than version 5.
std::string platforms_json(const kvbridge::ObsStateBlock* block, bool current);

}  // namespace kvlink
