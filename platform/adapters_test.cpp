// The adapter table of this PC as the seam reports it, on any host: the loopback adapter is always
// there and never stands for a network.
#include "platform/adapters.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvos {
namespace {

constexpr std::uint32_t k_loopback = 0x7f000001;

const AdapterAddress* find_address(const std::vector<AdapterAddress>& list, std::uint32_t address) {
  for (const AdapterAddress& a : list)
    if (a.address == address) return &a;
  return nullptr;
}

TEST(Adapters, LoopbackIsListedUpWithItsPrefix) {
  std::vector<AdapterAddress> list;
  ASSERT_TRUE(enumerate_adapter_addresses(&list));
  const AdapterAddress* lo = find_address(list, k_loopback);
  ASSERT_NE(lo, nullptr) << list.size() << " addresses, none 127.0.0.1";
  EXPECT_EQ(lo->type, if_type::loopback);
  EXPECT_TRUE(lo->up);
  EXPECT_EQ(lo->prefix_len, 8u);
  EXPECT_FALSE(lo->hardware);
  EXPECT_FALSE(lo->has_gateway);
  EXPECT_FALSE(lo->if_name.empty());
  for (const AdapterAddress& a : list) EXPECT_LE(a.prefix_len, 32u) << a.if_name;
}

TEST(Adapters, LoopbackStandsForNoNetwork) {
  std::vector<AdapterAddress> list;
  ASSERT_TRUE(enumerate_adapter_addresses(&list));
  const AdapterAddress* lo = find_address(list, k_loopback);
  ASSERT_NE(lo, nullptr);
  const NetworkProfile p = network_profile_source()->profile(*lo);
  EXPECT_EQ(p.category, 0);
  EXPECT_TRUE(p.network_id.empty()) << p.network_id;
  EXPECT_TRUE(p.category_from.empty()) << p.category_from;
  EXPECT_FALSE(p.description.empty());
  // No gateway behind it: nothing to tell its network by.
  const NetworkIdentity id = network_identity(*lo);
  EXPECT_TRUE(id.gateway_mac.empty());
  EXPECT_FALSE(id.wifi);
  EXPECT_TRUE(network_id_text(id).empty());
}

// A source a test installs is used until it is taken away; the host's own comes back then.
TEST(Adapters, InstalledSourceAndBack) {
  struct Fixed final : NetworkProfileSource {
    NetworkProfile profile(const AdapterAddress&) const override {
      NetworkProfile p;
      p.category = 2;
      p.network_id = "fixed";
      return p;
    }
  };
  AdapterAddress lo;
  lo.if_name = "x";
  lo.address = k_loopback;
  lo.type = if_type::loopback;
  set_network_profile_source(std::make_shared<Fixed>());
  EXPECT_EQ(network_profile_source()->profile(lo).network_id, "fixed");
  set_network_profile_source(nullptr);
  EXPECT_EQ(network_profile_source()->profile(lo).category, 0);
}

}  // namespace
}  // namespace kvos
