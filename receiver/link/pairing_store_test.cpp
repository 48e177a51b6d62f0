/*
 * Covers the pairing text on its own first, then the store working on a real file. In the store
 * tests h.store and h.st play the running receiver, while a fresh State with a fresh PairingStore
 * plays one that has just started and knows only what the file tells it. Helper programs stand in
 * for a second receiver, by writing the list or holding the lock from another process. The checks
 * look at the return value, the file, the list in memory and the logged warning, since a refused
 * save must leave both file and list alone.
 */
#include "receiver/link/pairing_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/protect.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/text.h"
#include "receiver/link/pairing_keys.h"
#include "receiver/link/pairing_test_support.h"

namespace {

// The key counts up from the seed: seed 1 gives 1 to 32, seed 2 gives 2 to 33. The id has to be
// derived from it, or parse_pairing_text would refuse the record.
kvrx::PairingRecord record(const std::string& name, std::uint8_t seed) {
  kvrx::PairingRecord r;
  r.name = name;
  for (std::size_t i = 0; i < 32; ++i) r.key[i] = static_cast<std::uint8_t>(seed + i);
  r.kid = kvlink::key_id_text(r.key.data());
  return r;
}

// Port and time are fixed, so the text of a record is the same on each call.
std::string block_text(const kvrx::PairingRecord& r) { return kvlink::pairing_block(r, 9010, 0); }

// line counts from 0 over the whole text, not within a block: 10 is the second line of the second
// block.
std::string replace_line(std::string text, int line, const std::string& with) {
  auto lines = kvlink::split_lines(text);
  lines[static_cast<std::size_t>(line)] = with;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

TEST(PairingText, BlocksRoundTripAndBadBlocksRefuseTheWholeText) {
  const auto a = record("Desk", 1), b = record("Studio", 2);
  const std::string good = block_text(a) + block_text(b);
  EXPECT_EQ(kvlink::split_lines(good).size(), 18u);
  EXPECT_EQ(kvlink::split_lines(good)[4], "47821");
  EXPECT_EQ(kvlink::split_lines(kvlink::pairing_block(a, 9123, 0))[5], "9123");
  EXPECT_EQ(kvlink::split_lines(good)[8], "1970-01-01T00:00:00Z");

  std::vector<kvrx::PairingRecord> out;
  ASSERT_TRUE(kvlink::parse_pairing_text(good, &out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].name, "Studio");
  EXPECT_EQ(out[1].kid, b.kid);
  EXPECT_EQ(out[1].key, b.key);
  // out still holds two records from the parse above, so this also shows that a parse replaces the
  // old content.
  EXPECT_TRUE(kvlink::parse_pairing_text("", &out));
  EXPECT_TRUE(out.empty());

  // An upper-case key line is fine; everything below is not.
  std::string key_line = kvlink::split_lines(good)[6];
  for (auto& c : key_line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(kvlink::parse_pairing_text(replace_line(good, 6, key_line), &out));

  // This needs a letter in a.kid; an id of digits alone would come out of toupper unchanged and
  // still parse.
  std::string kid_upper = a.kid;
  for (auto& c : kid_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each entry spoils one thing in a text that is otherwise good. The first is cut before the
  // control port and keeps four lines, and 4 % 9 is not 0.
  const std::string bad[] = {
      good.substr(0, good.find("47821")),            // not a multiple of nine lines
      replace_line(good, 10, "S"),                   // second block's kind
      replace_line(good, 0, "kv-pair 3"),
      replace_line(good, 7, kid_upper),              // key id in upper case
      replace_line(good, 7, b.kid),                  // key id of another key
      replace_line(good, 6, std::string(63, 'a')),   // short key
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(kvlink::parse_pairing_text(text, &out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(PairingText, KeyIdLists) {
  std::vector<std::string> ids;
  // The id keeps its mixed case, and the blank line after it is skipped without an error.
  EXPECT_TRUE(kvlink::parse_key_id_list("0123456789AbCdEf\n\n", &ids));
  EXPECT_EQ(ids, std::vector<std::string>{"0123456789AbCdEf"});
  EXPECT_TRUE(kvlink::parse_key_id_list("0123456789abcdef\n0123456789abcdef\nfedcba9876543210", &ids));
  EXPECT_EQ(ids.size(), 2u);
  // The second line has 15 characters. One bad line refuses the list and also drops the id read
  // before it.
  EXPECT_FALSE(kvlink::parse_key_id_list("0123456789abcdef\n0123456789abcde\n", &ids));
  EXPECT_TRUE(ids.empty());
  EXPECT_FALSE(kvlink::parse_key_id_list("", &ids));
  EXPECT_FALSE(kvlink::parse_key_id_list("\n\n", &ids));
  EXPECT_FALSE(kvlink::parse_key_id_list(std::string(545, '\n'), &ids));
}

class PairingStoreTest : public ::testing::Test {
 protected:
  // A PairingStore built inside a test uses kvcore::data_dir() by default, so folder has to name
  // the same place for file() to find what it writes.
  PairingStoreTest() : h(false) { folder = kvcore::data_dir(); }
  std::string file() const { return folder + "/receiver-pair-v2.bin"; }
  bool save(std::vector<kvrx::PairingRecord> list) { return h.store.save_pairing_list(h.st, std::move(list)); }
  // Locks the state itself, so it must not be called with st.mutex held.
  std::vector<std::string> names(kvrx::State& st) {
    std::lock_guard<std::mutex> l(st.mutex);
    std::vector<std::string> n;
    for (const auto& r : st.paired_pcs) n.push_back(r.name);
    return n;
  }
  std::vector<std::string> set_aside_files() {
    std::vector<std::string> out;
    // Relies on set_aside_file keeping the original name and adding ".unreadable-" with a varying
    // end.
    for (const auto& e : kvcore::list_files(folder, "receiver-pair-v2.bin.unreadable-*")) out.push_back(e.name);
    return out;
  }

  kvlinktest::PairingHarness h;
  std::string folder;
};

TEST_F(PairingStoreTest, TheListSurvivesARestart) {
  ASSERT_TRUE(save({record("Desk", 1), record("Studio", 2)}));
  EXPECT_EQ(h.store.snapshot_outcome(), kvlink::ReadOutcome::found);
  // The file holds the protected text, not the keys in the clear.
  const std::string blob = kvtest::read_file(file());
  // The search is for the hex form because that is how pairing_block writes a key into the text
  // before it is sealed.
  EXPECT_EQ(blob.find(kvcore::hex_encode(record("Desk", 1).key.data(), 32)), std::string::npos);

  kvrx::State restarted;
  kvlink::PairingStore store;
  store.load(restarted);
  EXPECT_EQ(names(restarted), (std::vector<std::string>{"Desk", "Studio"}));
  EXPECT_EQ(restarted.paired_pcs[1].key, record("Studio", 2).key);
  // And the restarted receiver may save over its own file.
  EXPECT_TRUE(store.save_pairing_list(restarted, {record("Desk", 1)}));
}

TEST_F(PairingStoreTest, AListChangedByAnotherReceiverIsNeverOverwritten) {
  ASSERT_TRUE(save({record("Desk", 1)}));
  // Another receiver process writes its own list meanwhile.
  const std::string other = block_text(record("Other", 9));
  kvtest::Child writer({kvtest::helper_program("kv_protect_tool"), "protect", "0", file(), other});
  // Waiting for "ok" and for the exit makes sure that the foreign file is complete before the save
  // below compares it.
  ASSERT_EQ(writer.read_line(), "ok");
  EXPECT_EQ(writer.wait(), 0);
  const std::string theirs = kvtest::read_file(file());

  // The other list is valid and readable; it is refused because its bytes differ from the snapshot
  // of the first save.
  EXPECT_FALSE(save({record("Desk", 1), record("Studio", 2)}));
  EXPECT_NE(h.log().find("WARNING: the pairing list was changed by another Receiver: nothing saved (restart the "
                         "Receiver)"),
            std::string::npos);
  EXPECT_EQ(kvtest::read_file(file()), theirs);
  // The list in memory stays too: change returns before the swap when save_file fails.
  EXPECT_EQ(names(h.st), std::vector<std::string>{"Desk"});
}

TEST_F(PairingStoreTest, ALockHeldByAnotherProcessFailsAtOnceWithBusy) {
  kvtest::Child holder({kvtest::helper_program("kv_file_tool"), "hold-lock", folder, "rxpair-write.lock", "20000"});
  // Without this wait the save could run before the helper has the lock, and would then succeed.
  ASSERT_EQ(holder.read_line(), "locked");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(save({record("Desk", 1)}));
  // The holder keeps its lock for 20 s: a save that waited for it would take that long.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_NE(h.log().find("WARNING: the pairing list is busy (busy): nothing saved, try again"), std::string::npos);
  EXPECT_FALSE(kvtest::exists(file()));
  EXPECT_TRUE(names(h.st).empty());
}

TEST_F(PairingStoreTest, AnUnreadableFileIsKeptUntilTheNextSaveSetsItAside) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string truncated;
  {
    std::string blob;
    ASSERT_TRUE(kvos::protect("Korvanel pairing", block_text(record("Desk", 1)), &blob));
    truncated = blob.substr(0, blob.size() - 5);
  }
  std::string wrong_text;
  // This one unprotects without error and fails only in the parser, as 2 lines are not a multiple
  // of nine.
  ASSERT_TRUE(kvos::protect("Korvanel pairing", "kv-pair 2\nR\n", &wrong_text));
  const Case cases[] = {
      {"empty", ""},
      {"corrupted", std::string(200, '\x5a')},
      {"truncated", truncated},
      {"not a list", wrong_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files set aside by the previous case are removed, so the count of 1 below belongs to this
    // case alone.
    for (const auto& name : set_aside_files()) kvos::remove_file(folder + "/" + name);
    kvtest::write_file(file(), c.bytes);
    kvrx::State st;
    kvlink::PairingStore store;
    store.load(st);
    EXPECT_TRUE(st.paired_pcs.empty());
    EXPECT_TRUE(store.unreadable_mark());
    EXPECT_EQ(kvtest::read_file(file()), c.bytes);  // kept at start-up

    // The file still equals the snapshot taken by load, so it counts as unchanged; it is moved
    // aside and the new list takes its name.
    ASSERT_TRUE(store.save_pairing_list(st, {record("New", 3)}));
    const auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(kvtest::read_file(folder + "/" + aside[0]), c.bytes);
    EXPECT_FALSE(store.unreadable_mark());
    kvrx::State again;
    kvlink::PairingStore reread;
    reread.load(again);
    EXPECT_EQ(names(again), std::vector<std::string>{"New"});
  }
  EXPECT_NE(h.log().find("Pairing: receiver-pair-v2.bin is there but could not be read (it is kept; the next "
                         "pairing sets it aside)"),
            std::string::npos);
  EXPECT_NE(h.log().find("Pairing: the unreadable pairing list was kept as "), std::string::npos);
}

TEST_F(PairingStoreTest, AFileThatCannotBeOpenedIsReportedAndNeverReplacedByAnother) {
  // Over the 1 MiB limit: the file is there but cannot be read.
  kvtest::write_file(file(), std::string(kvlink::k_pairing_file_limit + 1, 'x'));
  kvrx::State st;
  kvlink::PairingStore store;
  store.load(st);
  EXPECT_EQ(store.snapshot_outcome(), kvlink::ReadOutcome::unreadable);
  EXPECT_NE(h.log().find("Pairing: receiver-pair-v2.bin is there but could not be opened (pair again to replace "
                         "it)"),
            std::string::npos);
  // It is still unopenable: that is not "unchanged", so nothing is saved over it.
  EXPECT_FALSE(store.save_pairing_list(st, {record("New", 3)}));
  EXPECT_EQ(kvtest::read_file(file()).size(), kvlink::k_pairing_file_limit + 1);
  // Once it is gone, the save goes ahead.
  kvos::remove_file(file());
  // The store still remembers an unreadable file, and for that state an absent file is accepted.
  EXPECT_TRUE(store.save_pairing_list(st, {record("New", 3)}));
}

TEST_F(PairingStoreTest, TheStateLockStaysFreeWhileTheStoreWorksOnTheFile) {
  // An over-limit file makes every read of the save wait its 200 ms retry.
  kvtest::write_file(file(), std::string(kvlink::k_pairing_file_limit + 1, 'x'));
  // Atomic because the saver thread sets it while this thread polls it.
  std::atomic<bool> done{false};
  std::thread saver([&] {
    save({record("Desk", 1)});
    done = true;
  });
  int free_while_saving = 0;
  while (!done) {
    // try_lock does not block, so a lock held during the file work shows up as missing counts and
    // not as a hang. It is released at once to let the saver take it.
    if (h.st.mutex.try_lock()) {
      ++free_while_saving;
      h.st.mutex.unlock();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  saver.join();
  // Polling every 10 ms during a 200 ms wait gives about 20 chances; asking for more than 5 leaves
  // room for a slow machine. The result of the save itself does not matter here.
  EXPECT_GT(free_while_saving, 5);
}

TEST_F(PairingStoreTest, RefusedEditsAndNoSaveWriteNothing) {
  EXPECT_EQ(h.store.change(h.st, [](auto&) { return false; }), kvlink::PairingStore::Change::refused);
  EXPECT_FALSE(kvtest::exists(file()));
  // no_save is shared by the whole process and must be set back below. The check in between is an
  // EXPECT, since a failing ASSERT would leave the test before the reset.
  kvrx::no_save = true;
  EXPECT_TRUE(save({record("Desk", 1)}));
  kvrx::no_save = false;
  EXPECT_FALSE(kvtest::exists(file()));
  EXPECT_EQ(names(h.st), std::vector<std::string>{"Desk"});
}

}  // namespace
