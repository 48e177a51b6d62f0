/*
 * Runs two sockets over loopback through exclusive binding, bounded waits, a truncated receive and
 * closing. The first socket holds its port throughout, serving both as the conflict for a second
 * bind and as the target of the send.
 */
#include "platform/udp.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr std::uint32_t k_loopback = 0x7f000001;

TEST(UdpSocket, ExclusiveBindSendReceiveAndBoundedWaits) {
  kvos::UdpSocket a = kvos::UdpSocket::create();
  ASSERT_TRUE(a.valid());
  EXPECT_TRUE(a.set_receive_buffer(8 * 1024 * 1024));
  EXPECT_TRUE(a.set_dont_fragment());
  // Port 0 lets the system pick a free port, which local_port() then reports.
  ASSERT_TRUE(a.bind_exclusive(k_loopback, 0));
  const std::uint16_t port = a.local_port();
  ASSERT_NE(port, 0);

  kvos::UdpSocket second = kvos::UdpSocket::create();
  kvos::ErrorCode error = 0;
  EXPECT_FALSE(second.bind_exclusive(k_loopback, port, &error)) << "the port is held";
  EXPECT_EQ(error, kvos::err::sharing_violation);

  std::uint8_t buf[16];
  EXPECT_EQ(a.wait_readable(1), kvos::WaitResult::timeout);
  EXPECT_EQ(a.receive_from(buf, sizeof buf, nullptr, nullptr), kvos::io_would_block);

  kvos::UdpSocket b = kvos::UdpSocket::create();
  ASSERT_TRUE(b.bind_exclusive(k_loopback, 0));
  const char text[] = "hello, path";
  // sizeof counts the terminating zero, so 12 bytes are sent for 11 characters.
  ASSERT_EQ(b.send_to(text, sizeof text, k_loopback, port), static_cast<std::int64_t>(sizeof text));
  ASSERT_EQ(a.wait_readable(10000), kvos::WaitResult::ready);
  std::uint32_t from = 0;
  std::uint16_t from_port = 0;
  // A longer datagram is cut to the buffer.
  EXPECT_EQ(a.receive_from(buf, 5, &from, &from_port), 5);
  EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
  EXPECT_EQ(from, k_loopback);
  EXPECT_EQ(from_port, b.local_port());
  a.close();
  EXPECT_FALSE(a.valid());
  // A closed socket must report an error at once, not pass for one with nothing to read.
  EXPECT_EQ(a.wait_readable(1), kvos::WaitResult::error);
}

}  // namespace
