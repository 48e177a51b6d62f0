/*
 * Two entry points run the same digit-by-digit exchange and differ in where the code, the counters
 * and the result live. The shared steps reach their owner through callbacks, so they take no lock
 * and keep no count themselves. For a local pairing, an object claims the single pairing slot in
 * the shared state under its mutex, runs the steps, saves the new key through the store and then
 * sends the receiver's finish code. The invite variant takes the code and a validity check from
 * its caller and hands back the key. In both, messages go out with no state lock held by this
 * code, except those sent nowhere near shared state.
 */
#include "receiver/link/pairing_exchange.h"

#include <algorithm>
#include <functional>
#include <string>

#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/json.h"
#include "receiver/core/json_flat.h"
#include "receiver/core/log.h"
#include "receiver/core/secrets.h"
#include "receiver/link/edit_grants.h"
#include "receiver/link/paired_pcs.h"
#include "receiver/link/pairing_keys.h"
#include "receiver/link/pairing_store.h"
#include "receiver/link/pairing_window.h"
#include "receiver/link/rx_process.h"

namespace kvlink {

namespace {

constexpr int k_digits = 6;

std::string plain_message(const char* kind) { return std::string("{\"t\":\"") + kind + "\"}"; }

// What the digit steps of an exchange ask of their caller: the next message, the code's digit
// (0 once the code may no longer be used), and the two ways to end.
struct ExchangeSteps {
  Conn& conn;
  PairSchedule& schedule;
  // A reference, so the owner can still tell after a failure whether a digit had gone out; the
  // steps set it and never clear it.
  bool& revealed;
  std::function<bool(std::string& out)> wait;
  std::function<char(int i)> digit;
  // Both endings return a bool so that a step can leave with `return s.fail(...)`; the steps rely
  // on that result being false.
  std::function<bool(const char* reason)> fail;
  std::function<bool()> closed;
};

// The key agreement, the six digits and the gaming PC's finish code. True with the peer's cleaned
// name once its finish code holds; false after `fail` or `closed` answered the gaming PC.
bool run_exchange_steps(ExchangeSteps& s, std::string_view start, std::string* peer_name) {
  std::uint8_t sender_pub[64];
  // The peer's key is decoded before a key pair is made, so malformed hex or a wrong length costs
  // no curve arithmetic.
  if (!hex_decode_exact(kvcore::json_scan_string(start, "pub"), sender_pub, 64)) return s.fail("bad key");
  {
    kvcore::EcdhKeyPair pair;
    std::uint8_t secret[32] = {};
    if (!kvcore::ecdh_p256_keypair(pair) || !kvcore::ecdh_p256_agree(pair, sender_pub, secret)) {
      // The shared secret is wiped on this path as well as after the derivation, so it does not
      // stay on the stack for the rest of the exchange.
      kvcore::wipe_bytes(secret, sizeof secret);
      return s.fail("bad key");
    }
    const bool derived = pair_derive_keys(sender_pub, pair.pub, secret, s.schedule);
    kvcore::wipe_bytes(secret, sizeof secret);
    // Our public key is sent before the derivation result is looked at, so a peer may see p2.pub
    // followed directly by p2.fail. It has to be read from `pair` before the release below.
    s.conn.send_all("{\"t\":\"p2.pub\",\"pub\":\"" + kvcore::hex_encode(pair.pub, 64) + "\"}");
    pair.release();
    if (!derived) return s.fail("bad key");
  }

  std::string msg;
  std::uint8_t commitment[32];
  // The first commitment must be in hand before any digit is answered. Otherwise a peer could see
  // our answer for digit 1 first and choose its commitment to suit.
  if (!s.wait(msg) || kvcore::json_scan_string(msg, "t") != "p2.c" || kvcore::json_scan_int(msg, "i") != 1 ||
      !hex_decode_exact(kvcore::json_scan_string(msg, "c"), commitment, 32))
    return s.fail("no commitment");

  // Each round starts with the commitment for digit i already held: the first came in p2.c, and
  // digit i+1's comes with the opening of digit i. A wrong digit i therefore ends the exchange
  // after i answers, and the later digits are not answered.
  for (int i = 1; i <= k_digits; ++i) {
    char digit = s.digit(i);
    if (digit == 0) return s.closed();
    std::uint8_t answer[32];
    if (!pair_answer_mac(s.schedule.commit, i, digit, answer)) return s.fail("no opening");
    s.conn.send_all("{\"t\":\"p2.r\",\"i\":" + std::to_string(i) + ",\"p\":\"" + kvcore::hex_encode(answer, 32) +
                    "\"}");
    // Set whether or not the send succeeded, because the answer may have reached the peer. From
    // here on, a counted failure is a wrong code and no longer an early one.
    s.revealed = true;

    std::uint8_t nonce[16], expected[32];
    if (!s.wait(msg) || kvcore::json_scan_string(msg, "t") != "p2.o" || kvcore::json_scan_int(msg, "i") != i ||
        !hex_decode_exact(kvcore::json_scan_string(msg, "n"), nonce, 16)) {
      digit = 0;
      return s.fail("no opening");
    }
    // The commitment is recomputed from our own digit and the nonce just opened. It equals the
    // stored one when the peer committed to the same digit, so the peer's digit is never read from
    // a message.
    const bool match = pair_commit_mac(s.schedule.commit, i, digit, nonce, expected) &&
                       ct_equal_bytes(expected, commitment, 32);
    digit = 0;
    if (!match) return s.fail("wrong code");
    // Replaces the commitment just checked with the next round's. The sixth opening needs none,
    // since no seventh digit follows; it carries the name and finish code, which are read from
    // `msg` after the loop.
    if (i < k_digits && !hex_decode_exact(kvcore::json_scan_string(msg, "c"), commitment, 32))
      return s.fail("no commitment");
  }

  *peer_name = clean_pc_name(kvcore::json_scan_string(msg, "name"));
  std::uint8_t fin[32], expected_fin[32];
  // The finish code is checked over the cleaned name, not the raw one, so both sides must apply
  // the same cleaning for the codes to agree.
  if (!hex_decode_exact(kvcore::json_scan_string(msg, "fin"), fin, 32) ||
      !pair_sender_finish(s.schedule.confirm, *peer_name, expected_fin) || !ct_equal_bytes(fin, expected_fin, 32))
    return s.fail("bad finish");
  return true;
}

// The finish code covers the name and port as given to pair_receiver_finish, so callers pass the
// same values here that they used there.
std::string done_message(const std::string& own_name, std::uint16_t media_port, const std::uint8_t fin[32]) {
  return "{\"t\":\"p2.done\",\"name\":\"" + kvobsimport::json_escape_drop_controls(own_name) +
         "\",\"media_port\":" + std::to_string(media_port) + ",\"fin\":\"" + kvcore::hex_encode(fin, 32) + "\"}";
}

class Exchange {
 public:
  Exchange(Conn& conn, std::int32_t conn_no, std::uint32_t peer, const PairingExchangeEnv& env)
      : conn_(conn),
        conn_no_(conn_no),
        peer_(peer),
        st_(env.state ? *env.state : kvrx::state()),
        clock_(env.clock ? *env.clock : kvos::system_clock()),
        stop_(env.stop ? *env.stop : kvrx::stop_requested),
        store_(env.store ? *env.store : pairing_store()) {}

