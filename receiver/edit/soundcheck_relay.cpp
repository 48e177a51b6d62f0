// The sound check relay: the gaming PC's scene editor pulls a short recording of one OBS track of
// this PC in parts. The relay keeps the receiver's one sound check (its owner, clip and idle limit),
// checks every request and every answer, and carries each request to the editor host. An answer that
// is not passed on is overwritten before its memory goes: it is the streamer's sound.
#include "receiver/core/secrets.h"
#include "receiver/edit/edit_rx.h"

namespace kvedrx {

namespace {

constexpr std::int64_t kIdleMs = 1500;
constexpr std::size_t kAnswerMost = 40255;
constexpr std::size_t kPcmChars = 40000;

bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool host_refusal(std::string_view a) {
  return a.size() >= 19 && a.size() <= 127 && starts(a, "{\"t\":\"edit.refused\"");
}

// The digits of a decimal integer without leading zeros at the front of `text`; 0 when none.
std::size_t plain_decimal(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0 || n > 19 || (n > 1 && text[0] == '0')) return 0;
  return n;
}

void wipe(std::string& answer) { kvcore::wipe_bytes(answer.data(), answer.size()); }

}  // namespace

std::string soundcheck_request_json(const SoundcheckRequest& r) {
  static const char* const words[] = {"start", "poll", "get", "cancel"};
  std::string out = "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"" + r.clip + "\",\"do\":\"" +
                    (r.action >= 0 && r.action <= 3 ? words[r.action] : "") + "\"";
  if (r.action == 2) out += ",\"part\":" + std::to_string(r.part);
  return out + "}";
}

bool soundcheck_parts_json(std::string_view a, const SoundcheckRequest& r) {
  if (a.empty() || a.size() > kAnswerMost) return false;
  const std::string head = "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"" + r.clip + "\",\"state\":\"";
  if (!starts(a, head)) return false;
  std::string_view rest = a.substr(head.size());
  const std::size_t quote = rest.find('"');
  if (quote == std::string_view::npos || quote > 9) return false;
  const std::string_view state = rest.substr(0, quote);
  rest.remove_prefix(quote);
  static constexpr std::string_view track = "\",\"track\":";
  if (!starts(rest, track) || rest.size() < track.size() + 1) return false;
  const char digit = rest[track.size()];
  if (digit < '1' || digit > '6') return false;
  rest.remove_prefix(track.size() + 1);
  if (r.action != 2) {
    if (rest != "}") return false;
    if (r.action == 0) return state == "capturing";
    if (r.action == 3) return state == "discarded";
    return state == "capturing" || state == "ready" || state == "delivered";
  }
  if (state != "chunk") return false;
  const std::string part = ",\"part\":" + std::to_string(r.part) + ",\"pcm\":\"";
  if (!starts(rest, part)) return false;
  rest.remove_prefix(part.size());
  if (rest.size() != kPcmChars + 2 || rest.substr(kPcmChars) != "\"}") return false;
  for (std::size_t i = 0; i < kPcmChars; ++i)
    if (!base64_char(rest[i])) return false;
  return true;
}

void Rx::end_soundcheck_locked() {
  ++sound_epoch;
  if (sound_conn != 0 && set_clip) set_clip(0);
  sound_conn = 0;
  sound_clip.clear();
  sound_clip_at = 0;
}

std::string Rx::soundcheck_reply(const SoundcheckRequest& request, const std::string& message, const std::string& kid,
                                 std::uint64_t generation, std::int32_t conn) {
  std::string answer;
  std::string reply = soundcheck_exchange(request, message, kid, generation, conn, answer);
  kvcore::wipe_string(answer);
  return reply;
}

std::string Rx::soundcheck_exchange(const SoundcheckRequest& request, const std::string& message,
                                    const std::string& kid, std::uint64_t generation, std::int32_t conn,
                                    std::string& answer) {
  if (!set_clip || !read_soundcheck) return refuse("old_plugin", -1);
  std::uint64_t epoch = 0;
  GrantNow grant;
  {
    std::lock_guard<std::mutex> l(sound_mutex);
    if (sound_conn != 0 && tick_ms() >= sound_clip_at) end_soundcheck_locked();
    const PeerNow peer = peer_now ? peer_now(kid) : PeerNow{};
    grant = grant_now ? grant_now(kid) : GrantNow{};
    const bool present = peer.linked && peer.active && peer.generation == generation;
    if (!present || !grant.on || grant.generation == 0) {
      if (sound_conn == conn) end_soundcheck_locked();
      return refuse(present ? "not_allowed" : "not_active", -1);
    }
    if (request.action == 0) {
      if (sound_conn != 0) return refuse("busy", -1);
      if (!set_clip(conn)) return refuse("old_plugin", -1);
      sound_conn = conn;
      sound_clip = request.clip;
    } else if (sound_conn != conn || sound_clip != request.clip) {
      return refuse("clip_gone", -1);
    }
    sound_clip_at = tick_ms() + kIdleMs;
    epoch = sound_epoch;
  }
  EditRequest r;
  r.kind = "edit.soundcheck";
  r.letter = 'b';
  answer = relay(r, message, kid, generation, false, conn);
  std::lock_guard<std::mutex> l(sound_mutex);
  if (sound_epoch != epoch) {
    wipe(answer);
    return refuse("clip_gone", -1);
  }
  const std::string code = recheck_grant(kid, generation, grant);
  if (!code.empty()) {
    end_soundcheck_locked();
    wipe(answer);
    return refuse(code, -1);
  }
  if (host_refusal(answer)) {
    end_soundcheck_locked();
    return answer;
  }
  if (soundcheck_parts_json(answer, request)) {
    if (request.action == 3) end_soundcheck_locked();
    return std::move(answer);
  }
  end_soundcheck_locked();
  wipe(answer);
  return refuse("clip_gone", -1);
}

std::string Rx::soundcheck_health_reply(const std::string& message, const std::string& kid,
                                        std::uint64_t generation) {
  if (!feed_generation || !read_soundcheck) return refuse("old_plugin", -1);
  const PeerNow peer = peer_now ? peer_now(kid) : PeerNow{};
  if (!peer.linked || !peer.active || peer.generation != generation) return refuse("not_active", -1);
  const GrantNow grant = grant_now ? grant_now(kid) : GrantNow{};
  if (!grant.on || grant.generation == 0) return refuse("not_allowed", -1);
  EditRequest r;
  r.kind = "edit.soundcheck.health";
  r.letter = 'b';
  const std::string answer = relay(r, message, kid, generation, false, 0);
  const std::string code = recheck_grant(kid, generation, grant);
  if (!code.empty()) return refuse(code, -1);
  static constexpr std::string_view head = "{\"t\":\"edit.soundcheck.health\",\"v\":1,\"output\":";
  if (starts(answer, head)) {
    const std::string_view rest = std::string_view(answer).substr(head.size());
    const std::size_t n = plain_decimal(rest);
    if (n != 0 && rest.substr(n) == "}")
      return std::string(head) + std::string(rest.substr(0, n)) + ",\"grant\":" + std::to_string(grant.generation) +
             ",\"media\":" + std::to_string(feed_generation()) + "}";
  }
  if (host_refusal(answer)) return answer;
  return refuse("old_plugin", -1);
}

}  // namespace kvedrx
