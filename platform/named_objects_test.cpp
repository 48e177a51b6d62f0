/*
 * Exercises named mappings, events and locks together with the files behind them, checking paths,
 * modes and owners as well as returned errors. Paths follow the environment at the time of the
 * call, so tests that depend on it set the variables through scoped guards and must keep those
 * alive while the names are in use. Where a holder has to die, a helper program takes the object,
 * prints a line once it has it, and is then killed and waited for before the object is examined
 * again. The tests that need a foreign owner run only as root.
 */
#include "platform/named_objects.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/file.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace {

// The "Local\" prefix is six characters long, which the substr(6) calls further down rely on.
// Helper programs are handed the finished name, since building it themselves would put in their
// own process ID.
std::string test_name(const std::string& what) {
  return "Local\\kvtest-" + std::to_string(kvos::current_process_id()) + "-" + what;
}

// The mapped name is a plain file path, so tests can pass it to path_info, set_mode and chown.
std::string shm_file(const std::string& system_name) { return kvos::object_name(system_name); }

// Removes the object's name however the test ends.
struct NameGuard {
  std::string name;
  // Clearing the name up front matters too: process IDs are reused, and a run that was killed may
  // have left an object under the same name.
  explicit NameGuard(std::string n) : name(std::move(n)) { kvos::remove_shared_object(name); }
  // Tests declare the guard before their mappings and events, so it is destroyed after them and
  // the removal comes last.
  ~NameGuard() { kvos::remove_shared_object(name); }
};

// Puts the helper's path in front, so {"hold-lock", name} becomes {path, "hold-lock", name}.
std::vector<std::string> tool(std::vector<std::string> args) {
  args.insert(args.begin(), kvtest::helper_program("kv_named_tool"));
  return args;
}

