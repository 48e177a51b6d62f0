#pragma once
// The gaming PC's request for this PC's diagnostics report over the control link (diag.collect):
// the link variant of the report (crash dumps only listed), packed as a ZIP and sent in sealed
// diag.chunk messages of 32,768 raw bytes, then diag.end with the ZIP's SHA-256.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "receiver/link/control_session.h"
#include "receiver/link/rx_state.h"

namespace kvsupport {

inline constexpr std::size_t k_diag_chunk = 32768;
inline constexpr std::uint64_t k_diag_deadline_ms = 15000;
inline constexpr std::uint32_t k_diag_send_timeout_ms = 3000;

// Seals and sends one message; false when it did not go out.
using DiagSend = std::function<bool(std::string_view message)>;

// Answers one diag.collect of `sender` on a session; true when every message it sent went out
// (false ends the connection). `state` null: kvrx::state().
bool diag_send(const DiagSend& send, const kvrx::SenderRef& sender, kvrx::State* state = nullptr);
// The chunks and the end message of one ZIP; false at the first failed send or past the deadline.
bool diag_chunks(const DiagSend& send, const std::string& zip, std::uint64_t deadline_ms = k_diag_deadline_ms);
// The link report's entries packed: "" when refused (privacy, destinations, budget).
bool diag_link_report(std::string& zip);

// Makes the session handler answer diag.collect; every other kind goes on to the handler set
// before.
void diag_attach(kvlink::SessionServices& services);

}  // namespace kvsupport
