// Named objects between processes, as every host must keep them: a lock or lease whose holder died
// is taken over, a live creator is told from a dead one, an event set in one process wakes another,
// and an object is opened only from the owner the caller expects.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "platform/named_objects.h"
#include "platform/service.h"
#include "testing/self_child.h"

namespace {

using kvtest::self_child_say;

std::string unique_name(const std::string& what) {
  static const std::string run = std::to_string(std::random_device{}()) + "-" + std::to_string(std::random_device{}());
  return "Local\\kvtest-shared-" + run + "-" + what;
}

// The child's side: takes the object named in args[1] the way args[0] says, says "ready" and stays
// until it is ended.
int named_child(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  const std::string& how = args[0];
  const std::string& name = args[1];
  kvos::ErrorCode e = 0;
  if (how == "lock") {
    kvos::NamedLock lock = kvos::NamedLock::acquire(name, 0, &e);
    if (!lock) {
      self_child_say("failed " + std::to_string(e));
      return 1;
    }
    self_child_say("ready");
    kvtest::self_child_wait_forever();
  }
  if (how == "lease") {
    kvos::NamedLock lease = kvos::NamedLock::lease_object(name, kvos::current_uid(), &e);
    if (!lease) {
      self_child_say("failed " + std::to_string(e));
      return 1;
    }
    self_child_say("ready");
    kvtest::self_child_wait_forever();
  }
  if (how == "map") {
    kvos::SharedMapping m = kvos::SharedMapping::create(name, 4096, kvos::SharedMapping::IfLive::refuse, &e);
    if (!m) {
      self_child_say("failed " + std::to_string(e));
      return 1;
    }
    static_cast<unsigned char*>(m.data())[0] = 90;
    self_child_say("ready");
    kvtest::self_child_wait_forever();
  }
  if (how == "set") {
    kvos::NamedEvent ev = kvos::NamedEvent::open(name, &e);
    if (!ev || !ev.set()) {
      self_child_say("failed " + std::to_string(e));
      return 1;
    }
    self_child_say("ready");
    return 0;
  }
  return 2;
}
const bool g_child = kvtest::run_self_child_role("named", named_child);

TEST(NamedLockAcrossProcesses, HolderThatDiesLeavesTheLockToTheNext) {
  const std::string name = unique_name("lock");
  kvtest::SelfChild holder("named", {"lock", name});
  std::string said;
  ASSERT_TRUE(holder.wait_for_line("ready", &said)) << said;
  kvos::ErrorCode e = 0;
  EXPECT_TRUE(kvos::NamedLock::held_elsewhere(name));
  EXPECT_FALSE(kvos::NamedLock::acquire(name, 0, &e));
  EXPECT_EQ(e, kvos::err::lock_violation);
  // Ended without a release: the system frees the lock (on Windows the mutex is abandoned, and an
  // abandoned mutex is taken as free).
  EXPECT_TRUE(holder.kill());
  holder.wait();
  kvos::NamedLock taken = kvos::NamedLock::acquire(name, 30000, &e);
  ASSERT_TRUE(taken) << e;
  EXPECT_TRUE(kvos::NamedLock::held_elsewhere(name));
}

TEST(NamedLockInOneProcess, SecondTakerRefusedAndAnyThreadReleases) {
  const std::string name = unique_name("local-lock");
  kvos::ErrorCode e = 0;
  kvos::NamedLock first = kvos::NamedLock::acquire(name, 0, &e);
  ASSERT_TRUE(first) << e;
  // The same thread asks again: one holder per name, this process included.
  EXPECT_FALSE(kvos::NamedLock::acquire(name, 20, &e));
  EXPECT_EQ(e, kvos::err::lock_violation);
  // Handed to another thread and released there.
  std::thread([lock = std::move(first)]() mutable { lock.release(); }).join();
  EXPECT_FALSE(kvos::NamedLock::held_elsewhere(name));
  kvos::NamedLock again = kvos::NamedLock::acquire(name, 0, &e);
  EXPECT_TRUE(again) << e;
  EXPECT_FALSE(kvos::NamedLock::acquire("Local\\bad/name", 0, &e));
  EXPECT_EQ(e, kvos::err::invalid_name);
}

TEST(ObjectLeaseAcrossProcesses, DeadHoldersLeaseIsTakenOver) {
  const std::string name = unique_name("lease");
  kvos::ErrorCode e = 0;
  kvos::LeaseMutex maker = kvos::LeaseMutex::create_granted(name, {}, &e);
  ASSERT_TRUE(maker) << e;
  kvtest::SelfChild holder("named", {"lease", name});
  std::string said;
  ASSERT_TRUE(holder.wait_for_line("ready", &said)) << said;
  EXPECT_FALSE(kvos::NamedLock::lease_object(name, kvos::current_uid(), &e));
  EXPECT_EQ(e, kvos::err::lock_violation);
  EXPECT_TRUE(holder.kill());
  holder.wait();
  kvos::NamedLock lease = kvos::NamedLock::lease_object(name, kvos::current_uid(), &e);
  EXPECT_TRUE(lease) << e;
  // Leased or not, the mutex is still its maker's: a second maker is refused.
  EXPECT_FALSE(kvos::LeaseMutex::create_granted(name, {}, &e));
  EXPECT_EQ(e, kvos::err::already_exists);
}

TEST(SharedMappingAcrossProcesses, LiveCreatorIsToldFromADeadOne) {
  const std::string name = unique_name("map");
  kvtest::SelfChild creator("named", {"map", name});
  std::string said;
  ASSERT_TRUE(creator.wait_for_line("ready", &said)) << said;
  kvos::ErrorCode e = 0;
  EXPECT_TRUE(kvos::shared_object_live(name));
  EXPECT_FALSE(kvos::SharedMapping::create(name, 4096, kvos::SharedMapping::IfLive::refuse, &e));
  EXPECT_EQ(e, kvos::err::already_exists);
  {
    kvos::SharedMapping reader = kvos::SharedMapping::open(name, false, true, &e);
    ASSERT_TRUE(reader) << e;
    EXPECT_EQ(static_cast<const unsigned char*>(reader.data())[0], 90);
    EXPECT_TRUE(reader.creator_live());
    EXPECT_TRUE(reader.still_named(name));
    bool existed = false;
    kvos::SharedMapping taken = kvos::SharedMapping::create(name, 4096, kvos::SharedMapping::IfLive::take_over, &e, &existed);
    ASSERT_TRUE(taken) << e;
    EXPECT_TRUE(existed);
    EXPECT_EQ(static_cast<unsigned char*>(taken.data())[0], 90);
  }
  EXPECT_TRUE(creator.kill());
  creator.wait();
  // Nobody holds it any more: a reader that asks for a live creator finds none, and a new creator
  // starts from zeroed memory.
  EXPECT_FALSE(kvos::shared_object_live(name));
  EXPECT_FALSE(kvos::SharedMapping::open(name, false, true, &e));
  EXPECT_EQ(e, kvos::err::file_not_found);
  bool existed = true;
  kvos::SharedMapping fresh = kvos::SharedMapping::create(name, 4096, kvos::SharedMapping::IfLive::refuse, &e, &existed);
  ASSERT_TRUE(fresh) << e;
  EXPECT_FALSE(existed);
  EXPECT_EQ(static_cast<unsigned char*>(fresh.data())[0], 0);
  EXPECT_TRUE(fresh.creator_live());
}

TEST(NamedEventAcrossProcesses, SetInAChildWakesTheCreatorAndSetsCoalesce) {
  const std::string name = unique_name("event");
  kvos::ErrorCode e = 0;
  bool existed = true;
  kvos::NamedEvent ev = kvos::NamedEvent::create(name, false, &e, &existed);
  ASSERT_TRUE(ev) << e;
  EXPECT_FALSE(existed);
  EXPECT_FALSE(ev.wait(0));
  kvtest::SelfChild setter("named", {"set", name});
  EXPECT_TRUE(ev.wait(30000)) << setter.output();
  EXPECT_EQ(setter.wait(), 0) << setter.output();
  EXPECT_FALSE(ev.wait(0));  // auto-reset: one wake per set
  // Several sets before a wait give one wake.
  ASSERT_TRUE(ev.set());
  ASSERT_TRUE(ev.set());
  EXPECT_TRUE(ev.wait(0));
  EXPECT_FALSE(ev.wait(0));
  // A second creator of a live event gets the same one.
  kvos::NamedEvent same = kvos::NamedEvent::create(name, true, &e, &existed);
  ASSERT_TRUE(same) << e;
  EXPECT_TRUE(existed);
  ASSERT_TRUE(same.set());
  EXPECT_TRUE(ev.wait(0));
  EXPECT_FALSE(kvos::NamedEvent::open(unique_name("no-event"), &e));
  EXPECT_EQ(e, kvos::err::file_not_found);
}

TEST(ObjectOwner, OpenedOnlyFromTheOwnerTheCallerExpects) {
  const std::string name = unique_name("owned");
  kvos::ErrorCode e = 0;
  const std::uint32_t me = kvos::current_uid();
  kvos::SharedMapping object = kvos::SharedMapping::create_granted(name, 4096, {{me + 12345, false}}, &e);
  ASSERT_TRUE(object) << e;
  std::memcpy(object.data(), "owned", 5);
  kvos::SharedMapping mine = kvos::SharedMapping::open_owned(name, false, me, true, &e);
  ASSERT_TRUE(mine) << e;
  EXPECT_FALSE(mine.writable());
  EXPECT_EQ(std::memcmp(mine.data(), "owned", 5), 0);
  // The same object, expected from another account (root, or another user), is refused.
  for (std::uint32_t other : {0u, me + 1}) {
    if (other == me) continue;
    EXPECT_FALSE(kvos::SharedMapping::open_owned(name, false, other, false, &e)) << other;
    EXPECT_EQ(e, kvos::err::invalid_owner) << other;
  }
  // Its writer mutex likewise: leased only from the owner the writer expects.
  const std::string writer = unique_name("owned-writer");
  kvos::LeaseMutex maker = kvos::LeaseMutex::create_granted(writer, {{me + 12345, true}}, &e);
  ASSERT_TRUE(maker) << e;
  for (std::uint32_t other : {0u, me + 1}) {
    if (other == me) continue;
    EXPECT_FALSE(kvos::NamedLock::lease_object(writer, other, &e)) << other;
    EXPECT_EQ(e, kvos::err::invalid_owner) << other;
  }
  EXPECT_TRUE(kvos::NamedLock::lease_object(writer, me, &e)) << e;
  // A second creator of a live name is refused.
  EXPECT_FALSE(kvos::SharedMapping::create_granted(name, 4096, {}, &e));
  EXPECT_EQ(e, kvos::err::already_exists);
}

}  // namespace