TEST(ObjectName, MapsBothNamespacesAndRefusesUnsafeNames) {
  const std::string uid = std::to_string(kvos::current_user_id());
  // A runtime folder counts only when it is there and this user's own.
  kvtest::TempDir run;
  // An empty session word keeps a value inherited from the caller's environment from adding a
  // folder to the expected paths.
  kvtest::ScopedEnv session("KORVANEL_SESSION", "");
  kvtest::ScopedEnv runtime("XDG_RUNTIME_DIR", run.path());
  // An empty out means the name is refused. The case with an embedded zero byte gives its length
  // as 9 (six for the prefix, then a, the zero byte and b), because a bare literal would be cut at
  // the zero and pass as a valid name.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Local\\KorvanelRx-DoreZO", run.path() + "/korvanel/objects/KorvanelRx-DoreZO"},
      {"Global\\KorvanelCamRing", "/dev/shm/korvanel.global.KorvanelCamRing"},
      {"Local\\KorvanelRx-J\xFCrgen", run.path() + "/korvanel/objects/KorvanelRx-J\xFCrgen"},  // 8-bit names pass
      {"Local\\a/b", ""},
      {"Local\\a\\b", ""},
      {"Local\\a\nb", ""},
      {"Local\\a\x7F", ""},
      {std::string("Local\\a\0b", 9), ""},
      {"Local\\", ""},
      {"KorvanelRx-DoreZO", ""},
      {"local\\X", ""},
      {"Local\\" + std::string(300, 'x'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(kvos::object_name(c.in), c.out) << c.in;
  // Without a runtime folder: a folder of this user's in the shared-memory folder.
  kvtest::ScopedEnv none("XDG_RUNTIME_DIR", "");
  // The user ID in the path keeps users apart in /dev/shm, which they all share.
  EXPECT_EQ(kvos::object_name("Local\\X"), "/dev/shm/korvanel." + uid + "/X");
}

TEST(ObjectName, SessionWordKeepsLocalObjectsApartAndOddValuesAreIgnored) {
  kvtest::TempDir run;
  kvtest::ScopedEnv runtime("XDG_RUNTIME_DIR", run.path());
  const std::string root = run.path() + "/korvanel/objects/";
  // A session word that is not accepted falls back to the folder without a session instead of
  // making the name invalid. Global names ignore the word, so different sessions meet in the same
  // global object.
  struct Case {
    std::string session, local, global;
  } cases[] = {
      {"t-42_a", root + "t-42_a/X", "/dev/shm/korvanel.global.X"},
      {"", root + "X", "/dev/shm/korvanel.global.X"},
      {"a/b", root + "X", "/dev/shm/korvanel.global.X"},
      {"a.b", root + "X", "/dev/shm/korvanel.global.X"},
      {std::string(33, 's'), root + "X", "/dev/shm/korvanel.global.X"},
  };
  for (const Case& c : cases) {
    // The guard lives for one pass of the loop, so each case starts from the restored environment.
    kvtest::ScopedEnv env("KORVANEL_SESSION", c.session);
    EXPECT_EQ(kvos::object_name("Local\\X"), c.local) << c.session;
    EXPECT_EQ(kvos::object_name("Global\\X"), c.global) << c.session;
  }
}

TEST(SharedMapping, CreatedOwnerOnlyExclusiveAndSharedWithReaders) {
  NameGuard g(test_name("basic"));
  kvos::ErrorCode e = 0;
  // The flag starts at the value opposite to the expected one, so the check below also proves that
  // create wrote it.
  bool existed = true;
  kvos::SharedMapping m = kvos::SharedMapping::create(g.name, 8192, kvos::SharedMapping::IfLive::refuse, &e, &existed);
  ASSERT_TRUE(m) << e;
  EXPECT_FALSE(existed);
  EXPECT_EQ(m.size(), 8192u);
  // Reading the last byte, at offset 8191, shows that the whole requested size is mapped as well
  // as zeroed.
  EXPECT_EQ(static_cast<unsigned char*>(m.data())[8191], 0);
  // This byte is the mark by which the later mappings are recognised as the same memory.
  static_cast<unsigned char*>(m.data())[100] = 0x42;

  kvos::FileInfo info;
  ASSERT_TRUE(kvos::path_info(shm_file(g.name), false, &info));
  EXPECT_EQ(info.mode & 0777, 0600u);
  EXPECT_EQ(info.owner, kvos::current_user_id());
  EXPECT_TRUE(kvos::shared_object_live(g.name));

  // A second creator while this one lives: refused, or handed the same bytes.
  EXPECT_FALSE(kvos::SharedMapping::create(g.name, 8192, kvos::SharedMapping::IfLive::refuse, &e));
  EXPECT_EQ(e, kvos::err::already_exists);
  // Asking for less than the live object holds is fine: 4096 fits in 8192, while the 16384 asked
  // for next does not, and taking over never enlarges the object.
  kvos::SharedMapping again = kvos::SharedMapping::create(g.name, 4096, kvos::SharedMapping::IfLive::take_over, &e, &existed);
  ASSERT_TRUE(again);
  EXPECT_TRUE(existed);
  EXPECT_EQ(static_cast<unsigned char*>(again.data())[100], 0x42);
  // Taken over it must be big enough for the caller.
  EXPECT_FALSE(kvos::SharedMapping::create(g.name, 16384, kvos::SharedMapping::IfLive::take_over, &e));
  EXPECT_EQ(e, kvos::err::invalid_parameter);

  kvos::SharedMapping reader = kvos::SharedMapping::open(g.name, false, true, &e);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader.writable());
  // A reader passes no size and gets the object's own 8192, not the 4096 of the latest take-over.
  EXPECT_EQ(reader.size(), 8192u);
  EXPECT_EQ(static_cast<const unsigned char*>(reader.data())[100], 0x42);

  EXPECT_FALSE(kvos::SharedMapping::open(test_name("missing"), false, false, &e));
  EXPECT_EQ(e, kvos::err::file_not_found);
  EXPECT_FALSE(kvos::SharedMapping::open("Local\\bad/name", false, false, &e));
  EXPECT_EQ(e, kvos::err::invalid_name);
}

TEST(SharedMapping, LiveCreatorInAnotherProcessIsToldFromADeadOne) {
  NameGuard g(test_name("crash"));
  kvtest::Child holder(tool({"hold-mapping", g.name, "4096", "90"}));
  // The helper's line shows that the object is in place; checking before it arrives would race
  // with the child's start.
  ASSERT_EQ(holder.read_line().value_or("(none)"), "created");
  kvos::ErrorCode e = 0;
  EXPECT_TRUE(kvos::shared_object_live(g.name));
  EXPECT_FALSE(kvos::SharedMapping::create(g.name, 4096, kvos::SharedMapping::IfLive::refuse, &e));
  EXPECT_EQ(e, kvos::err::already_exists);
  {
    // The block ends this process's own hold before the child is killed. A take-over counts as a
    // creator, so one kept open would leave the object live after the child's death.
    bool existed = false;
    kvos::SharedMapping taken = kvos::SharedMapping::create(g.name, 4096, kvos::SharedMapping::IfLive::take_over, &e, &existed);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(existed);
    EXPECT_EQ(static_cast<unsigned char*>(taken.data())[0], 90);
  }

  holder.kill_now();
  // A kill is only a request until the process is gone; waiting makes sure its hold on the object
  // has ended before liveness is tested.
  holder.wait();
  // Left behind by a crash: a reader that asks for a live creator sees nothing, a plain reader
  // still sees the old bytes, and a new creator starts from a fresh zeroed object.
  EXPECT_FALSE(kvos::shared_object_live(g.name));
  EXPECT_FALSE(kvos::SharedMapping::open(g.name, false, true, &e));
  EXPECT_EQ(e, kvos::err::file_not_found);
  kvos::SharedMapping old = kvos::SharedMapping::open(g.name, false, false, &e);
  ASSERT_TRUE(old);
  EXPECT_EQ(static_cast<const unsigned char*>(old.data())[0], 90);
  bool existed = true;
  // The mapping in old is still open here, yet refuse succeeds: readers do not count as live
  // creators.
  kvos::SharedMapping fresh = kvos::SharedMapping::create(g.name, 4096, kvos::SharedMapping::IfLive::refuse, &e, &existed);
  ASSERT_TRUE(fresh) << e;
  EXPECT_FALSE(existed);
  EXPECT_EQ(static_cast<unsigned char*>(fresh.data())[0], 0);
}

TEST(SharedMapping, TheNameGoesWithTheLastCreatorAndReadersKeepTheirMemory) {
  NameGuard g(test_name("last"));
  kvos::SharedMapping first = kvos::SharedMapping::create(g.name, 4096, kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(first);
  static_cast<char*>(first.data())[0] = 'k';
  bool existed = false;
  kvos::SharedMapping second =
      kvos::SharedMapping::create(g.name, 4096, kvos::SharedMapping::IfLive::take_over, nullptr, &existed);
  ASSERT_TRUE(second);
  EXPECT_TRUE(existed);
  kvos::SharedMapping reader = kvos::SharedMapping::open(g.name, false, false);
  ASSERT_TRUE(reader);

  first.reset();  // another creator still holds it
  EXPECT_TRUE(kvos::shared_object_live(g.name));
  EXPECT_TRUE(kvos::SharedMapping::open(g.name, false, false));
  // With the last creator gone the name disappears although a reader is still mapped; that reader
  // keeps its memory, as the check of 'k' shows.
  second.reset();
  EXPECT_FALSE(kvos::SharedMapping::open(g.name, false, false));
  EXPECT_EQ(static_cast<const char*>(reader.data())[0], 'k');

  // A fresh creator gets a fresh object, not the old bytes.
  kvos::SharedMapping again = kvos::SharedMapping::create(g.name, 4096, kvos::SharedMapping::IfLive::refuse,
                                                          nullptr, &existed);
  ASSERT_TRUE(again);
  EXPECT_FALSE(existed);
  EXPECT_EQ(static_cast<const char*>(again.data())[0], 0);
}

TEST(NamedEvent, ClosingTheCreatorRemovesItsName) {
  NameGuard g(test_name("ev-gone"));
  kvos::NamedEvent e = kvos::NamedEvent::create(g.name, true);
  ASSERT_TRUE(e);
  EXPECT_TRUE(kvos::NamedEvent::open(g.name).valid());
  e.close();
  EXPECT_FALSE(kvos::NamedEvent::open(g.name).valid());
}

TEST(SharedMapping, ObjectOfAnotherUserIsRefused) {
  // Giving a file away to another user takes root, so the test cannot be set up without it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make an object owned by another user";
  NameGuard g(test_name("foreign"));
  {
    kvos::SharedMapping m = kvos::SharedMapping::create(g.name, 4096, kvos::SharedMapping::IfLive::refuse);
    ASSERT_TRUE(m);
    // The mapping m stays open across the change of owner, so the refusals in this block happen
    // while the creator is alive. The error is access_denied because ownership decides before
    // liveness does.
    ASSERT_EQ(chown(shm_file(g.name).c_str(), 65534, 65534), 0);
    kvos::ErrorCode e = 0;
    // Refused whether its creator lives...
    EXPECT_FALSE(kvos::SharedMapping::create(g.name, 4096, kvos::SharedMapping::IfLive::take_over, &e));
    EXPECT_EQ(e, kvos::err::access_denied);
    EXPECT_FALSE(kvos::SharedMapping::open(g.name, false, false, &e));
    EXPECT_EQ(e, kvos::err::access_denied);
    // A foreign object is reported as not live even though m still holds it, so false here does
    // not mean that the name is free.
    EXPECT_FALSE(kvos::shared_object_live(g.name));
  }
  // ...or not: a foreign object is never removed or reused.
  kvos::ErrorCode e = 0;
  // By now m is closed, and closing it left the file in place, since create still meets a foreign
  // object instead of making a new one.
  EXPECT_FALSE(kvos::SharedMapping::create(g.name, 4096, kvos::SharedMapping::IfLive::refuse, &e));
  EXPECT_EQ(e, kvos::err::access_denied);
  kvos::FileInfo info;
  EXPECT_TRUE(kvos::path_info(shm_file(g.name), false, &info));
}

TEST(SharedMapping, LooseObjectOfOursIsMadeOwnerOnlyBeforeUse) {
  NameGuard g(test_name("loose"));
  kvos::SharedMapping m = kvos::SharedMapping::create(g.name, 4096, kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(m);
  ASSERT_TRUE(kvos::set_mode(shm_file(g.name), 0666));
  // Even a read-only open tightens the mode, so the file is examined only after this call.
  EXPECT_TRUE(kvos::SharedMapping::open(g.name, false, false));
  kvos::FileInfo info;
  ASSERT_TRUE(kvos::path_info(shm_file(g.name), false, &info));
  EXPECT_EQ(info.mode & 0777, 0600u);
}

TEST(SharedMapping, LocalObjectsLiveInPrivateFoldersOfTheRuntimeFolder) {
  kvtest::TempDir runtime;
  kvtest::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
  kvtest::ScopedEnv session("KORVANEL_SESSION", "objfolders");
  const std::string name = test_name("folders");
  std::filesystem::create_directories(runtime.file("korvanel/objects"));
  // The folder exists beforehand with mode 0777, so create has to tighten a folder it finds, not
  // just make new ones private.
  ASSERT_TRUE(kvos::set_mode(runtime.file("korvanel/objects"), 0777));
  {
    kvos::SharedMapping m = kvos::SharedMapping::create(name, 4096, kvos::SharedMapping::IfLive::refuse);
    ASSERT_TRUE(m);
    EXPECT_EQ(kvos::object_name(name), runtime.file("korvanel/objects/objfolders/") + name.substr(6));
    for (const char* folder : {"korvanel", "korvanel/objects", "korvanel/objects/objfolders"}) {
      kvos::FileInfo info;
      ASSERT_TRUE(kvos::path_info(runtime.file(folder), false, &info)) << folder;
      EXPECT_EQ(info.mode & 0777, 0700u) << folder;
    }
  }
  // A link in place of a folder is never followed.
  std::filesystem::remove_all(runtime.file("korvanel/objects"));
  std::filesystem::create_directories(runtime.file("elsewhere"));
  kvtest::make_symlink(runtime.file("elsewhere"), runtime.file("korvanel/objects"));
  kvos::ErrorCode e = 0;
  EXPECT_FALSE(kvos::SharedMapping::create(name, 4096, kvos::SharedMapping::IfLive::refuse, &e));
  EXPECT_EQ(e, kvos::err::access_denied);
  // Nothing may appear behind the link, not even the session folder that create would otherwise
  // make there.
  EXPECT_TRUE(std::filesystem::is_empty(runtime.file("elsewhere")));
}

TEST(NamedEvent, AutoResetCoalescesAndManualResetStays) {
  NameGuard ga(test_name("ev-auto")), gm(test_name("ev-manual"));
  kvos::NamedEvent a = kvos::NamedEvent::create(ga.name, false);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a.wait(0));
  a.set();
  a.set();
  a.set();
  EXPECT_TRUE(a.wait(0));
  // The 20 ms leave time for a wrongly queued second wake to show up.
  EXPECT_FALSE(a.wait(20));

  kvos::NamedEvent m = kvos::NamedEvent::create(gm.name, true);
  ASSERT_TRUE(m);
  m.set();
  EXPECT_TRUE(m.wait(0));
  EXPECT_TRUE(m.wait(0));
  m.reset();
  EXPECT_FALSE(m.wait(0));

  // A second "create" of a live event opens it, keeping its own kind.
  bool existed = false;
  // Auto-reset is asked for, but the live event is manual-reset and stays so: after one set, both
  // waits below succeed, where an auto-reset event would satisfy only the first.
  kvos::NamedEvent m2 = kvos::NamedEvent::create(gm.name, false, nullptr, &existed);
  ASSERT_TRUE(m2);
  EXPECT_TRUE(existed);
  m2.set();
  EXPECT_TRUE(m.wait(0));
  EXPECT_TRUE(m.wait(0));
}

TEST(NamedEvent, WakesAWaiterAndIsSetFromAnotherProcess) {
  NameGuard g(test_name("ev-cross"));
  kvos::NamedEvent ev = kvos::NamedEvent::create(g.name, false);
  ASSERT_TRUE(ev);
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = ev.wait(5000); });
  // The pause lets the waiter block first, so the set has to wake it. If the thread is slower, the
  // event stays set and the wait still succeeds.
  kvos::sleep_ms(30);
  kvos::NamedEvent other = kvos::NamedEvent::open(g.name);
  ASSERT_TRUE(other);
  other.set();
  waiter.join();
  EXPECT_TRUE(woke);

  kvtest::Child setter({kvtest::helper_program("kv_named_tool"), "set-event", g.name, "5"});
  EXPECT_EQ(setter.read_line().value_or(""), "set");
  // The child must have exited before the wait below. A set arriving after that wait would count
  // as a second wake and break the final check.
  EXPECT_EQ(setter.wait(), 0);
  EXPECT_TRUE(ev.wait(5000));
  EXPECT_FALSE(ev.wait(0));  // five sets, one wake
}

