#pragma once
// The receiver's side of six-digit pairing on a control connection. The gaming PC proves, digit by
// digit, that it holds the code the panel shows, without the code ever travelling: it commits to
// each digit before this PC answers with its own digit's MAC, then opens the commitment. An ECDH
// P-256 agreement gives the keys; a success stores the new pairing and answers p2.done with this
// PC's name and media port.
//
// Messages (one JSON object a line, members in this order, compact):
//   p2.start {"t","pub"}            p2.pub {"t","pub"}
//   p2.c     {"t","i":1,"c"}        p2.r   {"t","i","p"}
//   p2.o     {"t","i","n","c"} (i = 1..5), {"t","i":6,"n","name","fin"}
//   p2.done  {"t","name","media_port","fin"}      p2.fail, p2.busy, p2.closed {"t"}
// The peer always gets exactly one of p2.done, p2.fail, p2.busy or p2.closed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "receiver/link/conn.h"
#include "receiver/link/rx_state.h"

namespace kvlink {

class PairingStore;

inline constexpr std::uint32_t k_pair_message_ms = 5000;
inline constexpr std::uint64_t k_pair_exchange_ms = 20000;

struct PairingExchangeEnv {
  kvrx::State* state = nullptr;                  // null: kvrx::state()
  const kvos::Clock* clock = nullptr;            // null: the system clock; the Conn should share it
  const std::atomic<bool>* stop = nullptr;       // null: kvrx::stop_requested
  PairingStore* store = nullptr;                 // null: pairing_store()
};

// Runs the whole exchange for a first message p2.start. True when the pairing was stored and
// p2.done sent; the caller ends the connection either way.
bool pair_exchange(Conn& conn, std::string_view start_message, std::int32_t conn_no, std::uint32_t peer,
                   const PairingExchangeEnv& env = {});

// What the Remote twin hands back: the agreed key, the gaming PC's cleaned name, and whether a
// digit of the code was revealed (the caller's own accounting). Wiped on destruction.
struct RemoteExchangeResult {
  std::uint8_t key[32] = {};
  std::string peer_name;
  bool revealed = false;
  ~RemoteExchangeResult();
};

// The exchange of an invite: the same steps on the invite's own code, without the window's lock,
// counters or store. still_valid is asked before each digit and after the finish code. True when
// p2.done was sent; every failure answers p2.fail (p2.closed once the invite is no longer valid).
bool pair_exchange_remote(Conn& conn, std::string_view start, const std::string& code, std::uint16_t media_port,
                          const std::string& own_name, const std::function<bool()>& still_valid,
                          RemoteExchangeResult* out, const kvos::Clock& clock = kvos::system_clock());

}  // namespace kvlink