  bool run(std::string_view start);

 private:
  double now_s() const { return static_cast<double>(clock_.mono_ns()) / 1e9; }
  bool wait_message(std::string& out);
  // The checks before each digit (and before the store): still ours, still open. State lock held.
  bool still_ours(bool check_code) const;
  // Ends without counting: p2.closed.
  bool closed_end();
  // Counted failure: p2.fail.
  bool fail_counted(const char* reason);
  bool store_pairing(const std::string& peer_name, const std::string& own_name);
  bool refuse_unsaved(bool closed, bool name_clash, const std::string& peer_name);
  bool finish_saved(bool replaced, const std::string& kid, const std::string& stored_name,
                    const std::string& own_name, std::uint16_t media_port);

  Conn& conn_;
  const std::int32_t conn_no_;
  const std::uint32_t peer_;
  kvrx::State& st_;
  const kvos::Clock& clock_;
  const std::atomic<bool>& stop_;
  PairingStore& store_;

  // Set once at the start of run and not extended by later messages.
  std::uint64_t deadline_ns_ = 0;
  // The code generation seen when the slot was claimed. A different value in the state means a new
  // window has replaced the one this exchange belongs to.
  std::uint64_t generation_ = 0;
  bool revealed_ = false;
  PairSchedule schedule_;
};

// Waits for the shorter of the per-message limit and what is left of the exchange. 16 s in, 4000
// ms remain, so the wait is 4000 ms and not 5000. Less than a whole millisecond left rounds down
// to 0 and ends the wait without a read.
bool Exchange::wait_message(std::string& out) {
  const std::uint64_t now = clock_.mono_ns();
  if (now >= deadline_ns_) return false;
  const std::uint64_t left_ms = (deadline_ns_ - now) / 1000000ull;
  if (left_ms == 0) return false;
  return conn_.recv_message(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(k_pair_message_ms, left_ms)));
}

bool Exchange::still_ours(bool check_code) const {
  if (stop_.load() || !st_.pairing_open || now_s() >= st_.pairing_until) return false;
  if (st_.pairing_conn != conn_no_ || st_.code_generation != generation_) return false;
  // The length check keeps the digit index in range, as the code string is emptied when a window
  // closes. The store step passes false because it reads no digit.
  return !check_code || st_.pairing_code.size() == k_digits;
}

bool Exchange::closed_end() {
  schedule_.wipe();
  {
    std::lock_guard<std::mutex> l(st_.mutex);
    // The slot is released only while it still carries this connection's number, so a later claim
    // by another connection is left alone.
    if (st_.pairing_conn == conn_no_) st_.pairing_conn = 0;
  }
  conn_.send_all(plain_message("p2.closed"));
  return false;
}

// The failure is booked only if the code generation is unchanged, so an old exchange cannot use up
// tries or replace the code in a newer window. The peer is told p2.fail in either case. Before a
// digit is revealed, the failure adds to early_failures and leaves the displayed code as it is.
bool Exchange::fail_counted(const char* reason) {
  schedule_.wipe();
  {
    std::lock_guard<std::mutex> l(st_.mutex);
    if (st_.code_generation == generation_) {
      kvrx::PairingAttempts& a = st_.attempts_by_address[peer_];
      if (revealed_) {
        ++a.wrong_codes;
        ++st_.failed_attempts;
      } else {
        ++a.early_failures;
      }
      if (revealed_ && st_.pairing_open) {
        ++st_.pairing_wrong;
        // A digit was revealed: that code is never used again.
        kvcore::wipe_string(st_.pairing_code);
        st_.pairing_code = new_pairing_code();
        // If no six-digit code could be made, the window closes, because the digit steps cannot
        // run on a shorter one.
        if (st_.pairing_code.size() != k_digits) st_.pairing_open = false;
        if (st_.pairing_wrong >= static_cast<std::uint32_t>(k_pairing_max_failed)) {
          st_.pairing_open = false;
          kvcore::wipe_string(st_.pairing_code);
          kvlog::out("pairing: %d failed attempts, pairing closed (press New code)\n",
                     static_cast<int>(st_.pairing_wrong));
        } else if (pairing_address_blocked(a)) {
          kvlog::out("pairing: attempt failed (%s); that PC is stopped after %d wrong tries, the streaming PC "
                     "shows a NEW code\n",
                     reason, k_address_max_wrong);
        } else {
          kvlog::out("pairing: attempt failed (%s); the streaming PC shows a NEW code\n", reason);
        }
        // Checked again because both a missing new code and the failure limit above can have
        // closed the window.
        if (st_.pairing_open) show_pairing_code(st_, now_s());
        else
          kvlog::out("pairing: to pair, start the receiver again with --pair for a new code\n");
      }
    }
    if (st_.pairing_conn == conn_no_) st_.pairing_conn = 0;
  }
  conn_.send_all(plain_message("p2.fail"));
  return false;
}

// Claims the slot, runs the steps, then stores the result. All admission checks and the claim
// happen under one lock, so two connections cannot both find the slot free. A closed window, a
// blocked address and a busy slot are refused before any counter moves.
bool Exchange::run(std::string_view start) {
  deadline_ns_ = clock_.mono_ns() + k_pair_exchange_ms * 1000000ull;
  const char* refusal = nullptr;
  {
    std::lock_guard<std::mutex> l(st_.mutex);
    const auto entry = st_.attempts_by_address.find(peer_);
    if (stop_.load() || !pairing_window_usable(st_, now_s())) {
      refusal = "p2.closed";
    } else if (entry != st_.attempts_by_address.end() && pairing_address_blocked(entry->second)) {
      refusal = "p2.closed";
    } else if (st_.pairing_conn != 0) {
      refusal = "p2.busy";
    } else if (st_.window_attempts >= k_pairing_max_exchanges ||
               (entry == st_.attempts_by_address.end() &&
                st_.attempts_by_address.size() >= k_pairing_max_addresses)) {
      st_.pairing_open = false;
      kvcore::wipe_string(st_.pairing_code);
      kvlog::out("pairing: too many attempts, closed (press New code)\n");
      refusal = "p2.closed";
    } else {
      ++st_.window_attempts;
      ++st_.pairing_starts;  // over the whole run, unlike the window's own count
      ++st_.attempts_by_address[peer_].started;
      st_.pairing_conn = conn_no_;
      generation_ = st_.code_generation;
    }
  }
  if (refusal) {
    conn_.send_all(plain_message(refusal));
    return false;
  }

  ExchangeSteps steps{conn_, schedule_, revealed_};
  steps.wait = [this](std::string& out) { return wait_message(out); };
  steps.digit = [this](int i) {
    std::lock_guard<std::mutex> l(st_.mutex);
    // Validity is checked and the digit read under the same lock, so the code cannot be replaced
    // between the two. Digit numbers start at 1, string positions at 0.
    return still_ours(true) ? st_.pairing_code[static_cast<std::size_t>(i - 1)] : '\0';
  };
  steps.fail = [this](const char* reason) { return fail_counted(reason); };
  steps.closed = [this] { return closed_end(); };
  std::string peer_name;
  if (!run_exchange_steps(steps, start, &peer_name)) return false;
  // Our name is cleaned once here, and that one string goes into both the finish code and p2.done.
  return store_pairing(peer_name, clean_pc_name(pc_name()));
}

// The first callback edits a copy of the list and can refuse by returning false; the second
// updates the live state once the list is saved. The flags set inside tell the code after the call
// why nothing was saved.
bool Exchange::store_pairing(const std::string& peer_name, const std::string& own_name) {
  bool closed = false, name_clash = false, stays = false, replaced = false;
  std::string kid = key_id_text(schedule_.pairing);
  if (kid.empty()) return fail_counted("bad finish");
  std::string stored_name, active_name;
  std::uint16_t media_port = 0;

  const auto result = store_.change(
      st_,
      [&](std::vector<kvrx::PairingRecord>& copy) {
        // Checked again because the window may have expired or been replaced since the last digit.
        if (!still_ours(false)) {
          closed = true;
          return false;
        }
        media_port = st_.media_port;
        stays = active_pc_busy(st_);
        // Read before the new record is placed, since placing it may put another PC at the front.
        if (!copy.empty()) active_name = copy.front().name;
        if (!place_new_pairing(copy, kid, schedule_.pairing, peer_name, stays, &stored_name, &replaced)) {
          name_clash = true;
          return false;
        }
        return true;
      },
      [&](std::vector<kvrx::PairingRecord>&) {
        // The pairing took the place of an existing record, so links opened under the earlier one
        // are closed.
        if (replaced) peer_registry().close_older_links(kid, k_all_levels);
        if (stays) {
          kvlog::out("paired %s; it stays inactive while %s is sending or you may be live (switch in the panel)\n",
                     kvlog::text(stored_name).c_str(), kvlog::text(active_name).c_str());
        } else {
          // Index 0 is the new record here: a pairing that does not stay inactive is placed at the
          // front.
          make_active_pc(st_, 0);
        }
        st_.paired = true;
        // A New code pressed while the list was being saved opened a window of its own; leave it.
        if (st_.code_generation == generation_) {
          st_.pairing_open = false;
          kvcore::wipe_string(st_.pairing_code);
          st_.pairing_wrong = 0;
        }
        if (st_.pairing_conn == conn_no_) st_.pairing_conn = 0;
        // The media side is disturbed only when the active PC changes; a pairing that stays
        // inactive must not interrupt the one that is sending.
        if (!stays) {
          auto& s = pairing_services();
          if (s.media_input_interrupt) s.media_input_interrupt();
          st_.app_names.clear();
          if (s.capture_sender_changed) s.capture_sender_changed(true);
        }
      });

  if (result != PairingStore::Change::saved) return refuse_unsaved(closed, name_clash, peer_name);
  return finish_saved(replaced, kid, stored_name, own_name, media_port);
}

// The pairing list was not saved: the window closed meanwhile, every name was taken, or the file
// could not be written. Always false.
bool Exchange::refuse_unsaved(bool closed, bool name_clash, const std::string& peer_name) {
  if (closed) return closed_end();
  if (name_clash)
    kvlog::out("pairing: refused, every name from \"%s\" to \"%s (99)\" is taken (forget a PC first)\n",
               kvlog::text(peer_name).c_str(), kvlog::text(peer_name).c_str());
  schedule_.wipe();
  {
    std::lock_guard<std::mutex> l(st_.mutex);
    if (st_.pairing_conn == conn_no_) st_.pairing_conn = 0;
  }
  conn_.send_all(plain_message("p2.fail"));
  return false;
}

// The pairing is saved: outside the state lock, the grants file and the legacy pairing file, then
// the receiver's finish to the gaming PC. True when the finish could be made.
bool Exchange::finish_saved(bool replaced, const std::string& kid, const std::string& stored_name,
                            const std::string& own_name, std::uint16_t media_port) {
  // An edit grant held under this key id belonged to the pairing that was replaced, so it is
  // revoked and not passed on.
  if (replaced) {
    if (const auto& revoke = pairing_services().revoke_edit_grant) revoke(kid);
  }
  if (!kvrx::no_save.load()) {
    const std::string legacy = kvcore::data_path(k_pairing_legacy_file);
    kvos::FileInfo info;
    if (!legacy.empty() && kvos::path_info(legacy, false, &info)) kvcore::set_aside_file(legacy, "superseded");
  }
  std::uint8_t fin[32];
  // The finish code needs the confirm key, so it is computed before the schedule is wiped; `fin`
  // is a separate buffer and survives the wipe.
  const bool finished = pair_receiver_finish(schedule_.confirm, own_name, media_port, fin);
  schedule_.wipe();
  if (finished)
    conn_.send_all(done_message(own_name, media_port, fin));
  kvlog::out("paired with %s (pairing v2). Start sending on the gaming PC.\n", kvlog::text(stored_name).c_str());
  return finished;
}

}  // namespace