TEST(NamedEvent, EventOfACrashedCreatorCountsAsMissing) {
  NameGuard g(test_name("ev-crash"));
  kvtest::Child holder(tool({"hold-event", g.name, "manual"}));
  ASSERT_EQ(holder.read_line().value_or("(none)"), "created");
  EXPECT_TRUE(kvos::NamedEvent::open(g.name));
  holder.kill_now();
  holder.wait();
  kvos::ErrorCode e = 0;
  // The dead creator's event is treated as absent, so a caller cannot end up waiting on an event
  // nobody maintains.
  EXPECT_FALSE(kvos::NamedEvent::open(g.name, &e));
  EXPECT_EQ(e, kvos::err::file_not_found);
  bool existed = true;
  EXPECT_TRUE(kvos::NamedEvent::create(g.name, false, nullptr, &existed));
  EXPECT_FALSE(existed);
}

// Gives each lock test an empty runtime folder of its own. The order of the members matters: env
// reads runtime.path() while being built, and on destruction the variable is restored before the
// folder goes.
class NamedLockTest : public ::testing::Test {
 protected:
  kvtest::TempDir runtime;
  kvtest::ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path()};
};

TEST_F(NamedLockTest, OneHolderAtATimeAndReleasedWhenTheHolderDies) {
  const std::string name = test_name("lock");
  kvos::ErrorCode e = 0;
  EXPECT_FALSE(kvos::NamedLock::held_elsewhere(name));
  {
    kvos::NamedLock a = kvos::NamedLock::acquire(name, 0, &e);
    ASSERT_TRUE(a) << e;
    // Despite its name, held_elsewhere also answers true when the holder is this very process.
    EXPECT_TRUE(kvos::NamedLock::held_elsewhere(name));
    EXPECT_FALSE(kvos::NamedLock::acquire(name, 20, &e));
    EXPECT_EQ(e, kvos::err::lock_violation);
  }
  EXPECT_FALSE(kvos::NamedLock::held_elsewhere(name));

  kvtest::Child holder(tool({"hold-lock", name}));
  ASSERT_EQ(holder.read_line().value_or("(none)"), "held");
  EXPECT_TRUE(kvos::NamedLock::held_elsewhere(name));
  EXPECT_FALSE(kvos::NamedLock::acquire(name, 0));
  holder.kill_now();
  holder.wait();
  // The lock is a temporary, released again at the end of this statement.
  EXPECT_TRUE(kvos::NamedLock::acquire(name, 1000));

  kvos::FileInfo info;
  // Taking the lock created this folder in the empty runtime folder, and it must be private to the
  // user.
  ASSERT_TRUE(kvos::path_info(runtime.path() + "/korvanel", false, &info));
  EXPECT_EQ(info.mode & 0777, 0700u);
  EXPECT_FALSE(kvos::NamedLock::acquire("Local\\a/b", 0, &e));
  EXPECT_EQ(e, kvos::err::invalid_name);
}

TEST_F(NamedLockTest, LockFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file owned by another user";
  const std::string name = test_name("lock-foreign");
  { ASSERT_TRUE(kvos::NamedLock::acquire(name, 0)); }
  const std::string session = std::getenv("KORVANEL_SESSION") ? std::getenv("KORVANEL_SESSION") : "";
  // Rebuilds the lock file's path by the naming rule the locks use. As root with session s1 the
  // parts after the fixed prefix are "0.", "s1.", the name without "Local\" and ".lock"; without a
  // session its part and dot drop out.
  const std::string file = kvos::lock_folder() + "/korvanel." + std::to_string(geteuid()) + "." +
                           (session.empty() ? "" : session + ".") + name.substr(6) + ".lock";
  // This also checks the path: chown fails if no file has that name. It relies on the lock file
  // staying on disk after the release above.
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  kvos::ErrorCode e = 0;
  EXPECT_FALSE(kvos::NamedLock::acquire(name, 0, &e));
  EXPECT_EQ(e, kvos::err::access_denied);
}

}  // namespace
