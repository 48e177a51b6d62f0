// The dongle's sound pairing with what this system really lists: the video capture devices with
// their container ids (the configuration manager's) and the sound capture endpoints with theirs
// (MMDevice's), here with a sound server of the test's own whose null sink's monitor is a capture
// endpoint. Wine lists no video device and no container id, so a dongle it listed would open
// without sound; on a Windows PC a dongle pairs with its own endpoint.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sound_capture.h"
#include "platform/video_capture.h"
#include "plugin/dongle/dongle_sound_pairing.h"
#include "testing/pulse_host.h"
#include "testing/pulse_server.h"
#include "testing/temp_dir.h"

namespace {

const bool kServerSuite = kvtest::pulse_host::server_suite("DongleSoundOnWindows");

std::string hex(const std::array<std::uint8_t, 16>& id) {
  std::string out;
  char two[3];
  for (std::uint8_t b : id) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

TEST(DongleSoundOnWindows, TheRealListingsContainerIdsAndUnderWineADongleOpensWithoutSound) {
  kvtest::PulseServer server;
  ASSERT_TRUE(server.ready()) << server.why();
  ASSERT_TRUE(server.add_null_sink("dongle", "s16le", 2, 48000, "", "dongle"));
  const std::unique_ptr<kvos::SoundCaptureSystem> sound = kvos::sound_capture_system_at(server.address());
  const std::vector<kvos::SoundSource> sources = sound->capture_sources();
  int captures = 0, with_id = 0;
  for (const kvos::SoundSource& s : sources) {
    if (s.monitor) {
      // An output's sound is never a device's input: no id is read for it.
      EXPECT_FALSE(kvdongle::kvd_has_container_id(s.container_id)) << s.description;
      continue;
    }
    ++captures;
    with_id += kvdongle::kvd_has_container_id(s.container_id) ? 1 : 0;
    std::printf("sound capture endpoint \"%s\": container id %s\n", s.description.c_str(), hex(s.container_id).c_str());
  }
  EXPECT_GT(captures, 0) << "the null sink's monitor is a capture endpoint here";

  std::string why;
  const std::vector<kvos::VideoNode> nodes = kvos::list_video_nodes(why);
  std::printf("video capture devices: %u%s%s\n", static_cast<unsigned>(nodes.size()), why.empty() ? "" : ": ",
              why.c_str());
  for (const kvos::VideoNode& n : nodes) {
    const int found = kvdongle::kvd_choose_sound_source(sources, n.vid, n.container_id, n.usb_path);
    std::printf("video device %s (vid %04x): container id %s, sound: %s\n", n.path.c_str(), n.vid,
                hex(n.container_id).c_str(), found < 0 ? "none" : sources[static_cast<std::size_t>(found)].description.c_str());
    EXPECT_TRUE(n.usb_path.empty()) << "Windows pairs by container id alone";
    // A dongle's choice is an endpoint of its own container, or none.
    if (found >= 0) {
      EXPECT_EQ(sources[static_cast<std::size_t>(found)].container_id, n.container_id);
      EXPECT_FALSE(sources[static_cast<std::size_t>(found)].monitor);
    }
  }

  if (!kvtest::under_wine()) return;
  // Wine 8: no video capture device, and its endpoints carry no container id (MMDevice has no such
  // property for them; cfgmgr32 has no CM_Get_Device_Interface_PropertyW for a video device's).
  EXPECT_TRUE(nodes.empty());
  EXPECT_EQ(with_id, 0);
  // A dongle as this listing would give it: its container id zero, so it opens without sound, even
  // with capture endpoints whose ids are zero too.
  const std::array<std::uint8_t, 16> wine_gives{};
  EXPECT_EQ(kvdongle::kvd_choose_sound_source(sources, 0x534D, wine_gives, ""), -1);
  std::printf("under Wine a dongle opens without sound: no container id to pair its sound endpoint by\n");
}

}  // namespace