bool pair_exchange(Conn& conn, std::string_view start_message, std::int32_t conn_no, std::uint32_t peer,
                   const PairingExchangeEnv& env) {
  Exchange exchange(conn, conn_no, peer, env);
  return exchange.run(start_message);
}

RemoteExchangeResult::~RemoteExchangeResult() {
  kvcore::wipe_bytes(key, sizeof key);
  kvcore::wipe_string(peer_name);
}

bool pair_exchange_remote(Conn& conn, std::string_view start, const std::string& code, std::uint16_t media_port,
                          const std::string& own_name, const std::function<bool()>& still_valid,
                          RemoteExchangeResult* out, const kvos::Clock& clock) {
  auto fail = [&conn](const char*) {
    conn.send_all(plain_message("p2.fail"));
    return false;
  };
  // The length check keeps code[i - 1] in range for digits 1 to 6. No slot or counter is involved,
  // so a failure just sends p2.fail and drops the reason.
  if (code.size() != static_cast<std::size_t>(k_digits) || kvcore::json_scan_string(start, "t") != "p2.start")
    return fail("");
  PairSchedule schedule;
  const std::uint64_t deadline = clock.mono_ns() + k_pair_exchange_ms * 1000000ull;
  // The steps write straight into out->revealed, so the caller can count a revealed digit even
  // when this function returns false.
  ExchangeSteps steps{conn, schedule, out->revealed};
  steps.wait = [&](std::string& msg) {
    const std::uint64_t now = clock.mono_ns();
    const std::uint64_t left_ms = now >= deadline ? 0 : (deadline - now) / 1000000ull;
    return left_ms > 0 &&
           conn.recv_message(msg, static_cast<std::uint32_t>(std::min<std::uint64_t>(k_pair_message_ms, left_ms)));
  };
  steps.digit = [&](int i) { return still_valid() ? code[static_cast<std::size_t>(i - 1)] : '\0'; };
  steps.fail = fail;
  steps.closed = [&conn] {
    conn.send_all(plain_message("p2.closed"));
    return false;
  };
  std::string peer_name;
  if (!run_exchange_steps(steps, start, &peer_name)) return false;
  std::uint8_t fin[32];
  if (!still_valid() || !pair_receiver_finish(schedule.confirm, own_name, media_port, fin)) return fail("");
  // The key is copied out before the schedule that holds it is wiped; from then on the result
  // object's destructor does the wiping.
  std::copy(std::begin(schedule.pairing), std::end(schedule.pairing), out->key);
  out->peer_name = peer_name;
  schedule.wipe();
  return conn.send_all(done_message(own_name, media_port, fin));
}

}  // namespace kvlink
