#pragma once
// The local pairing window: the six-digit code the panel shows, its 600 s deadline, the busy mark
// of the one exchange that may run, and the attempt counters that bound guessing. Its fields live
// in kvrx::State; every function here expects the caller to hold the state lock. There is no
// timer: whoever uses the window tests that it is usable (open, before its deadline, six digits).
#include <cstdint>
#include <string>

#include "receiver/core/hex_base64.h"

namespace kvrx {
struct State;
struct PairingAttempts;
}

namespace kvlink {

inline constexpr double k_pairing_window_s = 600;
inline constexpr int k_pairing_max_failed = 9;       // failed attempts after a revealed digit
inline constexpr int k_pairing_max_exchanges = 60;   // exchanges since the window opened
inline constexpr std::size_t k_pairing_max_addresses = 60;
inline constexpr int k_address_max_started = 20;
inline constexpr int k_address_max_early = 5;
inline constexpr int k_address_max_wrong = 3;

// Six digits "%06u" of a 32-bit random value modulo 1,000,000; two tries of the source, then the
// empty text (logged: the user is told to press New code).
std::string new_pairing_code(const kvcore::RandomBytesSource& source = {});
// The code of a random value, for the mapping alone.
std::string pairing_code_of(std::uint32_t value);

// The address has used up one of its attempt limits.
bool pairing_address_blocked(const kvrx::PairingAttempts& a);
// How many addresses the attempt limits block now (state lock held).
int pairing_blocked_addresses(const kvrx::State& st);

// now is monotonic seconds.
bool pairing_window_usable(const kvrx::State& st, double now);

// New code (the panel): a new generation, the busy mark cleared, a fresh code, counters emptied.
// True when the window is open afterwards.
bool open_pairing_window_new_code(kvrx::State& st, double now, const kvcore::RandomBytesSource& source = {});
// Start-up: as New code without the generation step and without touching the busy mark; a
// non-empty `given_code` (cloud pairing) is used in place of a drawn one.
bool open_pairing_window_startup(kvrx::State& st, double now, const std::string& given_code = {},
                                 const kvcore::RandomBytesSource& source = {});
// The panel's first visit: nothing when a PC is paired or the window was opened before, else New
// code. True for the panel's {"ok":1}.
bool open_pairing_window_first_visit(kvrx::State& st, double now, const kvcore::RandomBytesSource& source = {});
// Prints the current code (and how long the window stays open) for the user to type on the gaming
// PC; nothing when the window is not usable.
void show_pairing_code(const kvrx::State& st, double now);
// The panel left the pairing screen: false (nothing changes) while an exchange holds the window.
bool close_pairing_window(kvrx::State& st);

}  // namespace kvlink
