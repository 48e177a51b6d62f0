/*
 * Runs one control connection in a fixed order: a greeting with a fresh nonce, one first line that
 * either gets a closing answer or logs in, then a loop of requests and replies. ctl_read_line
 * takes in a request, ctl_command sorts it by kind and fills a CtlReply, and command_loop sends
 * the line and any payload bytes after it. The change from plain to signed lines hangs on the
 * signer in CtlConn, which ctl_session turns on after the login answer has gone out.
 */
#include "plugin/core/ctl_session.h"

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"
#include "plugin/core/ctl_obs_commands.h"
#include "plugin/core/ctl_pairing.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/event_log.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/report_text.h"
#include "plugin/core/request_handler.h"
#include "plugin/core/srt_shared.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/secrets.h"

namespace kvplugin {
namespace {

constexpr char kPongLine[] = "{\"t\":\"pong\"}";
constexpr char kOkLine[] = "{\"t\":\"ok\"}";
constexpr char kUnknownLine[] = "{\"t\":\"error\",\"why\":\"unknown\"}";
constexpr char kUntrustedLine[] = "{\"t\":\"err\",\"msg\":\"Needs your home network or Tailscale\"}";
constexpr char kCardLine[] = "{\"t\":\"err\",\"msg\":\"Capture-card sync runs from the Korvanel page on this PC\"}";
constexpr char kUpgradePairLine[] =
    "{\"t\":\"upgrade\",\"min\":\"0.6.9\",\"why\":\"Update Korvanel on your gaming PC to 0.6.9 to pair.\"}";
constexpr char kUpgradeLine[] =
    "{\"t\":\"upgrade\",\"min\":\"0.6.9\",\"why\":\"Update Korvanel on your gaming PC to 0.6.9.\"}";
constexpr char kSignedLineFailed[] = "control: a signed line failed its check, connection closed";

constexpr std::int64_t kMaxOffNs = 86'400'000'000'000ll;
constexpr std::int64_t kMaxRttNs = 10'000'000'000ll;

std::string not_here_line() { return std::string("{\"t\":\"err\",\"msg\":\"") + kNotInThisPlugin + "\"}"; }

std::int64_t mono_ns() { return static_cast<std::int64_t>(kvos::system_clock().mono_ns()); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The kinds whose work lives in parts of the plug-in that this build does not have yet; each gets
// the honest "not here" line and the session goes on. The bool says whether it needs the trusted
// network.
struct LaterKind {
  std::string_view kind;
  bool trusted;
};
// ctl_command reaches this table after the audio hook and ctl_obs_command have both declined the
// kind, so an entry here does not keep them from answering it.
constexpr LaterKind kLaterKinds[] = {
    {"health", false},        {"preview", true},        {"obs.state", false},
    {"update.offer", false},  {"audio.list", false},    {"audio.set", false},     {"monitor.get", false},
    {"monitor.set", false},   {"sources.add", false},   {"scene.set", false},     {"stream.set", false},
    {"vcam.set", false},      {"profile.set", false},   {"collection.set", false}, {"listen", false},
    {"return", false},        {"golive.ticket", false},
};

// A name that is missing or refused by ctl_member_string becomes empty, so a request replaces the
// whole set instead of leaving earlier names in place.
void tracks_names(std::string_view line) {
  SrtShared& s = srt_shared();
  std::string names[kTrackNames];
  for (int i = 0; i < kTrackNames; ++i) {
    const std::string member = "n" + std::to_string(i);
    if (!ctl_member_string(line, member, kTrackNameSize - 1, &names[i])) names[i].clear();
  }
  std::lock_guard<std::mutex> lock(s.track_lock);
  for (int i = 0; i < kTrackNames; ++i) {
    // Zeroing the slot first matters because std::string::copy adds no terminator; with at most
    // kTrackNameSize - 1 bytes copied, the last byte stays zero.
    std::fill(std::begin(s.track_names[i]), std::end(s.track_names[i]), '\0');
    names[i].copy(s.track_names[i], kTrackNameSize - 1);
  }
}

void clock_set(std::string_view line) {
  std::int64_t off = 0, rtt = 0, fps = 60, pts0 = 0;
  ctl_member_int(line, "off", &off);
  ctl_member_int(line, "rtt", &rtt);
  ctl_member_int(line, "fps", &fps);
  ctl_member_int(line, "pts0", &pts0);
  SrtShared& s = srt_shared();
  // Out-of-range numbers are pulled to the nearest bound, not refused: an fps of 500 is stored as
  // 240 and 0 as 10, an rtt of -5 as 0.
  s.hint_off.store(std::clamp(off, -kMaxOffNs, kMaxOffNs));
  s.hint_rtt.store(std::clamp(rtt, std::int64_t{0}, kMaxRttNs));
  s.hint_fps.store(std::clamp(fps, std::int64_t{10}, std::int64_t{240}));
  s.hint_pts0.store(pts0);
  s.hint_set_ns.store(mono_ns());
}

// The logged-in part: one reply line (and any payload) per request line.
void command_loop(CtlConn& conn) {
  std::string line, kind;
  while (ctl_read_line(conn, &line, kCtlRequestMs)) {
    // A request without a usable kind goes through ctl_command with an empty one instead of ending
    // the session.
    if (!ctl_member_string(line, "t", 39, &kind)) kind.clear();
    CtlReply reply;
    ctl_command(conn, kind, line, &reply);
    if (reply.ended) return;
    if (!ctl_send_line(conn, reply.line)) return;
    if (!reply.payload.empty() && !ctl_send_all(*conn.socket, reply.payload.data(), reply.payload.size())) return;
    if (ctl_stop_requested()) return;
  }
}

}  // namespace

bool ctl_read_line(CtlConn& conn, std::string* line, int timeout_ms) {
  line->clear();
  conn.socket->set_recv_timeout(static_cast<std::uint32_t>(timeout_ms));
  bool ended = false;
  while (line->size() < kCtlLineBuffer - 1) {
    // Reading one byte at a time takes nothing past the newline from the socket, so a command that
    // runs a stream on this connection finds its bytes still there.
    char c;
    if (conn.socket->recv(&c, 1) != 1) return false;
    if (c == '\n') {
      ended = true;
      break;
    }
    *line += c;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  // With signing on, a line cut off at the buffer limit fails just like one that does not pass the
  // check, because `ended` is still false. The caller gets `plain` in place of the line as
  // received.
  if (conn.signer && conn.signer->on) {
    std::string plain;
    if (!ended || !signed_line_check(*conn.signer, *line, &plain)) {
      plugin_log("%s", kSignedLineFailed);
      return false;
    }
    *line = std::move(plain);
  }
  return true;
}

bool ctl_send_all(kvos::TcpSocket& socket, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const std::int64_t sent = socket.send(p, n);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool ctl_send_line(CtlConn& conn, std::string_view text) {
  std::string out;
  if (conn.signer && conn.signer->on) {
    // True here means that the connection can go on, not that a line was sent.
    if (!signed_line_make(*conn.signer, text, &out)) return true;  // not an object: dropped
  } else {
    out = text;
  }
  out += '\n';
  return ctl_send_all(*conn.socket, out.data(), out.size());
}

void ctl_command(CtlConn& conn, std::string_view kind, std::string_view line, CtlReply* reply) {
  if (starts_with(kind, "dongle.")) return ctl_dongle_command(kind, line, reply);
  if (starts_with(kind, "card.")) {
    reply->line = kCardLine;
    return;
  }
  if (kind == "lip.start" || kind == "lip.finish" || kind == "cams") return ctl_lip_command(kind, line, reply);
  if (kind == "tracks.names") {
    tracks_names(line);
    reply->line = kOkLine;
    return;
  }
  if (kind == "clock.ping") {
    const long long t2 = mono_ns();
    const long long t3 = mono_ns();
    char text[96];
    std::snprintf(text, sizeof text, "{\"t\":\"clock.pong\",\"t2\":%lld,\"t3\":%lld}", t2, t3);
    reply->line = text;
    return;
  }
  if (kind == "clock.set") {
    clock_set(line);
    reply->line = kOkLine;
    return;
  }
  if (kind == "ping") {
    reply->line = kPongLine;
    return;
  }
  if (kind == "report") {
    if (!conn.trusted) {
      reply->line = kUntrustedLine;
      return;
    }
    // The payload is built before the line because the line announces its length: a report of 1500
    // bytes gives "len":1500, and the reader has to take that many bytes after it.
    reply->payload = report_text_build(status_summary_text());
    reply->line = "{\"t\":\"report\",\"len\":" + std::to_string(reply->payload.size()) + "}";
    return;
  }
  // The hook is loaded once into a local, so the null test and the call use the same pointer even
  // if the hook changes in between. A false result passes the kind on.
  if (const AudioHooks* audio = module().audio.load(); audio && audio->command(conn, kind, line, reply)) return;
  if (ctl_obs_command(conn, kind, line, reply)) return;
  for (const LaterKind& k : kLaterKinds) {
    if (kind != k.kind) continue;
    // For "preview", an untrusted connection is told about the network and a trusted one that the
    // feature is not here; "health" gets the second answer either way.
    reply->line = k.trusted && !conn.trusted ? kUntrustedLine : not_here_line();
    return;
  }
  reply->line = kUnknownLine;
}

void ctl_session(CtlConn& conn) {
  std::uint8_t server_nonce[16];
  if (!kvcore::random_bytes(server_nonce, sizeof server_nonce)) return;
  char hello[256];
  std::snprintf(hello, sizeof hello,
                "{\"t\":\"hello\",\"l2\":1,\"p2\":1,\"pairing\":%d,\"nr\":\"%s\",\"paired\":%s,\"srt_ready\":%s,"
                "\"ver\":\"%s\"}",
                0, kvcore::hex_encode_str(server_nonce, sizeof server_nonce).c_str(), ctl_paired() ? "true" : "false",
                srt_ready() ? "true" : "false", kCtlVersion);
  if (!ctl_send_line(conn, hello)) return;
  std::string first;
  if (!ctl_read_line(conn, &first, kCtlFirstLineMs)) return;
  if (first.find("\"t\":\"p2.start\"") != std::string::npos) {
    ctl_send_line(conn, kP2ClosedLine);
    return;
  }
  if (first.find("\"pair.start\"") != std::string::npos) {
    ctl_send_line(conn, kUpgradePairLine);
    return;
  }
  // The closing quote matters: a line with "t":"auth2" does not contain "t":"auth", so it goes on
  // to the login check.
  if (first.find("\"t\":\"auth\"") != std::string::npos) {
    ctl_send_line(conn, kUpgradeLine);
    return;
  }
  LineSigner signer;
  std::string ok_line;
  if (!ctl_login_check(first, server_nonce, &signer, &ok_line)) {
    signer.wipe();
    ctl_send_line(conn, kAuthFailLine);
    return;
  }
  // This answer goes out before conn.signer is set to the new signer, so signing starts with the
  // lines after it.
  if (!ctl_send_line(conn, ok_line)) {
    signer.wipe();
    return;
  }
  ctl_peer_slot_release(conn);
  {
    CtlPairing& p = ctl_pairing();
    std::lock_guard<std::mutex> lock(p.mutex);
    conn.login_generation = p.generation;
  }
  signer.on = true;
  conn.signer = &signer;
  command_loop(conn);
  // The signer lives in this stack frame, so the connection must let go of the pointer before the
  // function returns. It is wiped after that, when conn no longer leads to it.
  conn.signer = nullptr;
  conn.login_generation = -1;
  signer.wipe();
}

void ctl_dongle_command(std::string_view, std::string_view line, CtlReply* reply) {
  auto dongle = module().dongle_command.load();
  if (!dongle) {
    reply->line = not_here_line();
    return;
  }
  reply->line = dongle(line, &reply->payload);
}

void ctl_lip_command(std::string_view kind, std::string_view line, CtlReply* reply) {
  // One load serves both the test and the call. This hook returns a line alone, whereas the dongle
  // hook is also given the payload to fill.
  auto lip = module().lip_command.load();
  reply->line = lip ? lip(kind, line) : not_here_line();
}

}  // namespace kvplugin
