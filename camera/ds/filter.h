#pragma once
// `KorvanelCamDS`: the "Korvanel Game" camera as a capture filter for applications that build
// capture graphs. One filter class with a single output pin "Capture" offering the camera's four
// NV12 modes; once the graph runs, the pin pushes one sample per period into the downstream
// allocator's buffers, each holding the camera ring's newest picture (read in service mode, 300 ms
// freshness) or the slate. Hosts load the library and reach it through DllGetClassObject.
#include <cstdint>

#include "camera/com/dshow.h"
#include "camera/ring/reader.h"

namespace kvvc::ds {

inline constexpr kvmf::GUID k_filter_clsid = {0xCC4271B0, 0x1BB8, 0x4914, {0xAC, 0x11, 0xA4, 0x17, 0xD1, 0x93, 0x4F, 0xD3}};
inline constexpr const char16_t* k_pin_name = u"Capture";
// The order the pin offers its modes in (indexes into kvvc::modes).
inline constexpr int k_type_order[4] = {1, 0, 2, 3};
inline constexpr std::int64_t k_reader_limit_ns = 300'000'000;

kvmf::HRESULT get_class_object(kvmf::REFCLSID clsid, kvmf::REFIID riid, void** out);
// S_FALSE while a filter, an enumerator or a factory lives or a server lock is held.
kvmf::HRESULT can_unload_now();

// The media type of mode i (0..3); its format block comes from CoTaskMemAlloc. E_OUTOFMEMORY leaves
// `out` zeroed.
kvmf::HRESULT make_media_type(int mode, kvmf::AM_MEDIA_TYPE* out);
// The stream capabilities of mode i.
void make_stream_caps(int mode, kvmf::VIDEO_STREAM_CONFIG_CAPS* out);
// The mode a complete type names, or -1.
int match_mode(const kvmf::AM_MEDIA_TYPE& type);
// The mode a partial type (as Connect may be given) allows: 0 when it leaves the choice open, the
// mode of a complete one, or -1.
int type_acceptable(const kvmf::AM_MEDIA_TYPE* type);

// The start time of a sample: by the clock since the run's start when the clock answered, else
// one frame length per sample; never before the previous sample's end, never negative.
kvmf::REFERENCE_TIME sample_start(bool clock_answered, kvmf::REFERENCE_TIME clock_now, kvmf::REFERENCE_TIME start_time,
                                  std::int64_t index, kvmf::REFERENCE_TIME frame_length, kvmf::REFERENCE_TIME last_end);

// What a pump carries from one turn to the next.
struct PumpState {
  std::int64_t index = 0;                // samples delivered so far
  kvmf::REFERENCE_TIME last_end = 0;     // the end time of the last one
};
// One turn of the pump: a buffer from `allocator` (a short one is given back), the reader's newest
// picture or the slate in it, its times (by `clock` since `start_time` when it answers, else by
// the index) and flags, and the delivery to `input`. False when the turn delivered nothing.
bool pump_turn(FrameReader& reader, const Mode& mode, std::int32_t pace, kvmf::IMemAllocator* allocator,
               kvmf::IMemInputPin* input, kvmf::IReferenceClock* clock, kvmf::REFERENCE_TIME start_time, PumpState* st);

}  // namespace kvvc::ds
