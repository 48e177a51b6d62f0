#pragma once
// Decoded pictures of a feed into the feed blocks: the main picture into the main block (cue
// pictures of no running test replaced), the gaming PC's camera into the Aux block behind the
// camera gate.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "receiver/capture/feed_markers.h"
#include "receiver/capture/media_feed.h"

namespace kvcapture {

// The camera gate's state. The gaming PC's camera messages set the first three fields; the gate
// blocks at process start and at every feed start.
struct CameraGate {
  std::mutex mutex;  // the camera-state lock; it also guards `aux`
  bool camera_on = false;
  std::int32_t expected_generation = 0;  // the accepted generation, 1..2^32-1 kept bit for bit
  std::int64_t state_time_ns = 0;
  bool blocked = true;
  std::int32_t resume_generation = 0;
  std::int64_t best_cast = 0;   // the highest cast seen: one camera-sending run of the gaming PC
  std::uint64_t last_seq = 0;   // the highest seq accepted within it
  kvbridge::RxBlock* aux = nullptr;  // the camera and mic block, while it is mapped
};
CameraGate& camera_gate();

// With the gate's lock held: the camera state is at most 250 ms old (and not from the future).
bool camera_state_fresh(const CameraGate& g, std::int64_t now_ns);
// Packet-level decision for one camera access unit (takes the lock). True: pass.
bool camera_gate_packet(CameraGate& g, const AccessUnitScan& scan, std::int64_t now_ns);
// Frame-level admission of a decoded camera picture carrying `token` (takes the lock).
bool camera_frame_admitted(CameraGate& g, std::int32_t token, std::int64_t now_ns);
// Feed start: block the gate until a fresh start of a sequence.
void camera_gate_block(CameraGate& g);

// A field `"name":` followed at once by 1 to 19 digits and then ',' or '}' (the first occurrence
// anywhere in the text); nothing otherwise.
std::optional<std::uint64_t> json_uint_field(std::string_view text, std::string_view name);
// The gaming PC's "cam.state": the "cam.ack" answer. `counts`: the session belongs to the active
// gaming PC over a sealed link.
std::string cam_state_message(CameraGate& g, std::string_view text, bool counts, std::int64_t now_ns);

// The camera's rate class of a picture stream: 60 above 30.5 pictures a second (the average rate,
// else the real base rate), else 30.
int camera_rate_class(const AVStream* stream);

// The feed loop's flash test: the mean of every 16th pixel of every 16th row of the Y plane.
double sampled_luma(const AVFrame* frame);
// A decoded frame of the main picture stream / of the camera stream.
void main_picture(Feed& f, const AVFrame* frame, const AVStream* stream);
void camera_picture(Feed& f, const AVFrame* frame, const AVStream* stream);

// The cue-picture replacement: the saved clean picture when its size matches, else black.
// Publishes into slot (counter + 1) mod 3 with cue id 0.
void publish_hidden_picture(Feed& f, int w, int h, std::int64_t scheduled, int fps_num, int fps_den);

}  // namespace kvcapture
