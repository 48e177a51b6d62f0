// Granted machine-wide objects, owner-checked opens and object leases.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/local_socket.h"
#include "platform/named_objects.h"

namespace kvos {
namespace {

// The tag keeps names apart within one run, and the process ID keeps two runs on the same machine
// from meeting in one object.
std::string unique_name(const char* tag) { return std::string("Local\\kvtest-") + tag + "-" + std::to_string(getpid()); }

TEST(ObjectLease, OneHolderAtATimeFreedOnRelease) {
  const std::string name = unique_name("lease");
  SharedMapping obj = SharedMapping::create(name, 64, SharedMapping::IfLive::refuse);
  ASSERT_TRUE(obj);
  ErrorCode e = 0;
  NamedLock a = NamedLock::lease_object(name, getuid(), &e);
  ASSERT_TRUE(a) << e;
  // The creator's own mark does not count as a lease, and a second lease fails at once.
  NamedLock b = NamedLock::lease_object(name, getuid(), &e);
  // Both handles belong to this process, so a lease excludes a second taker even inside the
  // process that already holds it.
  EXPECT_FALSE(b);
  EXPECT_EQ(e, err::lock_violation);
  a.release();
  b = NamedLock::lease_object(name, getuid(), &e);
  EXPECT_TRUE(b);
  // The creator is still marked alive while a lease is held.
  EXPECT_TRUE(shared_object_live(name));
  // Another expected owner, or no object at all.
  EXPECT_FALSE(NamedLock::lease_object(name, getuid() + 1, &e));
  EXPECT_EQ(e, err::invalid_owner);
  EXPECT_FALSE(NamedLock::lease_object(unique_name("none"), getuid(), &e));
  EXPECT_EQ(e, err::file_not_found);
}

TEST(GrantedObjects, OpenedOnlyFromTheExpectedOwner) {
  const std::string name = unique_name("granted");
  // The grant names a user ID other than the caller's, so the mode check below shows that granting
  // one user does not open the object to others.
  SharedMapping obj = SharedMapping::create_granted(name, 4096, {{getuid() + 12345, false}});
  ASSERT_TRUE(obj);
  struct stat st {};
  ASSERT_EQ(stat(object_name(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07, 0u);  // nobody else
  ErrorCode e = 0;
  SharedMapping r = SharedMapping::open_owned(name, false, getuid(), true, &e);
  ASSERT_TRUE(r) << e;
  EXPECT_FALSE(r.writable());
  EXPECT_TRUE(r.creator_live());
  // The object exists and its creator lives, so the owner mismatch is the only reason left for
  // refusal.
  EXPECT_FALSE(SharedMapping::open_owned(name, false, getuid() + 1, false, &e));
  EXPECT_EQ(e, err::invalid_owner);
  // A second creator of a live name is refused.
  EXPECT_FALSE(SharedMapping::create_granted(name, 4096, {}, &e));
  EXPECT_EQ(e, err::already_exists);
}

TEST(MessageSocketTest, OneListenerPerNameAndPeerIdentity) {
  const std::string name = "kvtest-sock-" + std::to_string(getpid());
  ErrorCode e = 0;
  MessageSocket l = MessageSocket::listen(name, 2, &e);
  ASSERT_TRUE(l) << e;
  EXPECT_FALSE(MessageSocket::listen(name, 2, &e));
  EXPECT_EQ(e, err::already_exists);
  EXPECT_FALSE(MessageSocket::listen("bad/name", 2, &e));
  EXPECT_EQ(e, err::invalid_name);
  MessageSocket::Connect how;
  MessageSocket c = MessageSocket::connect(name, &how);
  ASSERT_EQ(how, MessageSocket::Connect::ok);
  MessageSocket s;
  // accept can come back empty, so it is retried up to 1000 times without a pause; the client has
  // already connected, so a connection is due.
  for (int i = 0; i < 1000 && !s; ++i) s = l.accept();
  ASSERT_TRUE(s);
  PeerIdentity who;
  ASSERT_TRUE(s.peer(&who));
  // Client and server share this process, so the peer must report this process's own user and ID.
  EXPECT_EQ(who.uid, getuid());
  EXPECT_EQ(who.pid, getpid());
  ASSERT_TRUE(s.send("hello", 5));
  char buf[8];
  std::size_t got = 0;
  ASSERT_EQ(c.receive(buf, sizeof buf, 5000, &got), MessageSocket::Receive::message);
  // No terminator is sent, so the string is built from the received length: 5 of the 8 bytes in
  // buf.
  EXPECT_EQ(std::string(buf, got), "hello");
  s.close();
  // The closed peer must be told apart from a receive that ran out its 5000 ms.
  EXPECT_EQ(c.receive(buf, sizeof buf, 5000, &got), MessageSocket::Receive::closed);
  l.close();
  // The returned socket is dropped; only the outcome written to how matters.
  MessageSocket::connect(name, &how);
  EXPECT_EQ(how, MessageSocket::Connect::no_server);
}

}  // namespace
}  // namespace kvos
