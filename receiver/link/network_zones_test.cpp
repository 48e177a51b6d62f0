// The zones of NetworkManager and firewalld over a bus of the test's own (a private dbus-daemon
// named by DBUS_SYSTEM_BUS_ADDRESS), a stand-in service answering as they do; then what they make
// of an adapter's category on a home LAN of the test's own, after the user's own mark.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/network_zones.h"
#include "receiver/link/network_marks.h"
#include "receiver/link/rx_process.h"
#include "testing/child.h"
#include "testing/home_lan.h"
#include "testing/temp_dir.h"

namespace {

class BusOfOurOwn : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "NetworkManager and firewalld are Linux's: on Windows a network's category is the Network "
                    "List Manager's, and windows_answers_test shows the decisions on what it answers";
#endif
    kvos::FileInfo info;
    if (!kvos::path_info("/usr/bin/dbus-daemon", true, &info)) GTEST_SKIP() << "dbus-daemon is not installed (tools/deps.sh)";
    const std::string address = "unix:path=" + dir_.path() + "/bus";
    daemon_ = std::make_unique<kvtest::Child>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address, "--print-address"});
    const std::optional<std::string> line = daemon_->read_line(30000);
    ASSERT_TRUE(line.has_value()) << "the bus daemon did not start";
    env_ = std::make_unique<kvtest::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", *line);
  }
  // The stand-in, once its names are owned.
  void serve(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kvtest::helper_program("kv_bus_standin")};
    argv.insert(argv.end(), args.begin(), args.end());
    standin_ = std::make_unique<kvtest::Child>(argv);
    ASSERT_EQ(standin_->read_line(30000), std::optional<std::string>("ready"));
  }
  kvtest::TempDir dir_;
  std::unique_ptr<kvtest::Child> daemon_, standin_;
  std::unique_ptr<kvtest::ScopedEnv> env_;
};

TEST_F(BusOfOurOwn, ZonesAsTheServicesGiveThem) {
  // Neither service runs: no answer (and nothing is started for the question).
  EXPECT_EQ(kvos::networkmanager_zone("eth0"), std::nullopt);
  EXPECT_EQ(kvos::firewalld_zone("eth0"), std::nullopt);

  serve({"--nm", "eth0=home", "--nm", "wlan0=", "--firewalld", "eth0=public", "--firewalld", "eth1=work"});
  struct Case {
    const char* iface;
    std::optional<std::string> nm, fw;
  } cases[] = {
      {"eth0", "home", "public"},
      {"wlan0", std::nullopt, std::nullopt},  // a connection without a zone
      {"eth1", std::nullopt, "work"},         // no such device for NetworkManager
      {"eth9", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kvos::networkmanager_zone(c.iface), c.nm) << c.iface;
    EXPECT_EQ(kvos::firewalld_zone(c.iface), c.fw) << c.iface;
  }
}

TEST_F(BusOfOurOwn, NoBusNoAnswer) {
  kvtest::ScopedEnv gone("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_.path() + "/no-bus-here");
  EXPECT_EQ(kvos::networkmanager_zone("eth0"), std::nullopt);
  EXPECT_EQ(kvos::firewalld_zone("eth0"), std::nullopt);
}

TEST(ZoneCategory, NamesOfTheZones) {
  for (const char* z : {"home", "work", "internal", "trusted"}) EXPECT_EQ(kvnet::zone_category(z), 2) << z;
  for (const char* z : {"public", "external", "dmz", "block", "drop"}) EXPECT_EQ(kvnet::zone_category(z), 1) << z;
  for (const char* z : {"", "Home", "my-lan", "libvirt", "nm-shared"}) EXPECT_EQ(kvnet::zone_category(z), 0) << z;
}

// The adapter's category on a home LAN: the user's mark first, then NetworkManager, then firewalld.
TEST_F(BusOfOurOwn, TheMarkThenNetworkManagerThenFirewalldDecide) {
  kvtest::HomeLan lan;
  std::string why;
  if (!lan.make("3c:22:fb:01:02:03", &why)) GTEST_SKIP() << why;
  kvtest::TempDir data;
  kvtest::ScopedEnv data_env("XDG_DATA_HOME", data.path());
  kvrx::no_save = false;
  auto category = [&]() {
    std::vector<std::string> lines;
    EXPECT_EQ(kvtest::run_program(lan.in_home({kvtest::helper_program("kv_adapters_tool")}), &lines), 0);
    for (const auto& line : lines) {
      std::istringstream in(line);
      std::string name, skip;
      int c = -1;
      in >> name;
      for (int i = 0; i < 7; ++i) in >> skip;
      in >> c;
      if (name == "kvh") return c;
    }
    return -1;
  };
  EXPECT_EQ(category(), 0);  // nothing runs that knows this network
  serve({"--nm", "kvh=", "--firewalld", "kvh=drop"});
  EXPECT_EQ(category(), 1);  // NetworkManager gives no zone: firewalld's counts
  standin_.reset();
  serve({"--nm", "kvh=home", "--firewalld", "kvh=drop"});
  EXPECT_EQ(category(), 2);  // NetworkManager's zone comes first
  ASSERT_TRUE(kvnet::set_network_mark("gw=3c:22:fb:01:02:03", kvnet::mark_not_home));
  EXPECT_EQ(category(), 1);  // the user's own word comes before both
}

}  // namespace
