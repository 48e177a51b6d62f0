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

}  // namespace kvlink
