#pragma once
// Test builds of the camera library and of the tool's reader break one rule on purpose, so that
// the tool's check can be shown to catch each (camera/tool/CMakeLists.txt makes them). A product
// build sets no KV_CAMERA_FAULT and every test below is false.
#ifndef KV_CAMERA_FAULT
#define KV_CAMERA_FAULT 0
#endif

namespace kvvc::fault {

enum : int {
  none = 0,
  shown_early = 1,       // a picture is shown before its frame time
  after_retire = 2,      // the last picture is still shown after the ring was retired
  odd_slot = 3,          // a slot being written (odd sequence) is shown
  trusted_bytes = 4,     // a slot's size field is believed
  any_fourcc = 5,        // a slot that is not NV12 is shown
  updated_first = 6,     // the stream is announced as updated on the source's first start
  no_token = 7,          // samples lack the request's token
  half_duration = 8,     // samples carry a 60 fps duration at rate class 30
  kept_picture = 9,      // the last picture is kept after its writer stopped
  old_broker = 10,       // a new broker's ring is not followed
};

constexpr bool broken(int rule) { return KV_CAMERA_FAULT == rule; }

}  // namespace kvvc::fault
