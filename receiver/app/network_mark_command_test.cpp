// `Korvanel --trust-network` and `--forget-network` on a home LAN of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/file.h"
#include "testing/child.h"
#include "testing/home_lan.h"
#include "testing/temp_dir.h"

namespace {

// Without KV_BUILD_DIR the program is looked for below the working folder.
std::string korvanel() {
  const char* dir = std::getenv("KV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/receiver/app/Korvanel";
}

struct CommandRun {
  int code = -1;
  std::string out;
};

// Runs the real program inside a made-up home network with a data folder of its own, so the marks
// of the PC running the tests are not touched. Where that network can't be made, the tests are
// skipped with the reason.
class NetworkMarkCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!lan_.make("3c:22:fb:01:02:03", &why)) GTEST_SKIP() << why;
  }
  CommandRun run(const std::string& option) {
    // Its error lines too.
    kvtest::Child child(lan_.in_home({"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", korvanel(), option}),
                        {"XDG_DATA_HOME=" + data_.path()});
    // The second "sh" above fills $0, so "$@" starts at the program, and exec makes its exit code
    // the child's. Output is read to its end before wait(), so a full pipe can't stall the child.
    CommandRun r;
    while (auto line = child.read_line()) r.out += *line + "\n";
    r.code = child.wait();
    return r;
  }
  // "(none)" stands for an absent file, which is also what forgetting the last mark must leave.
  std::string marks() const {
    const std::string path = data_.path() + "/Korvanel/network-marks.txt";
    return kvtest::exists(path) ? kvtest::read_file(path) : std::string("(none)");
  }
  kvtest::HomeLan lan_;
  kvtest::TempDir data_;
};

TEST_F(NetworkMarkCommand, TrustsAndForgetsTheNetworkOfThisRouterOnly) {
  CommandRun r = run("--trust-network");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Trusted as your home network: Ethernet, router 3c:22:fb:01:02:03 (kvh, 192.168.77.2)."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(marks(), "home gw=3c:22:fb:01:02:03\n");

  // Behind another router the mark made at home does not count, and forgetting there leaves it.
  ASSERT_TRUE(lan_.set_router_mac("00:11:22:33:44:55"));
  // Forgetting an unmarked network is no failure: exit code 0, and the other router's mark stays.
  r = run("--forget-network");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Nothing to forget: Ethernet, router 00:11:22:33:44:55 (kvh, 192.168.77.2) was not marked."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(marks(), "home gw=3c:22:fb:01:02:03\n");

  ASSERT_TRUE(lan_.set_router_mac("3c:22:fb:01:02:03"));
  r = run("--forget-network");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Forgotten: Ethernet, router 3c:22:fb:01:02:03 (kvh, 192.168.77.2) is no longer marked as your "
                       "home network."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(marks(), "(none)");
}

TEST_F(NetworkMarkCommand, ARouterWithoutAnAddressCannotBeMarked) {
  // Removes the router's neighbour entry, so its hardware address, which a mark is stored under,
  // is unknown.
  ASSERT_EQ(kvtest::run_program({"/usr/sbin/ip", "-n", lan_.home_ns(), "neigh", "del", kvtest::HomeLan::router_address,
                                 "dev", "kvh"}),
            0);
  const CommandRun r = run("--trust-network");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("Cannot mark Ethernet, router unknown (kvh, 192.168.77.2): its router's hardware address is not "
                       "in the neighbour table yet."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(marks(), "(none)");
}

}  // namespace
