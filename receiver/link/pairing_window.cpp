/*
 * Implements the pairing window as plain changes to the shared state record, with no thread or
 * timer of its own. The three ways to open it differ in what they do first and then meet in one
 * helper that sets the code, the counters and the deadline together. Expiry changes no field: the
 * usable test compares the deadline with the caller's clock.
 */
#include "receiver/link/pairing_window.h"

#include <cstdio>

#include "receiver/core/log.h"
#include "receiver/core/secrets.h"
#include "receiver/link/rx_state.h"

namespace kvlink {

std::string pairing_code_of(std::uint32_t value) {
  // The remainder is at most 999999, so six digits and the terminator fit. For example 7 gives
  // "000007" and 4294967295 gives "967295".
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1000000u));
  return text;
}

std::string new_pairing_code(const kvcore::RandomBytesSource& source) {
  std::uint32_t value = 0;
  // An empty source means the system's random bytes; a test passes its own.
  auto draw = [&] { return source ? source(&value, sizeof value) : kvcore::random_bytes(&value, sizeof value); };
  if (!draw() && !draw()) {
    kvlog::out("pairing: Windows could not make a random code; press New code\n");
    return {};
  }
  std::string code = pairing_code_of(value);
  kvcore::wipe_bytes(&value, sizeof value);
  return code;
}

bool pairing_address_blocked(const kvrx::PairingAttempts& a) {
  // The limits are inclusive: the third wrong code blocks an address, not the fourth.
  return a.started >= k_address_max_started || a.early_failures >= k_address_max_early ||
         a.wrong_codes >= k_address_max_wrong;
}

int pairing_blocked_addresses(const kvrx::State& st) {
  int n = 0;
  for (const auto& [address, attempts] : st.attempts_by_address)
    if (pairing_address_blocked(attempts)) ++n;
  return n;
}

bool pairing_window_usable(const kvrx::State& st, double now) {
  return st.pairing_open && now < st.pairing_until && st.pairing_code.size() == 6;
}

void show_pairing_code(const kvrx::State& st, double now) {
  if (!pairing_window_usable(st, now)) return;
  const std::string& c = st.pairing_code;
  // Rounds up to whole minutes: 61 s left gives 120.999 / 60, shown as 2, and a full 600 s gives
  // 10.
  const int minutes = static_cast<int>((st.pairing_until - now + 59.999) / 60);
  // The code is printed whether or not stdout is a console: it is also the only place the code
  // appears while the panel cannot show it, and a code nobody can read makes pairing impossible.
  kvlog::out("\n  Now open Korvanel on your gaming PC and type this code:\n\n            %c %c %c   %c %c %c\n\n"
             "  Waiting... (code valid %d minute%s)\n\n",
             c[0], c[1], c[2], c[3], c[4], c[5], minutes, minutes == 1 ? "" : "s");
}

namespace {

bool open_window(kvrx::State& st, double now, std::string code) {
  // The old code is wiped before the new one takes its place, so its digits do not stay in the
  // string's memory.
  kvcore::wipe_string(st.pairing_code);
  st.pairing_code = std::move(code);
  // A failed draw (empty code) or a given code of another length leaves the window closed,
  // although the deadline below is still set.
  st.pairing_open = st.pairing_code.size() == 6;
  st.pairing_wrong = 0;
  st.window_attempts = 0;
  st.attempts_by_address.clear();
  st.pairing_until = now + k_pairing_window_s;
  return st.pairing_open;
}

}  // namespace

bool open_pairing_window_new_code(kvrx::State& st, double now, const kvcore::RandomBytesSource& source) {
  ++st.code_generation;
  st.pairing_conn = 0;
  return open_window(st, now, new_pairing_code(source));
}

bool open_pairing_window_startup(kvrx::State& st, double now, const std::string& given_code,
                                 const kvcore::RandomBytesSource& source) {
  return open_window(st, now, given_code.empty() ? new_pairing_code(source) : given_code);
}

bool open_pairing_window_first_visit(kvrx::State& st, double now, const kvcore::RandomBytesSource& source) {
  // An expired window keeps its positive deadline and still counts as opened. close_pairing_window
  // sets it to 0, so the next visit draws a new code.
  if (st.paired || st.pairing_until > 0) return true;
  return open_pairing_window_new_code(st, now, source);
}

bool close_pairing_window(kvrx::State& st) {
  // A non-zero pairing_conn marks a running exchange, which still needs the code and the open
  // window.
  if (st.pairing_conn != 0) return false;
  if (st.pairing_open) kvlog::out("pairing closed (the panel left the pairing screen)\n");
  st.pairing_open = false;
  kvcore::wipe_string(st.pairing_code);
  st.pairing_until = 0;
  return true;
}

}  // namespace kvlink
