// Socket pairs of the seam: a conversation inside one process, and the half close it ends with.
#include "platform/net.h"

#include <gtest/gtest.h>

#include <string>

namespace kvos {
namespace {

TEST(Net, PairCarriesBytesAndTheHalfCloseEndsReading) {
  TcpSocket a, b;
  ASSERT_TRUE(TcpSocket::pair(&a, &b));
  ASSERT_EQ(a.send("ping", 4), 4);
  a.shutdown_write();
  char buf[8] = {};
  ASSERT_EQ(b.recv(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(b.recv(buf, sizeof buf), 0);  // the end, after the bytes
  // The other direction still works after the half close.
  ASSERT_EQ(b.send("pong", 4), 4);
  ASSERT_EQ(a.recv(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
}

TEST(Net, ListenConnectAcceptAndBoundedWaits) {
  constexpr std::uint32_t loopback = 0x7f000001;
  TcpSocket listener = TcpSocket::create();
  ASSERT_TRUE(listener.valid());
  ASSERT_TRUE(listener.bind_listen(loopback, 0, 4));
  const std::uint16_t port = listener.local_port();
  ASSERT_NE(port, 0);
  // The address is held: a second listener on it fails.
  TcpSocket second = TcpSocket::create();
  ErrorCode error = 0;
  EXPECT_FALSE(second.bind_listen(loopback, port, 4, &error));
  EXPECT_EQ(error, err::sharing_violation);

  TcpSocket accepted;
  EXPECT_EQ(listener.accept(1, &accepted, nullptr), AcceptResult::timeout);
  TcpSocket client = TcpSocket::connect(loopback, port, 30000);
  ASSERT_TRUE(client.valid());
  std::uint32_t peer = 0;
  ASSERT_EQ(listener.accept(30000, &accepted, &peer), AcceptResult::accepted);
  EXPECT_EQ(peer, loopback);
  EXPECT_EQ(client.peer_address(), loopback);
  EXPECT_EQ(accepted.local_address(), loopback);
  EXPECT_EQ(accepted.local_port(), port);

  ASSERT_EQ(client.send("abc", 3), 3);
  ASSERT_EQ(accepted.wait_readable(30000), WaitResult::ready);
  char buf[8] = {};
  ASSERT_EQ(accepted.recv(buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(accepted.wait_readable(1), WaitResult::timeout);
  EXPECT_EQ(client.wait_writable(30000), WaitResult::ready);
  // A non-blocking receive with nothing waiting would block.
  ASSERT_TRUE(accepted.set_nonblocking(true));
  EXPECT_EQ(accepted.recv(buf, sizeof buf), io_would_block);
  // A shutdown by handle ends the owner's reading.
  shutdown_socket(client.handle());
  ASSERT_EQ(accepted.wait_readable(30000), WaitResult::ready);
  EXPECT_EQ(accepted.recv(buf, sizeof buf), 0);
}

TEST(Net, BlockingReceiveTimesOut) {
  TcpSocket a, b;
  ASSERT_TRUE(TcpSocket::pair(&a, &b));
  ASSERT_TRUE(b.set_recv_timeout(50));
  char buf[8];
  // Nothing was sent: the receive gives up after its time-out, and that is a failure.
  EXPECT_EQ(b.recv(buf, sizeof buf), -1);
  // Bytes that do arrive are read as ever.
  ASSERT_EQ(a.send("x", 1), 1);
  EXPECT_EQ(b.recv(buf, sizeof buf), 1);
}

TEST(Net, Ipv4Texts) {
  std::uint32_t a = 0;
  ASSERT_TRUE(parse_ipv4_system("192.168.1.20", &a));
  EXPECT_EQ(a, 0xC0A80114u);
  for (const char* bad : {"", "1.2.3", "256.1.1.1", "1.2.3.4.5", "a.b.c.d", "1.2.3.4 "})
    EXPECT_FALSE(parse_ipv4_system(bad, &a)) << bad;
  EXPECT_EQ(format_ipv4(0xC0A80114u), "192.168.1.20");
  EXPECT_EQ(format_ipv4(0), "0.0.0.0");
}

}  // namespace
}  // namespace kvos
