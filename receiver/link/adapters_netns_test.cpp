// The adapter enumeration on real interfaces: a network namespace of the test's own with a veth
// pair, a loopback and a default route, so the host's network is never touched.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "receiver/link/network_marks.h"
#include "receiver/link/rx_process.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace {

using kvtest::run_program;

class AdaptersInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = "kvlink" + std::to_string(kvos::current_process_id());
    if (run_program({"/usr/sbin/ip", "netns", "add", ns_}) != 0)
      GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed; needs root and iproute2)";
    made_ = true;
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/sbin/ip", "-n", ns_, "link", "add", "kva", "type", "veth", "peer", "name", "kvb"},
        {"/usr/sbin/ip", "-n", ns_, "addr", "add", "192.168.77.2/24", "dev", "kva"},
        {"/usr/sbin/ip", "-n", ns_, "addr", "add", "10.9.0.1/16", "dev", "kvb"},
        {"/usr/sbin/ip", "-n", ns_, "link", "set", "lo", "up"},
        {"/usr/sbin/ip", "-n", ns_, "link", "set", "kva", "up"},
        {"/usr/sbin/ip", "-n", ns_, "link", "set", "kvb", "up"},
        {"/usr/sbin/ip", "-n", ns_, "route", "add", "default", "via", "192.168.77.1", "dev", "kva"},
    };
    for (const auto& step : steps) ASSERT_EQ(run_program(step), 0) << step[4];
  }
  void TearDown() override {
    if (made_) run_program({"/usr/sbin/ip", "netns", "del", ns_});
  }
  std::string ns_;
  bool made_ = false;
};

struct Row {
  std::string address;
  unsigned prefix = 0, type = 0;
  int up = 0, gateway = 0, hardware = 0;
};

TEST_F(AdaptersInNamespace, AddressesPrefixesGatewaysAndUpState) {
  std::vector<std::string> lines;
  ASSERT_EQ(run_program({"/usr/sbin/ip", "netns", "exec", ns_, kvtest::helper_program("kv_adapters_tool")}, &lines), 0);
  std::map<std::string, Row> rows;
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::string name;
    Row r;
    in >> name >> r.address >> r.prefix >> r.type >> r.up >> r.gateway >> r.hardware;
    rows[name] = r;
  }
  ASSERT_EQ(rows.size(), 3u) << "lo, kva and kvb";
  EXPECT_EQ(rows["lo"].address, "127.0.0.1");
  EXPECT_EQ(rows["lo"].prefix, 8u);
  EXPECT_EQ(rows["lo"].type, 24u);
  EXPECT_EQ(rows["kva"].address, "192.168.77.2");
  EXPECT_EQ(rows["kva"].prefix, 24u);
  EXPECT_EQ(rows["kva"].type, 6u);  // Ethernet framing
  EXPECT_EQ(rows["kva"].up, 1);
  EXPECT_EQ(rows["kva"].gateway, 1);
  EXPECT_EQ(rows["kva"].hardware, 0);  // a veth has no device behind it
  EXPECT_EQ(rows["kvb"].address, "10.9.0.1");
  EXPECT_EQ(rows["kvb"].prefix, 16u);
  EXPECT_EQ(rows["kvb"].gateway, 0);

  // Taking one end down shows at the next enumeration.
  ASSERT_EQ(run_program({"/usr/sbin/ip", "-n", ns_, "link", "set", "kvb", "down"}), 0);
  lines.clear();
  ASSERT_EQ(run_program({"/usr/sbin/ip", "netns", "exec", ns_, kvtest::helper_program("kv_adapters_tool")}, &lines), 0);
  for (const auto& line : lines) {
    if (line.rfind("kvb ", 0) == 0 || line.rfind("kva ", 0) == 0) {
      std::istringstream in(line);
      std::string name;
      Row r;
      in >> name >> r.address >> r.prefix >> r.type >> r.up;
      EXPECT_EQ(r.up, 0) << line;  // kvb is down, and kva lost its peer's carrier
    }
  }
}

// The network's identity is its router's hardware address in the neighbour table; the user's mark
// of that identity makes the network a Private one, and a router with another address is another
// network, whatever the rest looks like.
TEST_F(AdaptersInNamespace, TheRoutersAddressIsTheIdentityAndTheMarkItsCategory) {
  kvtest::TempDir data;
  kvtest::ScopedEnv env("XDG_DATA_HOME", data.path());
  kvrx::no_save = false;
  auto kva = [&]() {
    std::vector<std::string> lines;
    EXPECT_EQ(run_program({"/usr/sbin/ip", "netns", "exec", ns_, kvtest::helper_program("kv_adapters_tool")}, &lines), 0);
    std::pair<std::string, int> out{"?", -1};
    for (const auto& line : lines) {
      std::istringstream in(line);
      std::string name, skip, id;
      int category = -1;
      in >> name;
      for (int i = 0; i < 6; ++i) in >> skip;
      in >> id >> category;
      if (name == "kva") out = {id, category};
    }
    return out;
  };
  // No neighbour entry for the router: no identity, nothing to mark.
  EXPECT_EQ(kva(), std::make_pair(std::string("-"), 0));
  const std::vector<std::string> neigh = {"/usr/sbin/ip", "-n", ns_, "neigh", "replace", "192.168.77.1", "lladdr"};
  auto router = [&](const std::string& mac) {
    std::vector<std::string> step = neigh;
    step.insert(step.end(), {mac, "dev", "kva", "nud", "permanent"});
    ASSERT_EQ(run_program(step), 0);
  };
  router("3C:22:FB:01:02:03");
  EXPECT_EQ(kva(), std::make_pair(std::string("gw=3c:22:fb:01:02:03"), 0));  // known, not marked

  ASSERT_TRUE(kvnet::set_network_mark("gw=3c:22:fb:01:02:03", kvnet::mark_home));
  EXPECT_EQ(kva(), std::make_pair(std::string("gw=3c:22:fb:01:02:03"), 2));

  // Another router on the same addresses, as in a café: not trusted by the mark made at home.
  router("00:11:22:33:44:55");
  EXPECT_EQ(kva(), std::make_pair(std::string("gw=00:11:22:33:44:55"), 0));
  ASSERT_TRUE(kvnet::set_network_mark("gw=00:11:22:33:44:55", kvnet::mark_not_home));
  EXPECT_EQ(kva(), std::make_pair(std::string("gw=00:11:22:33:44:55"), 1));

  router("3c:22:fb:01:02:03");
  ASSERT_TRUE(kvnet::set_network_mark("gw=3c:22:fb:01:02:03", kvnet::mark_none));
  EXPECT_EQ(kva(), std::make_pair(std::string("gw=3c:22:fb:01:02:03"), 0));  // forgotten
}

}  // namespace
