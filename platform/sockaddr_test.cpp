/*
 * Checks that an IPv4 address and port survive the trip through raw bytes and that unusable input
 * is refused, then that process CPU time advances and a UDP socket accepts the broadcast option.
 */
#include "platform/sockaddr.h"

#include <gtest/gtest.h>

#include "platform/system_info.h"
#include "platform/udp.h"

namespace {

TEST(RawSockAddr, Ipv4RoundTripAndShortOrForeignAddresses) {
  const kvos::RawSockAddr sa = kvos::ipv4_sockaddr(0xC0A80114u, 9000);
  ASSERT_GT(sa.length, 0);
  std::uint32_t a = 0;
  std::uint16_t p = 0;
  ASSERT_TRUE(kvos::sockaddr_to_ipv4(sa.bytes, sa.length, &a, &p));
  EXPECT_EQ(a, 0xC0A80114u);
  EXPECT_EQ(p, 9000);
  EXPECT_FALSE(kvos::sockaddr_to_ipv4(sa.bytes, sa.length - 1, &a, &p));
  EXPECT_FALSE(kvos::sockaddr_to_ipv4(nullptr, sa.length, &a, &p));
  kvos::RawSockAddr other = sa;
  other.bytes[0] = other.bytes[1] = 0xFF;  // not the IPv4 family
  EXPECT_FALSE(kvos::sockaddr_to_ipv4(other.bytes, other.length, &a, &p));
}

TEST(ProcessCpu, GrowsWithWorkAndBroadcastCanBeAllowed) {
  const std::uint64_t before = kvos::process_cpu_ns();
  // The volatile accesses have to be carried out, so each pass does real work until 2 ms
  // (2,000,000 ns) of CPU time have been counted.
  volatile double x = 0;
  while (kvos::process_cpu_ns() - before < 2'000'000) x = x + 1;
  EXPECT_GT(kvos::process_cpu_ns(), before);
  kvos::UdpSocket s = kvos::UdpSocket::create();
  ASSERT_TRUE(s.valid());
  EXPECT_TRUE(s.set_broadcast());
}

}  // namespace
