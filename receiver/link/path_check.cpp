// The path check and upload test of a Remote gaming PC, and the media accept key it leads to.
#include <atomic>
#include <memory>
#include <thread>

#include "platform/udp.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/json_flat.h"
#include "receiver/core/log.h"
#include "receiver/core/secrets.h"
#include "receiver/link/remote_live.h"

namespace kvrw {

namespace {

// Up to 40 tries with 39 pauses of 50 ms between them, so a busy run slot is waited for about 2 s
// before the sender hears "busy".
constexpr int k_run_tries = 40;
constexpr std::uint32_t k_run_retry_ms = 50;
// Limits how long the control loop sleeps before it looks again at whether the datagram loop is
// done.
constexpr std::uint32_t k_link_wait_ms = 200;
// Keeps the datagram loop turning when nothing arrives, so that the state's tick and the stop flag
// are seen within a few milliseconds.
constexpr std::uint32_t k_udp_wait_ms = 5;
constexpr std::int64_t k_report_every_us = 250000;
// Datagrams can be lost, so the closing report goes out up to three times, 50 ms apart.
constexpr int k_final_reports = 3;
constexpr int k_receive_buffer = 8 * 1024 * 1024;

std::int64_t mono_us(const kvos::Clock& clock) { return static_cast<std::int64_t>(clock.mono_ns() / 1000); }

// The datagram side of one check: answers probes, measures the upload and reports, until the
// check is stopped or finished.
void udp_test_loop(kvos::UdpSocket& socket, kvlink::UptestState& state, std::atomic<bool>& stop,
                   std::atomic<bool>& done, std::uint32_t link_peer, const kvos::Clock& clock) {
  // The peer is unknown until the first datagram that intake accepts; its address and port are
  // then fixed for the rest of the check, and reports go only there.
  bool peer_known = false;
  std::uint32_t peer_address = 0;
  std::uint16_t peer_port = 0;
  std::int64_t next_report = 0;
  int final_reports = 0;
  std::uint8_t in[2048];
  std::uint8_t out[kvlink::k_large_record];
  for (;;) {
    const std::int64_t now = mono_us(clock);
    bool finished = false, started = false;
    {
      std::lock_guard<std::mutex> l(state.mutex);
      // A stop from the link side is turned into a finished state instead of an immediate return,
      // so a check whose upload had started still sends its closing reports.
      if (stop.load()) state.finish(kvlink::stop_link);
      finished = state.tick(now);
      started = state.upload_started;
    }
    if (finished) {
      // Without a peer there is nowhere to send, and without an upload nothing to report.
      // Otherwise the loop leaves after the last closing report.
      if (!peer_known || !started || final_reports >= k_final_reports) break;
      bool made = false;
      {
        std::lock_guard<std::mutex> l(state.mutex);
        made = state.report(now, out);
      }
      if (made) socket.send_to(out, kvlink::k_report_record, peer_address, peer_port);
      // Counted even when no report could be made, so that the loop is sure to end.
      ++final_reports;
      kvos::sleep_ms(50);
      continue;
    }
    if (peer_known && now >= next_report) {
      bool made = false;
      {
        std::lock_guard<std::mutex> l(state.mutex);
        made = state.report(now, out);
      }
      // Sent after the mutex is released, so the control thread does not wait on a socket call.
      // out belongs to this thread alone.
      if (made) socket.send_to(out, kvlink::k_report_record, peer_address, peer_port);
      next_report = now + k_report_every_us;
    }
    if (socket.wait_readable(k_udp_wait_ms) != kvos::WaitResult::ready) continue;
    std::uint32_t from = 0;
    std::uint16_t port = 0;
    const std::int64_t n = socket.receive_from(in, sizeof in, &from, &port);
    if (n < 0) continue;
    if (peer_known && (from != peer_address || port != peer_port)) continue;
    // Before a peer is fixed, datagrams must come from the address of the control link, if that is
    // known; 0 turns this test off.
    if (link_peer != 0 && from != link_peer) continue;
    std::size_t reply_len = 0;
    int r = 0;
    {
      std::lock_guard<std::mutex> l(state.mutex);
      r = state.intake(in, static_cast<std::size_t>(n), mono_us(clock), out, &reply_len);
    }
    // This comes before the peer is recorded, so a datagram that intake ignores cannot claim the
    // peer's place.
    if (r == kvlink::UptestState::ignored) continue;
    if (!peer_known) {
      peer_known = true;
      peer_address = from;
      peer_port = port;
      // Makes the first report due on the next pass; later ones follow at least 250 ms apart.
      next_report = mono_us(clock);
    }
    if (r == kvlink::UptestState::answer) socket.send_to(out, reply_len, peer_address, peer_port);
  }
  // Tells the control loop in path_check to stop waiting. It is set after the last closing report
  // has been sent.
  done.store(true);
}

bool send(kvlink::Conn& conn, kvlink::LinkCrypto& crypto, std::string_view message) {
  return kvlink::send_sealed(conn, crypto, message);
}

}  // namespace

// Dispatches one opened message of a remote link by its "t" field. The result is false when an
// answer could not be sent or the kind is unknown, and true when the exchange ended with its
// answer delivered, even if that answer is an error. path_session belongs to the caller and is
// replaced by path_check, so later ping and media.allow messages refer to the newest session.
bool Live::handle_path(kvlink::Conn& conn, kvlink::LinkCrypto& crypto, const std::string& peer,
                       const std::string& message, std::uint32_t peer_address, bool active,
                       std::uint64_t& path_session, const LiveHooks& hooks) {
  const std::string kind = kvcore::json_scan_string(message, "t");
  if (kind == "ping") {
    // With no path session the pong carries no "ep" field at all, which the sender can tell apart
    // from "ep":0.
    if (path_session == 0) return send(conn, crypto, "{\"t\":\"pong\"}");
    bool ep = false;
    {
      std::lock_guard<std::mutex> l(media_mutex);
      // Expiry is applied first, so that a session whose time has run out is not reported as
      // established.
      media.apply_expiry(clock_.tick_ms());
      ep = media.is_established(path_session);
    }
    return send(conn, crypto, ep ? "{\"t\":\"pong\",\"ep\":1}" : "{\"t\":\"pong\",\"ep\":0}");
  }
  if (kind == "media.allow") {
    if (!active) return send(conn, crypto, "{\"t\":\"media.err\",\"code\":\"inactive\"}");
    return media_allow(conn, crypto, peer, message, path_session);
  }
  if (kind == "path.start") {
    if (!active) return send(conn, crypto, "{\"t\":\"path.err\",\"code\":\"inactive\"}");
    return path_check(conn, crypto, peer, message, peer_address, path_session, hooks);
  }
  return false;
}

bool Live::media_allow(kvlink::Conn& conn, kvlink::LinkCrypto& crypto, const std::string& peer,
                       const std::string& message, std::uint64_t path_session) {
  static constexpr std::string_view no_run = "{\"t\":\"media.err\",\"code\":\"no-run\"}";
  const kvcore::FlatTable t = kvcore::flat_json_read_table(message);
  const kvcore::FlatMember* m = t.ok ? kvcore::flat_json_table_find(t, "nonce") : nullptr;
  std::uint8_t nonce[16];
  // The nonce must be exactly 32 lower-case hex digits, which decode to 16 bytes. A malformed
  // message, a bad nonce, a missing session and a refused grant all get the same "no-run" answer.
  if (!m || !m->is_string || !kvcore::is_hex_lower(m->text, 32) || !kvcore::hex_decode_into(m->text, nonce, 16) ||
      path_session == 0) {
    return send(conn, crypto, no_run);
  }
  kvlink::MediaGrant g;
  {
    std::lock_guard<std::mutex> l(media_mutex);
    // The grant is copied out under the lock and sent after it is released, so a slow link does
    // not hold up other users of media.
    g = media.allow(path_session, peer, nonce, clock_.tick_ms());
  }
  if (!g.granted) return send(conn, crypto, no_run);
  return send(conn, crypto,
              "{\"t\":\"media.ok\",\"epoch\":" + std::to_string(g.epoch) + ",\"nl\":\"" +
                  kvcore::hex_encode(g.nl.data(), 16) + "\"}");
}

// Runs a whole check on the calling thread: prepare the key and session, reserve the run, open the
// UDP port, send path.ok, then serve the link while a second thread handles datagrams. Once the
// run is reserved, each return path first calls finish_run, or later checks would find the slot
// busy. A false result means that the link can no longer be used.
bool Live::path_check(kvlink::Conn& conn, kvlink::LinkCrypto& crypto, const std::string& peer,
                      const std::string& message, std::uint32_t peer_address, std::uint64_t& path_session,
                      const LiveHooks& hooks) {
  static constexpr std::string_view inactive = "{\"t\":\"path.err\",\"code\":\"inactive\"}";
  Bytes32 secret = {};
  std::uint32_t listen = 0;
  std::int32_t port = 0;
  {
    std::lock_guard<std::mutex> l(mutex);
    // r points into the table and is valid only under this lock, so what is needed later is copied
    // out here.
    const RemoteRecord* r = remote_find(table, peer);
    if (!r || r->state != 2) return send(conn, crypto, inactive);
    secret = r->values[0];
    listen = config.bound_address;
    port = config.path_test_port > 0 ? config.path_test_port : config.media_port;
  }
  // Must come before path_session_step: for a new peer it reinitialises media, which the session
  // step then works on.
  set_remote_media_key(peer, secret.data());
  kvcore::wipe_bytes(secret.data(), secret.size());
  if (path_session != 0) note_path_session_end(path_session);
  // Asking the hook here keeps outside code from running under media_mutex. "fresh":1 demands a
  // new check even while the feed is receiving; without it a receiving feed lets the present path
  // be kept.
  const bool keep = kvcore::json_scan_int(message, "fresh") != 1 && hooks.feed_receiving && hooks.feed_receiving();
  bool kept = false;
  {
    std::lock_guard<std::mutex> l(media_mutex);
    path_session = media.path_session_step(peer, peer_address, keep, clock_.tick_ms());
    kept = !media.current().empty();
  }
  if (path_session == 0) return send(conn, crypto, inactive);
  // A path that was kept needs no datagram test, so no run is reserved and no port opened.
  if (kept) return send(conn, crypto, "{\"t\":\"path.adopted\"}");

  std::uint64_t run = 0;
  for (int i = 0; i < k_run_tries && run == 0; ++i) {
    if (i > 0) kvos::sleep_ms(k_run_retry_ms);
    // The lock lasts for one try only. The pause comes before it, so whoever holds the run can
    // take the lock and finish.
    std::lock_guard<std::mutex> l(media_mutex);
    run = media.start_run(path_session, peer_address, clock_.tick_ms());
  }
  if (run == 0) return send(conn, crypto, "{\"t\":\"path.err\",\"code\":\"busy\"}");
  auto finish_run = [&] {
    std::lock_guard<std::mutex> l(media_mutex);
    media.finish_run(run);
  };

  kvos::UdpSocket socket = kvos::UdpSocket::create();
  bool ready = socket.valid();
  if (ready) {
    socket.set_receive_buffer(k_receive_buffer);  // less is still a working check
    // The exclusive bind fails while another socket, such as the media feed's, holds the same
    // port; the sender then gets "path-setup".
    ready = socket.set_dont_fragment() && socket.bind_exclusive(listen, static_cast<std::uint16_t>(port));
  }
  if (!ready) {
    socket.close();
    finish_run();
    kvlog::out("Remote path check: UDP port %d could not be opened (is the media feed still using it?)\n", port);
    return send(conn, crypto, "{\"t\":\"path.err\",\"code\":\"path-setup\"}");
  }

  std::uint8_t run_id[16] = {}, record_key[32] = {}, tokens[16] = {};
  const bool ids = kvcore::random_bytes(run_id, sizeof run_id) && kvcore::random_bytes(record_key, sizeof record_key);
  const bool tokens_ok = ids && kvcore::random_bytes(tokens, sizeof tokens);
  auto state = std::make_unique<kvlink::UptestState>();
  {
    std::lock_guard<std::mutex> l(state->mutex);
    // The 16 token bytes are passed as two separate 8-byte halves, or as null pointers when they
    // could not be drawn.
    state->begin(run_id, record_key, tokens_ok ? tokens : nullptr, tokens_ok ? tokens + 8 : nullptr,
                 mono_us(clock_));
  }
  kvcore::wipe_bytes(tokens, sizeof tokens);
  std::string ok_text = "{\"t\":\"path.ok\",\"run\":\"" + kvcore::hex_encode(run_id, 16) + "\",\"key\":\"" +
                        kvcore::hex_encode(record_key, 32) + "\",\"port\":" + std::to_string(port) +
                        ",\"max_bytes\":8000000,\"decide_ms\":36000}";
  kvcore::wipe_bytes(record_key, sizeof record_key);
  const bool ok_sent = send(conn, crypto, ok_text);
  // The text holds the record key in hex, so it is wiped just like the binary copy.
  kvcore::wipe_string(ok_text);

  // If path.ok could not be sent, stop is true from the start and the datagram loop finishes on
  // its first pass.
  std::atomic<bool> stop{!ok_sent}, done{false};
  std::thread loop;
  try {
    loop = std::thread([&] {
      try {
        udp_test_loop(socket, *state, stop, done, peer_address, clock_);
      } catch (...) {
        // An exception leaving a thread function would end the process. Setting done as well keeps
        // the control loop from waiting for a loop that is gone.
        done.store(true);
      }
    });
  } catch (...) {
    // No thread for the datagrams: the run ends now and the check reports it as not adopted.
    kvlog::out("Remote path check: no thread for the UDP test could be started\n");
    std::lock_guard<std::mutex> l(state->mutex);
    state->finish(kvlink::stop_link);
    done.store(true);
  }
  // Taken now because joinable() is false after the join, and the verdict below still needs to
  // know whether the loop ran.
  const bool loop_started = loop.joinable();

  bool link_good = ok_sent;
  std::uint32_t go_count = 0;
  while (link_good && !done.load()) {
    // A line already buffered in the connection would not make the socket readable again, so it is
    // taken before any wait.
    if (!conn.line_waiting()) {
      const kvos::WaitResult w = conn.socket().wait_readable(k_link_wait_ms);
      // Nothing came within 200 ms: go back and test done.
      if (w == kvos::WaitResult::timeout) continue;
      if (w == kvos::WaitResult::error) {
        link_good = false;
        break;
      }
    }
    std::string line, msg;
    if (!conn.recv_message(line, kvlink::k_send_deadline_ms) || !kvlink::open_frame(crypto, line, &msg)) {
      link_good = false;
      break;
    }
    const std::string kind = kvcore::json_scan_string(msg, "t");
    if (kind == "path.result") {
      std::lock_guard<std::mutex> l(state->mutex);
      state->set_result(kvcore::json_scan_int(msg, "ok") == 1);
    } else if (kind == "uptest.go") {
      const std::string code =
          kvlink::uptest_start(*state, go_count, uptest_history, clock_.tick_ms(), mono_us(clock_));
      // An empty code means that the upload may start; otherwise the code is passed on as the
      // error and the check continues.
      link_good = send(conn, crypto,
                       code.empty() ? std::string("{\"t\":\"uptest.go.ok\",\"ramp_ms\":13000}")
                                    : "{\"t\":\"uptest.err\",\"code\":\"" + code + "\"}");
    } else if (kind == "path.skip") {
      std::lock_guard<std::mutex> l(state->mutex);
      state->finish(kvlink::stop_skip);
    } else if (kind == "path.end") {
      break;
    } else if (kind == "ping") {
      link_good = send(conn, crypto, "{\"t\":\"pong\"}");
    } else {
      // Other kinds are not expected during a check, and the link is given up rather than left out
      // of step.
      link_good = false;
    }
  }

  stop.store(true);
  // The thread uses the socket, state and flags on this stack frame, so it must be joined before
  // the socket is closed or the function returns.
  if (loop_started) loop.join();
  socket.close();
  finish_run();

  kvlink::PathSnapshot snap;
  kvlink::ByteTotals totals;
  std::uint8_t stop_reason = 0;
  {
    std::lock_guard<std::mutex> l(state->mutex);
    // The loop marks the stop from the link side; with no loop the stop is marked above.
    state->finish(kvlink::stop_link);
    snap = state->snapshot();
    totals = state->byte_totals();
    stop_reason = state->stop;
  }
  const int level = kvlink::path_quality(snap);
  bool adopted = false;
  // Adoption needs a loop that ran, a good verdict from the sender, quality level 4 here, and
  // confirm_run's consent. A good verdict with level 3 is answered with "ok":0 and "saw":3.
  if (loop_started && snap.verdict_ok && level == 4) {
    std::lock_guard<std::mutex> l(media_mutex);
    adopted = media.confirm_run(path_session, run);
  }
  if (!link_good) return false;
  return send(conn, crypto,
              "{\"t\":\"path.done\",\"ok\":" + std::string(adopted ? "1" : "0") + ",\"saw\":" + std::to_string(level) +
                  ",\"stop\":" + std::to_string(stop_reason) + ",\"raw_in\":" + std::to_string(totals.raw_in) +
                  ",\"acc_in\":" + std::to_string(totals.accepted_in) + ",\"out\":" + std::to_string(totals.out) +
                  "}");
}

void Live::note_path_session_end(std::uint64_t path_session) {
  if (path_session == 0) return;
  std::lock_guard<std::mutex> l(media_mutex);
  media.note_session_end(path_session, clock_.tick_ms());
}

void Live::set_remote_media_key(const std::string& kid, const std::uint8_t key[32]) {
  std::lock_guard<std::mutex> l(media_mutex);
  // A repeated path.start from the same peer must not reinitialise media, or there would be no
  // session left for path_session_step to keep.
  if (media.peer == kid && remote_media_peer == kid) return;
  media.init(2, kid, key);
  remote_media_peer = kid;
}

bool Live::query(std::string& out, std::uint64_t& revision) {
  std::lock_guard<std::mutex> l(media_mutex);
  return media.take(out, revision);
}

bool Live::media_key_current(std::uint64_t revision) {
  std::lock_guard<std::mutex> l(media_mutex);
  return media.is_current(revision, clock_.tick_ms());
}

std::uint64_t Live::media_key_revision() {
  std::lock_guard<std::mutex> l(media_mutex);
  // Expiry comes first, so the number returned already takes account of what has run out by now.
  media.apply_expiry(clock_.tick_ms());
  return media.revision;
}

void Live::release_media_key(std::uint64_t generation) {
  std::lock_guard<std::mutex> l(media_mutex);
  media.release(generation);
}

void Live::drop_remote_media_key() {
  std::lock_guard<std::mutex> l(media_mutex);
  // Acts only when set_remote_media_key set the key; otherwise media is left as it is.
  if (remote_media_peer.empty()) return;
  media.init(0, std::string(), nullptr);
  remote_media_peer.clear();
}

// The two mutexes are taken in turn and never nested, so this function adds no lock order that
// others must follow. feed_changed runs only when the value flips, while both expiry steps run on
// each call and so keep time even when the feed is steady.
void Live::note_feed_live(bool receiving) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> l(mutex);
    changed = feed_receiving != receiving;
    feed_receiving = receiving;
  }
  {
    std::lock_guard<std::mutex> l(media_mutex);
    if (changed) media.feed_changed(receiving, clock_.tick_ms());
    media.apply_expiry(clock_.tick_ms());
  }
  std::lock_guard<std::mutex> l(mutex);
  expire_remote_windows(table, clock_.tick_ms());
}

}  // namespace kvrw
