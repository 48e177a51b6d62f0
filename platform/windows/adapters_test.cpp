// What the Windows adapter table and the Network List Manager give the seam.
#include "platform/adapters.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "testing/windows/wine.h"

namespace kvos {
namespace {

bool guid_text(const std::string& s) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const char c = s[i];
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The adapter's name is its GUID in braces: the key under which the Network List Manager files
// the adapter's network, and the receiver's adapter id.
TEST(WindowsAdapters, EveryAdapterIsNamedByItsGuid) {
  std::vector<AdapterAddress> list;
  ASSERT_TRUE(enumerate_adapter_addresses(&list));
  ASSERT_FALSE(list.empty());
  for (const AdapterAddress& a : list) EXPECT_TRUE(guid_text(a.if_name)) << a.if_name;
}

// An adapter the system does not list (gone since the table was read) has no network, whatever
// the Network List Manager knows of others.
TEST(WindowsAdapters, AnAdapterNoLongerListedHasNoNetwork) {
  AdapterAddress gone;
  gone.if_name = "{00000000-0000-0000-0000-00000000d00d}";
  gone.address = 0xc0a80105;
  gone.type = if_type::ethernet;
  gone.up = true;
  gone.has_gateway = true;
  const NetworkProfile p = network_profile_source()->profile(gone);
  EXPECT_EQ(p.category, 0);
  EXPECT_TRUE(p.network_id.empty());
  EXPECT_TRUE(p.network_name.empty());
  EXPECT_TRUE(p.description.empty());
  const NetworkIdentity id = network_identity(gone);
  EXPECT_TRUE(id.gateway_mac.empty());
  EXPECT_TRUE(id.ssid.empty());
}

TEST(WindowsAdapters, ConnectedAdaptersCarryTheirNetworksCategory) {
  if (kvtest::under_wine()) GTEST_SKIP() << "Wine 8's Network List Manager gives every network the category 0 (unknown)";
  std::vector<AdapterAddress> list;
  ASSERT_TRUE(enumerate_adapter_addresses(&list));
  int checked = 0;
  for (const AdapterAddress& a : list) {
    if (!a.up || !a.has_gateway || a.type == if_type::loopback) continue;
    const NetworkProfile p = network_profile_source()->profile(a);
    EXPECT_GE(p.category, 1) << a.if_name;
    EXPECT_LE(p.category, 3) << a.if_name;
    EXPECT_TRUE(guid_text(p.network_id)) << p.network_id;
    EXPECT_EQ(p.category_from, "Windows");
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "this PC has no connected adapter with a gateway";
}

}  // namespace
}  // namespace kvos
