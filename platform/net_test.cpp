// Socket pairs of the seam: a conversation inside one process, and the half close it ends with.
#include "platform/net.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kvos
