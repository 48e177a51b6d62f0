/*
 * Tests the grant store through real files in temporary folders, and the revocation through an
 * edit block faked in memory. The store is one object for the whole process, so the fixtures point
 * it at a fresh path and reset its fields before a test and detach it from the folder afterwards.
 * Most checks write a file, let the first store call load it, then compare the answer with what is
 * on disk. The failed-save tests withdraw write permission by platform means, with a child process
 * on POSIX and access lists on Windows. The revocation fixture also waits for detached stop
 * threads, because their callback uses its members.
 */
#include "receiver/link/edit_grants.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace {

// Valid key ids: sixteen characters, each a lower-case hex digit.
const std::string kA = "aaaaaaaaaaaaaaaa", kB = "bbbbbbbbbbbbbbbb", kC = "cccccccccccccccc";

kvlink::EditGrants& store() { return kvlink::edit_grants_store(); }

// Clearing loaded makes the next operation read the file at the new path. It takes the mutex, so a
// caller must not hold it.
void reset_store(const std::string& path) {
  auto& s = store();
  std::lock_guard<std::mutex> l(s.mutex);
  s.path = path;
  s.next = 0;
  s.entries.clear();
  s.loaded = false;
  s.revoked = false;
}

// The scope is a raw piece of JSON, so a case can leave it out, give it the wrong type or append a
// further member.
std::string entry(const std::string& kid, int gen, bool on, long long since = 5, const char* scope = ",\"scope\":3") {
  return "{\"kid\":\"" + kid + "\",\"generation\":" + std::to_string(gen) + ",\"on\":" + (on ? "true" : "false") +
         ",\"since\":" + std::to_string(since) + scope + "}";
}
// Spells the file exactly as to_json does, newline included, so tests can compare whole texts.
std::string file(int next, const std::string& entries) {
  return "{\"v\":1,\"next\":" + std::to_string(next) + ",\"grants\":[" + entries + "]}\n";
}

class EditGrantsStore : public ::testing::Test {
 protected:
  EditGrantsStore() { reset_store(path()); }
  // The store outlives the fixture; the empty path keeps later calls away from a folder that is
  // about to go.
  ~EditGrantsStore() override { reset_store(""); }
  std::string path() const { return dir.file("edit-grants.json"); }
  kvtest::TempDir dir;
};

