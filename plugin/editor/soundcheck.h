#pragma once
// The sound check: five seconds of the streaming track's mix recorded on this PC and handed to the
// gaming PC in 32 parts, valid only while nothing that could change the sound moves. Everything
// but `audio` runs on OBS's UI thread; `audio` runs on OBS's audio thread and touches only the
// capture buffer below its end and the frame counter.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace kvedit {

class EditHost;

inline constexpr std::uint32_t kClipFrames = 240'000;  // 5 s at 48 kHz
inline constexpr std::uint32_t kClipFailed = 240'001;  // the capture saw sound it cannot use
inline constexpr std::size_t kClipBytes = 960'000;     // s16 stereo
inline constexpr std::size_t kClipPartBytes = 30'000;
inline constexpr std::uint32_t kClipParts = 32;
inline constexpr std::int64_t kClipCaptureNs = 7'000'000'000;
inline constexpr std::int64_t kClipGraceNs = 3'000'000'000;
inline constexpr std::int64_t kClipOverallNs = 18'000'000'000;
inline constexpr std::int64_t kClipKeepAliveNs = 1'500'000'000;
inline constexpr std::int64_t kClipDeliveryNs = 3'000'000'000;
inline constexpr std::int64_t kSoundSlotLifeNs = 500'000'000;

enum class SoundDo : std::uint8_t { start, poll, get, cancel };

struct SoundCheckRequest {
  SoundDo act = SoundDo::poll;
  std::string clip;  // 16 lower-case hex digits
  std::uint32_t part = 0;
};

// Only the canonical text of a request is accepted.
bool edit_soundcheck_request_parse(std::string_view body, SoundCheckRequest& out);
std::string edit_soundcheck_request_text(const SoundCheckRequest& request);

// The conditions of one step.
struct SoundCheckContext {
  bool ready = false;        // nothing on air and no transition
  int track = 0;             // the profile's streaming track 1..6, 0 when none can be named
  std::uint64_t conn = 0;    // the sound connection the edit block confirms, else 0
  std::uint32_t session = 0, gen = 0, ggen = 0;
  int onair_generation = 0;
  std::uint64_t route_changes = 0;
};

// Appends the standard Base64 of exactly 30,000 bytes (40,000 characters, no padding needed).
void base64_part(std::string& text, const std::uint8_t* bytes);

class SoundCheck {
 public:
  SoundCheck(EditHost& host, const kvos::Clock& clock) : host_(host), clock_(clock) {}
  ~SoundCheck();
  SoundCheck(const SoundCheck&) = delete;
  SoundCheck& operator=(const SoundCheck&) = delete;

  // One request's step: the refusal word, or null and the answer in `answer`.
  const char* step(const SoundCheckRequest& request, const SoundCheckContext& context, std::int64_t now,
                   std::string& answer);
  // The clip checked against the context and moved on (capture to delivery) or discarded.
  void advance(const SoundCheckContext& context, std::int64_t now);
  // 0 no capture, 1 capturing, 2 complete.
  int capture_status(const SoundCheckContext& context);
  // OBS's audio thread: `data` false when the callback had no audio data; `plane0` null when the
  // data had no first plane.
  void audio(std::size_t mix, bool data, const std::uint8_t* plane0, std::uint32_t frames);
  // Everything let go, every byte of sound wiped.
  void discard();
  // OBS is gone: the clip discarded and every later start refused.
  void close() {
    discard();
    closed_ = true;
  }

  bool exists() const { return !clip_id_.empty(); }
  bool closed() const { return closed_; }
  const SoundCheckContext& saved() const { return saved_; }
  std::uint32_t captured() const { return captured_.load(); }
  std::uint32_t next_part() const { return next_part_; }
  // The bytes being handed out (each part zeroed once sent), or null.
  const std::uint8_t* delivery() const { return delivery_.get(); }

 private:
  std::string head(const char* state) const;
  void capture_release();
  void delivery_release();
  void disconnect();

  EditHost& host_;
  const kvos::Clock& clock_;
  std::unique_ptr<std::uint8_t[]> capture_, delivery_;
  std::atomic<std::uint32_t> captured_{0};
  std::atomic<std::int64_t> capture_deadline_{0};
  bool connected_ = false;
  int track_ = 0;
  std::uint64_t conn_ = 0;
  std::int64_t grace_deadline_ = 0;
  bool closed_ = false;
  SoundCheckContext saved_;
  std::string clip_id_;
  std::int64_t overall_deadline_ = 0, keepalive_deadline_ = 0, delivery_deadline_ = 0;
  std::uint32_t next_part_ = 0;
};

}  // namespace kvedit
