#pragma once
// The "Korvanel Game" camera source: a class factory for an activation object, which creates and
// caches the media source, which owns its one NV12 stream in four modes. Each sample carries the
// camera ring's newest picture fitted into the chosen mode, or the slate when there is none.
// Hosts load the KorvanelCam library and reach all of it through DllGetClassObject.
#include <cstdint>

#include "camera/com/com.h"
#include "camera/ring/reader.h"

namespace kvvc {

struct CameraMode {
  std::uint32_t width, height, fps;
};
inline constexpr CameraMode modes[4] = {{1280, 720, 30}, {1920, 1080, 30}, {1280, 720, 60}, {1920, 1080, 60}};

namespace mf {

inline constexpr kvmf::GUID k_source_clsid = {0x87433ACF, 0xE2C6, 0x4FCF, {0x91, 0x21, 0x69, 0xE9, 0xED, 0x38, 0x0A, 0x37}};
// Activation attribute (UINT32): not 0 makes the source look only for the camera tool's test ring.
inline constexpr kvmf::GUID k_local_test = {0x53065F32, 0xEE28, 0x44C5, {0xA0, 0xF9, 0xDC, 0x07, 0xA5, 0x52, 0xC8, 0x33}};
inline constexpr const char16_t* k_friendly_name = u"Korvanel Game";

kvmf::HRESULT get_class_object(kvmf::REFCLSID clsid, kvmf::REFIID riid, void** out);

// One sample of the mode: the reader's newest picture, else the slate (variant by the writer's
// liveness); its time strictly above *last_sample_time (which it updates), its duration one period
// at `pace` per second.
kvmf::HRESULT make_camera_sample(FrameReader& reader, bool test_mode, const Mode& mode, std::int32_t pace,
                                 std::int64_t* last_sample_time, kvmf::IMFSample** out);

// Fills `dest` (the mode's size) with the reader's newest picture, else with the slate: variant 1
// while the ring's writer is alive but publishes nothing, else variant 0.
void fill_picture_or_slate(FrameReader& reader, bool test_mode, std::uint8_t* dest, const Mode& mode,
                           std::int64_t limit_ns);
// The pace of the next sample, from the ring the reader has mapped (none counts as 30).
std::int32_t reader_pace(const FrameReader& reader, std::uint32_t mode_fps);

// The media type of one mode, as the stream offers it.
kvmf::HRESULT make_mode_type(const CameraMode& mode, kvmf::IMFMediaType** out);

// Samples come at 60 per second only when the ring's writer publishes at 60 (rate class 60 or
// more; no ring counts as 30) and the mode runs at 60; otherwise 30.
std::int32_t pace_fps(bool have_view, std::int32_t rate_class, std::uint32_t mode_fps);
// The next time a sample may be made after one made at `now`: one period on, but never in the
// past, so a late worker does not burst to catch up.
std::int64_t advance_due(std::int64_t next_due_ns, std::int64_t now_ns, std::int64_t period_ns);
// A sample time strictly above the last one handed out.
std::int64_t next_sample_time(std::int64_t system_time, std::int64_t last_sample_time);
// Variant 1 (writer alive but no picture) when the ring shows rate class -1 and a fresh
// heartbeat; otherwise 0.
int slate_variant(bool have_view, std::int32_t rate_class, std::int64_t heartbeat_ns, std::int64_t now_ns);

}  // namespace mf
}  // namespace kvvc