TEST_F(EditGrantsStore, FileFormsThatLoadAndThatRevoke) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
    bool a_on;
  };
  const std::string two = entry(kA, 1, true) + "," + entry(kB, 2, false);
  std::string big = file(3, two);
  // The blanks go between the closing bracket and the closing brace, where JSON allows them, and
  // bring the text to exactly 65,536 bytes.
  big.insert(big.size() - 2, std::string(65536 - big.size(), ' '));
  // The flag valid says whether the file is accepted, a_on whether kA ends up with a grant. They
  // differ for older scopes, which load without revoking anything but come out off.
  const std::vector<Case> cases = {
      {"two entries", file(3, two), true, true},
      {"exactly 65,536 bytes", big, true, true},
      {"65,537 bytes", big + " ", false, false},
      {"scope 2 loads as off", file(3, entry(kA, 1, true, 5, ",\"scope\":2")), true, false},
      {"no scope loads as off", file(3, entry(kA, 1, true, 5, "")), true, false},
      {"scope 4", file(3, entry(kA, 1, true, 5, ",\"scope\":4")), false, false},
      {"scope as text", file(3, entry(kA, 1, true, 5, ",\"scope\":\"3\"")), false, false},
      {"a sixth member", file(3, entry(kA, 1, true, 5, ",\"scope\":3,\"x\":1")), false, false},
      {"upper-case kid", file(3, entry("AAAAAAAAAAAAAAAA", 1, true)), false, false},
      {"short kid", file(3, entry("aaaa", 1, true)), false, false},
      {"generation 0", file(3, entry(kA, 0, true)), false, false},
      {"generation above next", file(3, entry(kA, 4, true)), false, false},
      {"duplicate kid", file(3, entry(kA, 1, true) + "," + entry(kA, 2, false)), false, false},
      {"on as 1", "{\"v\":1,\"next\":3,\"grants\":[{\"kid\":\"" + kA +
                      "\",\"generation\":1,\"on\":1,\"since\":5,\"scope\":3}]}", false, false},
      {"v 1.0", "{\"v\":1.0,\"next\":0,\"grants\":[]}", false, false},
      {"v 2", "{\"v\":2,\"next\":0,\"grants\":[]}", false, false},
      {"next 1e3", "{\"v\":1,\"next\":1e3,\"grants\":[]}", false, false},
      {"next too big", "{\"v\":1,\"next\":4294967296,\"grants\":[]}", false, false},
      {"negative since", file(3, entry(kA, 1, true, -1)), false, false},
      {"an extra top member", "{\"v\":1,\"next\":0,\"grants\":[],\"more\":1}", false, false},
      {"not JSON", "{broken", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_store(path());
    // A ".bad" left by the previous case would otherwise satisfy or break the check at the end of
    // this one.
    kvos::remove_file(path() + ".bad");
    kvtest::write_file(path(), c.text);
    // This call triggers the load and takes the mutex itself, so it has to come before the lock
    // below.
    EXPECT_EQ(store().get(kA).on, c.a_on);
    std::lock_guard<std::mutex> l(store().mutex);
    EXPECT_EQ(store().revoked, !c.valid);
    // An accepted file stays in place; a refused one is moved, so exactly one of the two names
    // exists.
    EXPECT_EQ(kvtest::exists(path()), c.valid);
    EXPECT_EQ(kvtest::exists(path() + ".bad"), !c.valid);
  }
  // 65 entries are too many.
  std::string many;
  // The ids are distinct and the generations run from 1 to 65 with next at 65, so the number of
  // entries is the one rule broken.
  for (int i = 0; i < 65; ++i) {
    char kid[17];
    std::snprintf(kid, sizeof kid, "%016x", i);
    many += (i ? "," : "") + entry(kid, i + 1, true);
  }
  reset_store(path());
  kvtest::write_file(path(), file(65, many));
  EXPECT_FALSE(store().get("0000000000000000").on);
}

TEST_F(EditGrantsStore, MissingFileThenUpdatesGiveConsecutiveGenerations) {
  EXPECT_FALSE(store().get(kA).on);
  // Loading does not create the file; that is left to the first save.
  EXPECT_FALSE(kvtest::exists(path()));
  EXPECT_TRUE(store().update(kA, true, 100));
  EXPECT_EQ(kvtest::read_file(path()),
            "{\"v\":1,\"next\":1,\"grants\":[{\"kid\":\"" + kA + "\",\"generation\":1,\"on\":true,\"since\":100,"
            "\"scope\":3}]}\n");
  // Already on: the same generation and since, the file rewritten all the same.
  kvos::remove_file(path());
  EXPECT_TRUE(store().update(kA, true, 200));
  EXPECT_EQ(store().get(kA).generation, 1u);
  EXPECT_EQ(store().get(kA).since, 100);
  EXPECT_TRUE(kvtest::exists(path()));
  EXPECT_TRUE(store().update(kA, false, 300));
  EXPECT_TRUE(store().update(kA, true, 400));
  // Off took generation 2 and on again took 3, so a request made under generation 1 no longer
  // matches.
  EXPECT_EQ(store().get(kA).generation, 3u);
  EXPECT_NE(kvtest::read_file(path()).find("\"next\":3,"), std::string::npos);
  // A grant never given can be stored as off; a malformed key id is refused.
  EXPECT_TRUE(store().update(kB, false, 500));
  // Storing "off" for a new key id uses up a generation as well.
  EXPECT_EQ(store().get(kB).generation, 4u);
  EXPECT_FALSE(store().update("BBBBBBBBBBBBBBBB", true, 500));
  // The empty store's text.
  EXPECT_EQ(kvlink::EditGrants::to_json(0, {}), "{\"v\":1,\"next\":0,\"grants\":[]}\n");
}

