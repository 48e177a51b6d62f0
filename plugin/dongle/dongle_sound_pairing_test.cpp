// Which sound source is a dongle's, with what the system's listings would answer fed in: container
// ids (Windows) and sysfs and bus paths (Linux). The same table runs on both systems.
#include "plugin/dongle/dongle_sound_pairing.h"

#include <gtest/gtest.h>

namespace kvdongle {
namespace {

using Id = std::array<std::uint8_t, 16>;

Id id_of(std::uint8_t first, std::uint8_t last = 0x6c) {
  Id id{0x06, 0xd2, 0x7e, 0x8c, 0x8a, 0x3f, 0x27, 0x48, 0xb3, 0xab, 0xae, 0x9e, 0x1f, 0xae, 0xfc, last};
  id[0] = first;
  return id;
}

kvos::SoundSource endpoint(const char* name, const Id& id, bool monitor = false, const char* sysfs = "") {
  kvos::SoundSource s;
  s.name = name;
  s.container_id = id;
  s.monitor = monitor;
  s.sysfs_path = sysfs;
  return s;
}

TEST(DongleSoundPairing, ByContainerIdOrByUsbPath) {
  const Id dongle = id_of(0x11), other = id_of(0x22), zero{};
  const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
  const char* on_usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.2/sound/card1";
  struct Case {
    const char* what;
    std::uint16_t vid;
    Id id;
    std::string usb_path;
    std::vector<kvos::SoundSource> sources;
    int found;
  } cases[] = {
      {"the first capture endpoint with the dongle's id", 0x534D, dongle, "",
       {endpoint("mic", other), endpoint("dongle", dongle), endpoint("dongle again", dongle)}, 1},
      {"the MS2130's vendor id too", 0x345F, dongle, "", {endpoint("mic", other), endpoint("dongle", dongle)}, 1},
      {"a monitor with the same id is an output's sound", 0x534D, dongle, "",
       {endpoint("speakers", dongle, true), endpoint("dongle", dongle)}, 1},
      {"only a monitor has the id", 0x534D, dongle, "", {endpoint("speakers", dongle, true)}, -1},
      {"one byte differs", 0x534D, dongle, "", {endpoint("near", id_of(0x11, 0x6d))}, -1},
      {"no endpoint has the id", 0x534D, dongle, "", {endpoint("mic", other), endpoint("none", zero)}, -1},
      {"no endpoints", 0x534D, dongle, "", {}, -1},
      // What Wine lists: no container ids anywhere. Zero ids are no match: the dongle has no sound.
      {"zero ids on both sides", 0x534D, zero, "", {endpoint("pulse", zero), endpoint("null", zero)}, -1},
      {"a webcam with a container id", 0x046D, dongle, "", {endpoint("camera mic", dongle)}, -1},
      {"a webcam on a sounding USB device", 0x046D, zero, usb, {endpoint("card1", zero, false, on_usb)}, -1},
      // Linux: no container ids, the USB device's path pairs.
      {"by the USB device's path", 0x534D, zero, usb,
       {endpoint("elsewhere", zero, false, "/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.2"),
        endpoint("card1", zero, false, on_usb)}, 1},
      // A container id, where there is one, decides alone.
      {"the id decides before the path", 0x534D, dongle, usb,
       {endpoint("card1", zero, false, on_usb), endpoint("dongle", dongle)}, 1},
      {"the id decides alone", 0x534D, dongle, usb, {endpoint("card1", zero, false, on_usb)}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(kvd_choose_sound_source(c.sources, c.vid, c.id, c.usb_path), c.found) << c.what;

  EXPECT_FALSE(kvd_has_container_id(zero));
  EXPECT_TRUE(kvd_has_container_id(Id{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  for (const std::uint16_t vid : {0x534D, 0x345F}) EXPECT_TRUE(kvd_known_vid(vid)) << vid;
  for (const std::uint16_t vid : {0x0000, 0x046D, 0x534C, 0x345E}) EXPECT_FALSE(kvd_known_vid(vid)) << vid;
}

}  // namespace
}  // namespace kvdongle
