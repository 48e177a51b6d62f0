#include "plugin/editor/soundcheck.h"

#include <algorithm>
#include <cstring>

#include "plugin/editor/edit_host.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/secrets.h"

namespace kvedit {
namespace {

constexpr std::string_view kHead = "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"";
constexpr std::string_view kDoWords[] = {"start", "poll", "get", "cancel"};

bool clip_ok(std::string_view clip) {
  if (clip.size() != 16) return false;
  for (char c : clip)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void wipe_free(std::unique_ptr<std::uint8_t[]>& buffer) {
  if (!buffer) return;
  kvcore::wipe_bytes(buffer.get(), kClipBytes);
  buffer.reset();
}

std::unique_ptr<std::uint8_t[]> new_clip_buffer() {
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[kClipBytes]);
}

}  // namespace

std::string edit_soundcheck_request_text(const SoundCheckRequest& r) {
  std::string text(kHead);
  text += r.clip;
  text += "\",\"do\":\"";
  text += kDoWords[static_cast<int>(r.act)];
  text += '"';
  if (r.act == SoundDo::get) text += ",\"part\":" + std::to_string(r.part);
  text += '}';
  return text;
}

bool edit_soundcheck_request_parse(std::string_view body, SoundCheckRequest& out) {
  if (body.size() < 53 || body.size() > 112 || body.substr(0, kHead.size()) != kHead) return false;
  SoundCheckRequest r;
  r.clip = std::string(body.substr(kHead.size(), std::min<std::size_t>(16, body.size() - kHead.size())));
  if (!clip_ok(r.clip)) return false;
  const std::string_view rest = body.substr(kHead.size() + 16);
  constexpr std::string_view kDo = "\",\"do\":\"";
  if (rest.substr(0, kDo.size()) != kDo) return false;
  const std::string_view word = rest.substr(kDo.size());
  bool known = false;
  for (int i = 0; i < 4 && !known; ++i) {
    if (word.substr(0, kDoWords[i].size()) != kDoWords[i]) continue;
    r.act = static_cast<SoundDo>(i);
    known = true;
  }
  if (!known) return false;
  if (r.act == SoundDo::get) {
    // The part: the digits after ,"part": up to the closing brace, checked by the round trip.
    constexpr std::string_view kPart = "\",\"part\":";
    const std::string_view tail = word.substr(3);
    if (tail.substr(0, kPart.size()) != kPart) return false;
    const std::string_view digits = tail.substr(kPart.size(), tail.size() - kPart.size() - (tail.empty() ? 0 : 1));
    if (digits.empty() || digits.size() > 2) return false;
    std::uint32_t part = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      part = part * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (part >= kClipParts) return false;
    r.part = part;
  }
  if (edit_soundcheck_request_text(r) != body) return false;
  out = std::move(r);
  return true;
}

void base64_part(std::string& text, const std::uint8_t* bytes) {
  std::string b = kvcore::base64_encode(bytes, kClipPartBytes);
  text += b;
  kvcore::wipe_string(b);
}

SoundCheck::~SoundCheck() { discard(); }

std::string SoundCheck::head(const char* state) const {
  std::string text(kHead);
  text += clip_id_;
  text += "\",\"state\":\"";
  text += state;
  text += "\",\"track\":";
  text += std::to_string(saved_.track);
  return text;
}

void SoundCheck::disconnect() {
  if (!connected_) return;
  host_.sound_disconnect();
  connected_ = false;
}

void SoundCheck::capture_release() {
  disconnect();
  wipe_free(capture_);
  captured_.store(0);
}

void SoundCheck::delivery_release() { wipe_free(delivery_); }

void SoundCheck::discard() {
  capture_release();
  delivery_release();
  clip_id_.clear();
  saved_ = SoundCheckContext{};
  next_part_ = 0;
}

const char* SoundCheck::step(const SoundCheckRequest& request, const SoundCheckContext& c, std::int64_t now,
                             std::string& answer) {
  advance(c, now);
  if (request.act == SoundDo::start) {
    if (exists()) return "busy";
    if (closed_) return "unavailable";
    if (capture_status(c) != 0) return "busy";
    if (!c.ready || host_.streaming_active()) return "not_idle";
    if (c.track < 1 || c.track > 6) return "unknown_track";
    if (c.conn == 0) return "not_allowed";
    capture_ = new_clip_buffer();
    if (!capture_) return "unavailable";
    captured_.store(0);
    track_ = c.track;
    conn_ = c.conn;
    capture_deadline_.store(static_cast<std::int64_t>(clock_.mono_ns()) + kClipCaptureNs);
    if (!host_.sound_connect(c.track - 1, *this)) {
      capture_release();
      return "unavailable";
    }
    connected_ = true;
    saved_ = c;
    clip_id_ = request.clip;
    overall_deadline_ = now + kClipOverallNs;
    keepalive_deadline_ = now + kClipKeepAliveNs;
    answer = head("capturing") + "}";
    return nullptr;
  }
  if (!exists() || request.clip != clip_id_) return "clip_gone";
  switch (request.act) {
    case SoundDo::cancel:
      answer = head("discarded") + "}";
      discard();
      return nullptr;
    case SoundDo::poll:
      keepalive_deadline_ = now + kClipKeepAliveNs;
      answer = head(next_part_ == kClipParts ? "delivered" : delivery_ ? "ready" : "capturing") + "}";
      return nullptr;
    default: break;
  }
  if (!delivery_ || request.part != next_part_) return "clip_part";
  keepalive_deadline_ = now + kClipKeepAliveNs;
  answer.clear();
  answer.reserve(40'256);
  answer = head("chunk");
  answer += ",\"part\":" + std::to_string(request.part) + ",\"pcm\":\"";
  std::uint8_t* bytes = delivery_.get() + static_cast<std::size_t>(request.part) * kClipPartBytes;
  base64_part(answer, bytes);
  answer += "\"}";
  std::memset(bytes, 0, kClipPartBytes);
  ++next_part_;
  if (next_part_ == kClipParts) delivery_release();
  return nullptr;
}

void SoundCheck::advance(const SoundCheckContext& c, std::int64_t now) {
  if (!exists()) return;
  const SoundCheckContext& s = saved_;
  const bool valid = c.ready && !host_.streaming_active() && c.track == s.track && c.conn != 0 &&
                     c.conn == s.conn && c.session == s.session && c.gen == s.gen && c.ggen == s.ggen &&
                     c.onair_generation == s.onair_generation && c.route_changes == s.route_changes &&
                     now < overall_deadline_ && now < keepalive_deadline_;
  if (!valid) return discard();
  if (delivery_) {
    if (now >= delivery_deadline_) discard();
    return;
  }
  if (next_part_ == kClipParts) return;
  const int status = capture_status(c);
  if (status == 1) return;
  if (status == 0 || capture_status(c) != 2) return discard();
  // Complete: the audio thread is off the buffer once the output is disconnected.
  disconnect();
  auto copy = new_clip_buffer();
  if (!copy) return discard();
  std::memcpy(copy.get(), capture_.get(), kClipBytes);
  delivery_ = std::move(copy);
  capture_release();
  delivery_deadline_ = now + kClipDeliveryNs;
}

int SoundCheck::capture_status(const SoundCheckContext& c) {
  if (!capture_) return 0;
  const auto t = static_cast<std::int64_t>(clock_.mono_ns());
  if (c.ready && !host_.streaming_active() && c.track == track_ && c.conn == conn_) {
    const std::int64_t deadline = connected_ ? capture_deadline_.load() : grace_deadline_;
    const std::uint32_t n = captured_.load();
    if (t < deadline && n != kClipFailed) {
      if (n < kClipFrames) return 1;
      if (connected_) {
        disconnect();
        grace_deadline_ = t + kClipGraceNs;
      }
      return 2;
    }
  }
  capture_release();
  return 0;
}

void SoundCheck::audio(std::size_t mix, bool data, const std::uint8_t* plane0, std::uint32_t frames) {
  const std::uint32_t n = captured_.load();
  if (n >= kClipFrames) return;
  if (static_cast<std::int64_t>(clock_.mono_ns()) >= capture_deadline_.load()) return;
  if (data && track_ >= 1 && mix == static_cast<std::size_t>(track_ - 1)) {
    if (frames == 0) return;
    if (plane0) {
      const std::uint32_t take = std::min(kClipFrames - n, frames);
      std::memcpy(capture_.get() + static_cast<std::size_t>(n) * 4, plane0, static_cast<std::size_t>(take) * 4);
      captured_.store(n + take);
      return;
    }
  }
  captured_.store(kClipFailed);
}

}  // namespace kvedit