TEST_F(EditGrantsStore, TheRevokedMarkerTurnsAllOffAndTheNextUpdateRestartsFromTheClock) {
  // The file itself is valid and has both grants on, so the result below comes from the marker
  // alone.
  kvtest::write_file(path(), file(3, entry(kA, 1, true) + "," + entry(kB, 2, true)));
  kvtest::write_file(path() + ".revoked", "anything");
  EXPECT_FALSE(store().get(kA).on);
  EXPECT_FALSE(store().get(kB).on);
  EXPECT_TRUE(store().update(kA, true, 1'700'000'000));
  EXPECT_FALSE(kvtest::exists(path() + ".revoked"));
  // The counter starts at the time passed in and set raises it by one: 1,700,000,000 becomes
  // 1,700,000,001.
  EXPECT_EQ(store().get(kA).generation, 1'700'000'001u);
  // An update after a revocation starts from an empty list, so turning kA on does not bring kB
  // back.
  EXPECT_FALSE(store().get(kB).on);
  EXPECT_EQ(kvtest::read_file(path()).find(kB), std::string::npos);
  // Past the cap the counter starts at the cap.
  reset_store(path());
  kvtest::write_file(path() + ".revoked", "");
  EXPECT_TRUE(store().update(kA, true, 5'000'000'000));
  // 5,000,000,000 does not fit 32 bits. It is lowered to the cap, 4,293,967,295, and the first
  // generation is one above that.
  EXPECT_EQ(store().get(kA).generation, kvlink::k_grants_clock_cap + 1u);
  // A marker that cannot be deleted (here a folder with a file in it): the update fails and every
  // grant stays off, though the file was written.
  reset_store(path());
  ASSERT_TRUE(kvos::make_dir(path() + ".revoked"));
  kvtest::write_file(path() + ".revoked/keep", "x");
  EXPECT_FALSE(store().update(kA, true, 50));
  EXPECT_FALSE(store().get(kA).on);
  // Cleared away by hand, since the marker would also decide the next load at this path.
  kvos::remove_file(path() + ".revoked/keep");
  kvos::remove_dir(path() + ".revoked");
  // An exhausted counter refuses every change.
  reset_store(path());
  // The parser accepts this counter as the largest allowed; the refusal comes from set, which
  // would wrap it to 0.
  kvtest::write_file(path(), "{\"v\":1,\"next\":4294967295,\"grants\":[]}");
  EXPECT_FALSE(store().update(kC, true, 1));
}

TEST_F(EditGrantsStore, The65thGamingPcGetsNoGrantButExistingOnesStillChange) {
  for (int i = 0; i < 64; ++i) {
    char kid[17];
    std::snprintf(kid, sizeof kid, "%016x", i);
    ASSERT_TRUE(store().update(kid, true, 10));
  }
  // The stored ids run from 0 to 3f in hex, so kA is new and needs a 65th slot.
  EXPECT_FALSE(store().update(kA, true, 10));
  // Changing an entry takes no slot, so the limit does not stand in the way of turning a grant
  // off.
  EXPECT_TRUE(store().update("0000000000000003", false, 11));
  EXPECT_FALSE(store().get("0000000000000003").on);
}

TEST_F(EditGrantsStore, StartUpPruningRewritesOnlyWhenSomethingWent) {
  const std::string text = file(3, entry(kA, 1, true) + "," + entry(kB, 2, true) + "," + entry(kC, 3, false));
  kvtest::write_file(path(), text);
  kvlink::load_edit_grants({kA, kB, kC});
  EXPECT_EQ(kvtest::read_file(path()), text);
  kvlink::load_edit_grants({kC, kA});
  // The kept entries stay in the order of the file, not of the argument, and next remains 3 though
  // an entry went.
  EXPECT_EQ(kvtest::read_file(path()), file(3, entry(kA, 1, true) + "," + entry(kC, 3, false)));
  EXPECT_FALSE(store().get(kB).on);
  EXPECT_TRUE(store().get(kA).on);
}

TEST_F(EditGrantsStore, ASymbolicLinkIsNotFollowedAndRevokes) {
  KV_NEED_SYMLINKS();
  const std::string real = dir.file("elsewhere.json");
  kvtest::write_file(real, file(1, entry(kA, 1, true)));
  kvtest::make_symlink(real, path());
  EXPECT_FALSE(store().get(kA).on);
  std::lock_guard<std::mutex> l(store().mutex);
  EXPECT_TRUE(store().revoked);
  // The target keeps its text: it is neither taken as the grants file nor written through the
  // link.
  EXPECT_EQ(kvtest::read_file(real), file(1, entry(kA, 1, true)));
}

TEST_F(EditGrantsStore, NoSaveKeepsGrantsInMemoryOnly) {
  // With an empty path load returns before it touches the disk and save reports success, so the
  // same calls work on memory alone.
  reset_store("");
  EXPECT_TRUE(store().update(kA, true, 7));
  EXPECT_TRUE(store().get(kA).on);
  EXPECT_TRUE(store().remove(kA));
  EXPECT_FALSE(store().get(kA).on);
}

// One rung of the quarantine ladder: which writes remain possible, and the text expected
// afterwards. A null left means the original text is still there.
struct NoWriteStep {
  const char* what;
  bool file_writable;
  const char* left;  // what the file holds afterwards
};
const NoWriteStep k_no_write_steps[] = {{"emptied in place", true, "{\"v\":1,\"next\":0,\"grants\":[]}\n"},
                                        {"nothing writable", false, nullptr}};

// Folders without write permission: POSIX modes on Linux, made by a child that gives up root;
// access lists on Windows, an entry that denies this user writing.
#ifndef _WIN32
// Root ignores folder permissions, so the ladder runs in a child that gave them up.
int in_child_without_root(const std::string& folder, const std::function<int()>& body) {
  // The child has its own copy of the store, so what it does to the store's memory does not reach
  // the parent; the files are shared.
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0) {
      // The folder and the file change owner first, because the body calls chmod on both and an
      // unprivileged user may do that just for what it owns.
      if (chown(folder.c_str(), 65534, 65534) != 0) _exit(90);
      for (const char* f : {"/edit-grants.json"}) chown((folder + f).c_str(), 65534, 65534);
      // The group goes before the user: once the user id is given up, the process may no longer
      // change its group.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(91);
    }
    // _exit skips destructors and exit handlers, so the child does not delete the temporary folder
    // the parent still examines.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The body's number becomes the exit code and names the step that failed; 99 stands for a child
  // that did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(EditGrantsStore, AFailedOffSaveQuarantinesDownTheLadder) {
  for (const NoWriteStep& step : k_no_write_steps) {
    SCOPED_TRACE(step.what);
    kvtest::TempDir own;
    const std::string p = own.file("edit-grants.json");
    const std::string text = file(1, entry(kA, 1, true));
    kvtest::write_file(p, text);
    const int rc = in_child_without_root(own.path(), [&] {
      reset_store(p);
      // Loads the grant while the file can still be opened for writing, which load asks for.
      if (!store().get(kA).on) return 1;
      if (!step.file_writable) chmod(p.c_str(), 0444);
      // Without write permission on the folder no name can be added, renamed or removed, which
      // rules out the temp file, the ".bad" move and the marker.
      chmod(own.path().c_str(), 0555);
      if (store().update(kA, false, 9)) return 2;       // the save fails
      // Even when nothing on disk can change, the grant must be off in memory.
      if (store().get(kA).on || !store().revoked) return 3;
      if (store().update(kA, true, 10)) return 4;       // still no way to save
      return 0;
    });
    EXPECT_EQ(rc, 0);
    // The mode is restored so that the temporary folder can be emptied when it goes.
    chmod(own.path().c_str(), 0755);
    EXPECT_FALSE(kvtest::exists(p + ".bad"));
    EXPECT_FALSE(kvtest::exists(p + ".tmp"));
    EXPECT_FALSE(kvtest::exists(p + ".revoked"));
    // In the first step the file could be overwritten in place and holds the empty store; in the
    // second it keeps the original text.
    EXPECT_EQ(kvtest::read_file(p), step.left ? step.left : text);
  }
}
#else
// The user this test runs as, denied `rights` on `path` by an entry ahead of every grant; the
// earlier list is put back when the holder goes.
class DeniedRights {
 public:
  // The test's temporary paths are ASCII.
  DeniedRights(const std::string& path, DWORD rights) : path_(path.begin(), path.end()) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    // The first call has no buffer and just reports the size needed; the second fills user_.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool have = GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!have) return;
    PACL old = nullptr;
    // The old list points into the security descriptor returned with it, so old_sd_ must be kept
    // until the list has been put back.
    if (GetNamedSecurityInfoW(path_.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old,
                              nullptr, &old_sd_) != ERROR_SUCCESS)
      return;
    old_ = old;
    EXPLICIT_ACCESSW deny{};
    deny.grfAccessPermissions = rights;
    deny.grfAccessMode = DENY_ACCESS;
    deny.grfInheritance = NO_INHERITANCE;
    deny.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    deny.Trustee.TrusteeType = TRUSTEE_IS_USER;
    // The SID points into user_ and is not copied here, so that buffer must stay alive until the
    // new list is built.
    deny.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid);
    PACL denied = nullptr;
    if (SetEntriesInAclW(1, &deny, old, &denied) != ERROR_SUCCESS) return;
    set_ = SetNamedSecurityInfoW(path_.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, denied,
                                 nullptr) == ERROR_SUCCESS;
    LocalFree(denied);
  }
  ~DeniedRights() {
    // Restored before the descriptor is freed, as old_ lies inside it.
    if (set_)
      SetNamedSecurityInfoW(path_.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, old_, nullptr);
    if (old_sd_) LocalFree(old_sd_);
  }
  bool set() const { return set_; }

 private:
  std::wstring path_;
  std::vector<unsigned char> user_;
  PACL old_ = nullptr;
  PSECURITY_DESCRIPTOR old_sd_ = nullptr;
  bool set_ = false;
};

TEST_F(EditGrantsStore, AFailedOffSaveQuarantinesDownTheLadder) {
  for (const NoWriteStep& step : k_no_write_steps) {
    SCOPED_TRACE(step.what);
    kvtest::TempDir own;
    const std::string p = own.file("edit-grants.json");
    const std::string text = file(1, entry(kA, 1, true));
    kvtest::write_file(p, text);
    reset_store(p);
    ASSERT_TRUE(store().get(kA).on);
    {
      // The folder takes no new file and lets none go; the file stays where it is, and in the last
      // step takes no bytes either.
      DeniedRights folder(own.path(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD);
      // Windows lets a file be deleted or renamed with DELETE on the file or FILE_DELETE_CHILD on
      // its folder, so both are denied. Writing its data is denied just in the last step.
      DeniedRights in_place(p, DELETE | (step.file_writable ? 0 : FILE_WRITE_DATA | FILE_APPEND_DATA));
      ASSERT_TRUE(folder.set() && in_place.set()) << "the access lists could not be changed";
      // Wine keeps the list but checks no file access against it.
      const std::string probe = own.file("probe");
      // Tries what the folder's list forbids. If the file can be made, the denial has no effect
      // here and the checks below would prove nothing; the flag removes the probe when it is
      // closed.
      const HANDLE made = CreateFileW(std::wstring(probe.begin(), probe.end()).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (made != INVALID_HANDLE_VALUE) {
        CloseHandle(made);
        GTEST_SKIP() << "this host checks no file access against access lists (Wine 8 keeps them but grants every "
                        "access its Unix rights allow, and the run is root)";
      }
      EXPECT_FALSE(store().update(kA, false, 9));  // the save fails
      EXPECT_FALSE(store().get(kA).on);
      EXPECT_TRUE(store().revoked);
      EXPECT_FALSE(store().update(kA, true, 10));  // still no way to save
    }
    // The block has ended and both access lists are back, so these checks see the files without
    // the denial.
    EXPECT_FALSE(kvtest::exists(p + ".bad"));
    EXPECT_FALSE(kvtest::exists(p + ".tmp"));
    EXPECT_FALSE(kvtest::exists(p + ".revoked"));
    EXPECT_EQ(kvtest::read_file(p), step.left ? step.left : text);
  }
}
#endif

TEST_F(EditGrantsStore, AFailedSaveInAWritableFolderSetsTheFileAside) {
  // With the folder writable the file is set aside; a failed "on" save keeps the earlier state.
  kvtest::write_file(path(), file(1, entry(kA, 1, true)));
  // A folder under the temp file's name makes save fail while moves within the parent folder still
  // work.
  ASSERT_TRUE(kvos::make_dir(path() + ".tmp"));  // the temp file cannot be made
  EXPECT_FALSE(store().update(kB, true, 3));
  // The failed update worked on a copy, so kA keeps its grant and the store is not revoked.
  EXPECT_TRUE(store().get(kA).on);
  EXPECT_FALSE(store().update(kA, false, 3));
  EXPECT_FALSE(store().get(kA).on);
  // The failed "off" moved the file away at the first rung, so emptying it in place was not
  // needed.
  EXPECT_TRUE(kvtest::exists(path() + ".bad"));
  EXPECT_FALSE(kvtest::exists(path()));
}

TEST(EditGrantLine, NamesAreCleanedAndCut) {
  struct Case {
    const char* what;
    std::string name, want;
  };
  const std::string two = "\xc3\xa9";
  // Some literals are split, as in "\x7f" "c", because a hex escape would otherwise take the
  // following c as a further digit. The last case shows the order: controls go first, then the cut
  // counts what is left. Cutting first would keep 64 controls and end with an empty name.
  const std::vector<Case> cases = {
      {"70 ASCII characters", std::string(70, 'x'), std::string(64, 'x')},
      {"a two-byte character over the cut", std::string(63, 'x') + two + "yy", std::string(63, 'x')},
      {"a tab and DEL", "a\tb\x7f" "c", "abc"},
      {"invalid UTF-8", "a\xff\xc3z", "az"},
      {"C1 control", "a\xc2\x85" "b", "ab"},
      {"U+2028 and U+2029", "a\xe2\x80\xa8\xe2\x80\xa9" "b", "ab"},
      {"quote kept for quoting", "P\"C", "P\"C"},
      {"200 bytes with controls", std::string(100, '\x01') + std::string(100, 'n'), std::string(64, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kvlink::edit_clean_name(c.name), c.want);
  }
  // A sound connection of 0 leaves its member out; the second line, with 4, shows it.
  EXPECT_EQ(kvlink::edit_grant_state_json(kA, 7, true, 3, "P\"C", false, 0),
            "{\"kid\":\"" + kA + "\",\"gen\":7,\"grant\":1,\"ggen\":3,\"name\":\"P\\\"C\",\"local\":0}");
  EXPECT_EQ(kvlink::edit_grant_state_json("", 0, false, 0, "", true, 4),
            "{\"kid\":\"\",\"gen\":0,\"grant\":0,\"ggen\":0,\"name\":\"\",\"local\":1,\"sound_conn\":4}");
}

class EditGrantRevocation : public ::testing::Test {
 protected:
  // The block is a vector of 64-bit words, which gives the atomic access in the revocation the
  // alignment it needs.
  EditGrantRevocation() : block(k_words, 0) {
    reset_store(dir.file("edit-grants.json"));
    auto& r = kvlink::edit_relay_services();
    r = {};
    r.open_edit_block = [this](kvlink::EditBlockView& v) {
      v.base = reinterpret_cast<std::uint8_t*>(block.data());
      v.size = block.size() * 8;
      v.close = [this] { ++closes; };
      return true;
    };
    r.wake_edit_host = [this] { ++wakes; };
    r.session_busy = [this] { return busy.load(); };
    r.stop_session = [this] { ++stops; };
    // Byte offsets become word indexes: 16 / 8 is 2 and 84,096 / 8 is 10,512. The non-zero values
    // make the clearing visible.
    block[kvlink::k_edit_block_word_a / 8] = 11;
    block[kvlink::k_edit_block_word_b / 8] = 22;
  }
  ~EditGrantRevocation() override {
    // The stop callback captures this fixture, so the threads must be done before its members are
    // destroyed.
    wait_stops();
    kvlink::edit_relay_services() = {};
    reset_store("");
  }
  void wait_stops() {
    while (kvlink::edit_stop_threads_running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Rounded up to whole words: 124,384 bytes make 15,548 words, just enough to pass the size
  // check.
  static constexpr std::size_t k_words = (kvlink::k_edit_block_min_size + 7) / 8;
  kvtest::TempDir dir;
  std::vector<std::uint64_t> block;
  // Atomic because stops is raised on a detached thread while the test thread reads it.
  std::atomic<int> closes{0}, wakes{0}, stops{0};
  std::atomic<bool> busy{false};
};

TEST_F(EditGrantRevocation, AGrantThatWasOnIsRemovedAndItsSessionStopped) {
  kvtest::write_file(dir.file("edit-grants.json"), file(3, entry(kA, 1, true) + "," + entry(kB, 2, false)));
  kvlink::revoke_edit_grant(kA);
  wait_stops();
  const std::string text = kvtest::read_file(dir.file("edit-grants.json"));
  EXPECT_EQ(text.find(kA), std::string::npos);
  EXPECT_NE(text.find(kB), std::string::npos);
  EXPECT_EQ(block[kvlink::k_edit_block_word_a / 8], 0u);
  EXPECT_EQ(block[kvlink::k_edit_block_word_b / 8], 0u);
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(stops.load(), 1);  // the grant was on, though no session ran
}

TEST_F(EditGrantRevocation, WithoutAGrantTheBlockIsStillClearedAndNoFileChanges) {
  const std::string text = file(3, entry(kA, 1, true) + "," + entry(kB, 2, false));
  kvtest::write_file(dir.file("edit-grants.json"), text);
  // kC has no entry, so remove succeeds without a save, yet the block is zeroed all the same.
  kvlink::revoke_edit_grant(kC);
  wait_stops();
  EXPECT_EQ(kvtest::read_file(dir.file("edit-grants.json")), text);
  EXPECT_EQ(block[kvlink::k_edit_block_word_a / 8], 0u);
  // Neither condition for a stop holds: kC had no grant that was on, and no session is busy.
  EXPECT_EQ(stops.load(), 0);
  // A running session is stopped even for a PC without a grant that is on.
  busy = true;
  kvlink::revoke_edit_grant(kB);
  wait_stops();
  EXPECT_EQ(stops.load(), 1);
}

TEST_F(EditGrantRevocation, MarkerAndInPlaceHelpers) {
  auto& s = store();
  // The helpers take no lock, so the test holds the mutex for them. Calling get or update here
  // would lock it twice.
  std::lock_guard<std::mutex> l(s.mutex);
  EXPECT_TRUE(kvlink::clear_revoked_marker(s));
  kvtest::write_file(dir.file("edit-grants.json.revoked"), "revoked");
  EXPECT_TRUE(kvlink::clear_revoked_marker(s));
  EXPECT_FALSE(kvtest::exists(dir.file("edit-grants.json.revoked")));
  EXPECT_FALSE(kvlink::write_grants_in_place(s));
  // Longer than the text that replaces it, so the comparison at the end also shows that the old
  // tail was cut off.
  kvtest::write_file(dir.file("edit-grants.json"), std::string(500, ' '));
  s.entries.push_back({"dddddddddddddddd", 4, true, 9});
  s.next = 4;
  EXPECT_TRUE(kvlink::write_grants_in_place(s));
  EXPECT_EQ(kvtest::read_file(dir.file("edit-grants.json")), kvlink::EditGrants::to_json(4, s.entries));
}

}  // namespace
