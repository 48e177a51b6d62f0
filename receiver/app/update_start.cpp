/*
 * Works out whether an update may go ahead now and connects the update checker to the panel.
 * update_start passes update_safety as a hook, so the inputs are gathered afresh on each call. A
 * null answer means no reason to wait.
 */
#include "receiver/app/update_start.h"

#include <cstddef>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "receiver/capture/capture_api.h"
#include "receiver/link/rx_state.h"
#include "receiver/panel/api_router.h"
#include "receiver/support/update_check.h"

namespace kvrx {

void read_obs_safety(ObsBlockView v, std::uint64_t now_ns, kvsupport::SafetyInputs& in) {
  // Everything before live_seq is the header that gets copied; the size check also asks for the 4
  // bytes of live_seq itself, as the sequence read needs them.
  constexpr std::size_t kHeader = offsetof(kvbridge::ObsStateBlock, live_seq);
  in.now_ns = now_ns;
  in.obs_block = v.covers(kHeader + sizeof(std::uint32_t));
  if (!in.obs_block) return;
  kvbridge::ObsStateBlock copy{};
  in.obs_settled = sequence_read(v.block->live_seq, 102, [&] { std::memcpy(&copy, v.block, kHeader); });
  // A block whose magic went meanwhile belongs to nobody: no reason.
  in.obs_block = v.ours();
  // Filled in even when the read did not settle, so these fields can be relied on only with
  // obs_settled true.
  in.obs_publish_ns = copy.publish_ns;
  in.obs_live = copy.streaming != 0 || copy.recording != 0 || copy.reconnecting != 0;
}

const char* update_safety() {
  kvsupport::SafetyInputs in;
  {
    ObsBlockHolder h = open_obs_block();
    read_obs_safety(h.view(), kvos::system_clock().mono_ns(), in);
  }
  {
    State& st = state();
    // Held just for this one read, so the recorder is queried without the state lock.
    std::lock_guard<std::mutex> lock(st.mutex);
    in.feed_receiving = st.feed_state == 1;
  }
  if (kvcapture::Capture* capture = kvcapture::capture_services().capture) {
    const kvcapture::CaptureStatus s = capture->snapshot();
    in.recorder_busy = s.recording || s.finishing;
  }
  return kvsupport::update_safety_from(in, kvsupport::anti_cheat_services());
}

void update_start(const std::string& data_dir) {
  kvsupport::update_checker_setup(kvsupport::update_checker(), data_dir, [] { return update_safety(); });
  kvpanel::set_feature_hook("update", [](kvpanel::ApiCall& c) {
    std::string reply;
    kvsupport::api_update(kvsupport::update_checker(), c.method, c.path, c.arg, c.status, reply);
    return reply;
  });
}

}  // namespace kvrx
