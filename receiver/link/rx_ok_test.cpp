/*
 * Checks marking, saving and loading on a state record and saver of the fixture's own, with the
 * data folder pointed into a temporary directory. Two PCs are paired at generation 3, and the
 * first, ending in aa, is the active one. Tests that save pass their own clock values, so the
 * retry wait is checked without real waiting.
 */
#include "receiver/link/rx_ok.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/protect.h"
#include "receiver/core/files.h"
#include "receiver/core/log.h"
#include "receiver/link/rx_process.h"
#include "testing/temp_dir.h"

namespace {

class RxOk : public ::testing::Test {
 protected:
  void SetUp() override {
    kvlog::set_sink([this](bool, std::string_view t) { log += t; });
    std::lock_guard<std::mutex> l(st.mutex);
    for (const char* kid : {"00112233445566aa", "00112233445566bb"}) {
      kvrx::PairingRecord r;
      r.kid = kid;
      r.name = kid;
      st.paired_pcs.push_back(r);
    }
    st.paired = true;
    st.pairing_generation = 3;
  }
  // The sink captures this, so it must be removed before the fixture goes.
  void TearDown() override { kvlog::set_sink(nullptr); }
  std::string file() { return kvcore::data_path("receiver-rx-ok.bin"); }
  // Takes the state mutex itself; a test that already holds it must call mark_rx_ok directly.
  bool mark(const std::string& kid, std::uint64_t gen = 3) {
    std::lock_guard<std::mutex> l(st.mutex);
    return kvlink::mark_rx_ok(st, kid, gen);
  }

  // Declared before data and config, whose initialisers call dir.file().
  kvtest::TempDir dir;
  kvtest::ScopedEnv data{"XDG_DATA_HOME", dir.file("data")};
  kvtest::ScopedEnv config{"XDG_CONFIG_HOME", dir.file("config")};
  kvrx::State st;
  kvlink::RxOkSaver saver;
  std::string log;
};

TEST_F(RxOk, MarkOnlyTheActivePairingOfThisGeneration) {
  EXPECT_FALSE(mark("00112233445566bb")) << "not the active pairing";
  EXPECT_FALSE(mark("00112233445566aa", 2)) << "old generation";
  EXPECT_FALSE(mark("00112233445566a")) << "not a key id";
  EXPECT_TRUE(mark("00112233445566aa"));
  EXPECT_TRUE(mark("00112233445566aa"));
  EXPECT_EQ(st.rx_ok_ids.size(), 1u);
  EXPECT_EQ(st.rx_ok_revision, 1u) << "marking twice changes nothing";
}

TEST_F(RxOk, ThirtyThirdMarkDropsTheOldest) {
  std::lock_guard<std::mutex> l(st.mutex);
  // Fills the list with the ids 0 to 31, so the next mark must push out id 0 and leave 1 at the
  // front.
  st.rx_ok_ids.assign(32, "");
  for (int i = 0; i < 32; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    st.rx_ok_ids[static_cast<std::size_t>(i)] = id;
  }
  EXPECT_TRUE(kvlink::mark_rx_ok(st, "00112233445566aa", 3));
  EXPECT_EQ(st.rx_ok_ids.size(), 32u);
  EXPECT_EQ(st.rx_ok_ids.front(), "0000000000000001");
  EXPECT_EQ(st.rx_ok_ids.back(), "00112233445566aa");
}

TEST_F(RxOk, SavedProtectedAtTheNextPassAndLoadedBack) {
  saver.save(st, 1000);
  EXPECT_FALSE(kvtest::exists(file())) << "nothing marked, nothing written";
  ASSERT_TRUE(mark("00112233445566aa"));
  saver.save(st, 1050);
  std::string blob, plain, description;
  ASSERT_TRUE(kvcore::read_small_file(file(), 16384, &blob));
  ASSERT_TRUE(kvos::unprotect(blob, &plain, &description));
  EXPECT_EQ(plain, "00112233445566aa\n");
  EXPECT_EQ(description, "Korvanel pairing");
  EXPECT_TRUE(saver.saved());

  kvrx::State fresh;
  {
    std::lock_guard<std::mutex> l(fresh.mutex);
    // Without the paired PCs, load_rx_ok would prune the id it has just read.
    fresh.paired_pcs = st.paired_pcs;
  }
  kvlink::load_rx_ok(fresh);
  EXPECT_EQ(fresh.rx_ok_ids, std::vector<std::string>{"00112233445566aa"});

  // Forgetting the only marked PC deletes the file at the next pass.
  {
    std::lock_guard<std::mutex> l(st.mutex);
    // Only the PC ending in bb is left, so the save prunes the one mark, the list becomes empty
    // and the file is removed.
    st.paired_pcs.erase(st.paired_pcs.begin());
  }
  saver.save(st, 1100);
  EXPECT_FALSE(kvtest::exists(file()));
}

TEST_F(RxOk, FailedSaveIsRetriedFiveSecondsLater) {
  ASSERT_TRUE(kvos::make_dirs(file()));  // a folder where the file belongs: the move fails
  ASSERT_TRUE(mark("00112233445566aa"));
  saver.save(st, 10000);
  EXPECT_FALSE(saver.saved());
  EXPECT_NE(log.find("note: could not save the setup test result (retrying)\n"), std::string::npos);
  ASSERT_TRUE(kvos::remove_dir(file()));
  // The failure at 10000 set the next try to 15000. The folder is already gone, so only the wait
  // can hold this pass back.
  saver.save(st, 14999);
  EXPECT_FALSE(kvtest::exists(file())) << "no try before 5 s";
  saver.save(st, 15000);
  EXPECT_TRUE(saver.saved());
  EXPECT_TRUE(kvtest::exists(file()));
}

TEST_F(RxOk, NoSaveNeverTouchesTheFile) {
  kvrx::no_save = true;
  ASSERT_TRUE(mark("00112233445566aa"));
  saver.save(st, 1000);
  // The flag is process-wide, so it is put back for the tests that follow.
  kvrx::no_save = false;
  EXPECT_TRUE(saver.saved());
  EXPECT_FALSE(kvtest::exists(file()));
}

}  // namespace
