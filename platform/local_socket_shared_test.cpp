// Local message sockets as every host must keep them: one listener per name, whole messages both
// ways, the peer's identity on both ends, and a closed end seen as closed.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/local_socket.h"
#include "platform/service.h"
#include "testing/self_child.h"

namespace {

using kvos::MessageSocket;

std::string unique_name(const std::string& what) {
  static const std::string run = std::to_string(std::random_device{}()) + "-" + std::to_string(std::random_device{}());
  return "kvtest-sock-" + run + "-" + what;
}

// The child's side: connects to the listener args[0], sends "from child", waits for one reply,
// sends it back and closes.
int socket_child(const std::vector<std::string>& args) {
  if (args.size() != 1) return 2;
  MessageSocket::Connect how;
  kvos::ErrorCode e = 0;
  MessageSocket s = MessageSocket::connect(args[0], &how, &e);
  if (how != MessageSocket::Connect::ok) {
    kvtest::self_child_say("failed to connect " + std::to_string(e));
    return 1;
  }
  if (!s.send("from child", 10, &e)) return 3;
  char buf[64];
  std::size_t got = 0;
  if (s.receive(buf, sizeof buf, 30000, &got) != MessageSocket::Receive::message) return 4;
  if (!s.send(buf, got, &e)) return 5;
  return 0;
}
const bool g_child = kvtest::run_self_child_role("socket", socket_child);

TEST(MessageSocketOnEveryHost, OneListenerPerNameAndMessagesInOneProcess) {
  const std::string name = unique_name("one");
  kvos::ErrorCode e = 0;
  MessageSocket l = MessageSocket::listen(name, 2, &e);
  ASSERT_TRUE(l) << e;
  EXPECT_FALSE(MessageSocket::listen(name, 2, &e));
  EXPECT_EQ(e, kvos::err::already_exists);
  for (const char* bad : {"bad/name", "bad\\name", "", "sp ace"}) {
    EXPECT_FALSE(MessageSocket::listen(bad, 2, &e)) << bad;
    EXPECT_EQ(e, kvos::err::invalid_name) << bad;
  }
  EXPECT_FALSE(l.accept());  // nobody yet
  MessageSocket::Connect how;
  MessageSocket c = MessageSocket::connect(name, &how);
  ASSERT_EQ(how, MessageSocket::Connect::ok);
  MessageSocket s = l.accept(30000);
  ASSERT_TRUE(s);
  kvos::PeerIdentity client, server;
  ASSERT_TRUE(s.peer(&client));
  ASSERT_TRUE(c.peer(&server));
  EXPECT_EQ(client.uid, kvos::current_uid());
  EXPECT_EQ(server.uid, kvos::current_uid());
  EXPECT_EQ(client.pid, server.pid);  // both ends are this process
  char buf[8];
  std::size_t got = 0;
  EXPECT_EQ(c.receive(buf, sizeof buf, 0, &got), MessageSocket::Receive::nothing);
  // Messages keep their bounds; a longer one is cut to the buffer and its rest is gone.
  ASSERT_TRUE(s.send("hello", 5));
  ASSERT_TRUE(s.send("a much longer message", 21));
  ASSERT_TRUE(s.send("end", 3));
  ASSERT_EQ(c.receive(buf, sizeof buf, 30000, &got), MessageSocket::Receive::message);
  EXPECT_EQ(std::string(buf, got), "hello");
  ASSERT_EQ(c.receive(buf, sizeof buf, 30000, &got), MessageSocket::Receive::message);
  EXPECT_EQ(std::string(buf, got), "a much l");
  ASSERT_EQ(c.receive(buf, sizeof buf, 30000, &got), MessageSocket::Receive::message);
  EXPECT_EQ(std::string(buf, got), "end");
  ASSERT_TRUE(c.send("up", 2));
  ASSERT_EQ(s.receive(buf, sizeof buf, 30000, &got), MessageSocket::Receive::message);
  EXPECT_EQ(std::string(buf, got), "up");
  s.close();
  EXPECT_EQ(c.receive(buf, sizeof buf, 30000, &got), MessageSocket::Receive::closed);
  l.close();
  MessageSocket::connect(name, &how);
  EXPECT_EQ(how, MessageSocket::Connect::no_server);
  // Once the listener is gone the name is free again.
  EXPECT_TRUE(MessageSocket::listen(name, 2, &e)) << e;
}

TEST(MessageSocketOnEveryHost, ClientInAnotherProcessIsNamedByItsProcess) {
  const std::string name = unique_name("two");
  kvos::ErrorCode e = 0;
  MessageSocket l = MessageSocket::listen(name, 2, &e);
  ASSERT_TRUE(l) << e;
  kvtest::SelfChild child("socket", {name});
  ASSERT_TRUE(child.started());
  MessageSocket s = l.accept(30000);
  ASSERT_TRUE(s) << child.output();
  char buf[64];
  std::size_t got = 0;
  ASSERT_EQ(s.receive(buf, sizeof buf, 30000, &got), MessageSocket::Receive::message) << child.output();
  EXPECT_EQ(std::string(buf, got), "from child");
  kvos::PeerIdentity who;
  ASSERT_TRUE(s.peer(&who));
  EXPECT_EQ(who.pid, child.id());
  EXPECT_EQ(who.uid, kvos::current_uid());
  ASSERT_TRUE(s.send("echo me", 7));
  ASSERT_EQ(s.receive(buf, sizeof buf, 30000, &got), MessageSocket::Receive::message) << child.output();
  EXPECT_EQ(std::string(buf, got), "echo me");
  EXPECT_EQ(child.wait(), 0) << child.output();
  EXPECT_EQ(s.receive(buf, sizeof buf, 30000, &got), MessageSocket::Receive::closed);
}

}  // namespace
