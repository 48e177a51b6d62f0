// The receiver's camera outputs as start-up makes them: a negative A/V offset delays the camera's
// pictures, and the role registry names the running outputs only between start and stop.
#include "receiver/output/camera_output.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "platform/file.h"
#include "receiver/bridge/camera_ring.h"
#include "testing/machine_lock.h"
#include "testing/temp_dir.h"

namespace kvoutput {
namespace {

TEST(CameraOutput, TheOffsetDelaysThePicturesAndTheRoleFollowsTheRun) {
  // The publisher looks for the machine's broker: no broker test may run one meanwhile.
  kvtest::MachineLock machine(kvtest::k_camera_lock);
  ASSERT_TRUE(machine.held());
  const std::string session = "camout" + std::to_string(kvos::current_process_id());
  kvtest::ScopedEnv own("KORVANEL_SESSION", session);
  kvtest::TempDir config;
  kvtest::ScopedEnv store("XDG_CONFIG_HOME", config.path());
  std::vector<std::uint8_t> y(64 * 32, 16), uv(32 * 16, 128);
  AVFrame f{};
  f.format = AV_PIX_FMT_YUV420P;
  f.width = 64;
  f.height = 32;
  f.data[0] = y.data();
  f.data[1] = f.data[2] = uv.data();
  f.linesize[0] = 64;
  f.linesize[1] = f.linesize[2] = 32;
  f.colorspace = AVCOL_SPC_UNSPECIFIED;

  CameraOutput out;
  ASSERT_TRUE(out.start(true, 300'000'000));
  EXPECT_TRUE(out.publishing());
  {
    std::lock_guard<std::mutex> lock(output_role().role_mutex);
    EXPECT_EQ(output_role().publisher, &out.publisher());
    EXPECT_NE(output_role().camera, nullptr);
    EXPECT_TRUE(output_role().without_obs);
  }
  // Due in 5 s: still queued when looked at, 300 ms later than given.
  const std::int64_t due = kvvc::qpc_now_ns() + 5'000'000'000;
  ASSERT_TRUE(out.submit(&f, due, 60));
  const std::vector<std::int64_t> queued = out.publisher().queued_due_times();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], due + 300'000'000);
  EXPECT_EQ(out.publisher().queued_front().rate, 60);
  out.reset();
  EXPECT_EQ(out.publisher().queued_pictures(), 0u);
  out.stop();
  std::lock_guard<std::mutex> lock(output_role().role_mutex);
  EXPECT_EQ(output_role().publisher, nullptr);
  EXPECT_EQ(output_role().camera, nullptr);
  EXPECT_FALSE(output_role().without_obs);
}

}  // namespace
}  // namespace kvoutput
