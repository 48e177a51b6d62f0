/*
 * Checks how a local delay record is turned into JSON, read back and kept on disk. The
 * LocalDelayFile tests work on strings alone: one full record goes through local_delay_json and
 * local_delay_parse, and hand-written texts show what the parser drops or moves. The
 * LocalDelayStoreTest cases each get their own folder, then break, block or leave out the files to
 * see when the store answers from the file, the backup, its cache or a pending record.
 */
#include "plugin/card/local_delay.h"

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kvcard {
namespace {

constexpr char kA[] = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr char kB[] = "0a1b2c3d-0000-4000-8000-00000000000b";
// In upper case, unlike the others, so the round trip also needs a UUID's letters to keep their
// case.
constexpr char kC[] = "0A1B2C3D-0000-4000-8000-00000000000C";
constexpr char kD[] = "0a1b2c3d-0000-4000-8000-00000000000d";
constexpr char kE[] = "0a1b2c3d-0000-4000-8000-00000000000e";

// Finds keys as quoted lower-case words with a colon after them; a string value is followed by a
// comma or a brace, so it doesn't count.
std::vector<std::string> keys_in_order(const std::string& json) {
  std::vector<std::string> keys;
  static const std::regex key("\"([a-z0-9_]+)\"\\s*:");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), key); it != std::sregex_iterator(); ++it)
    keys.push_back((*it)[1]);
  return keys;
}

// The numbers fit together: a base of -20 ms plus 40 ms gives the applied 20 ms. done stays false,
// yet its key is still expected in the JSON.
MicSlot full_slot(const char* uuid) {
  MicSlot s;
  s.have = s.staged = s.user = s.uncommitted = true;
  s.ms = 40;
  s.base_ns = -20000000;
  s.applied_ns = 20000000;
  s.alt_ns = {5, 7};
  s.uuid = uuid;
  s.collection = "Main";
  s.name = "Mic";
  return s;
}

LocalDelayRecord full_record() {
  LocalDelayRecord r;
  r.have = true;
  r.source_uuid = kA;
  r.filter_uuid = kB;
  r.collection = "Main";
  // The quotes inside the name must be escaped on writing and restored on reading.
  r.source_name = "Cam \"1\"";
  r.ms = 120;
  r.mic = full_slot(kC);
  r.mic2 = full_slot(kD);
  r.cam_undo = {{kD, kE}};
  return r;
}

TEST(LocalDelayFile, RoundTripKeepsTheKeyOrderAndEveryField) {
  const LocalDelayRecord r = full_record();
  const std::string json = local_delay_json(r);
  const std::vector<std::string> mic_keys = {"have", "staged", "done", "user", "uncommitted", "uuid", "collection",
                                             "name", "ms", "base_ns", "applied_ns", "alt_ns"};
  std::vector<std::string> want = {"have", "source_uuid", "filter_uuid", "collection", "source_name", "ms"};
  for (const char* p : {"mic_", "mic2_"})
    for (const auto& k : mic_keys) want.push_back(p + k);
  want.push_back("cam_undo");
  EXPECT_EQ(keys_in_order(json), want);
  EXPECT_EQ(local_delay_parse(json.c_str()), r);
}

// A blank record still writes its three have flags and cam_undo, and nothing else.
TEST(LocalDelayFile, AbsentPartsAreLeftOut) {
  LocalDelayRecord r;
  EXPECT_EQ(keys_in_order(local_delay_json(r)), (std::vector<std::string>{"have", "mic_have", "mic2_have", "cam_undo"}));
}

TEST(LocalDelayFile, ReadingRules) {
  const std::string a = kA, b = kB, d = kD, e = kE;
  const std::string b35 = b.substr(0, 35);
  struct Row {
    const char* what;
    std::string json;
    bool cam;
    bool mic;
    std::vector<CamUndoPair> undo;
  };
  const std::string cam = "\"have\":true,\"source_uuid\":\"" + a + "\",\"filter_uuid\":\"" + b + "\",";
  // A pair with a cut uuid costs only itself, so d:e after it is read; zz stops the reading, so
  // the same d:e is lost. Of five pairs the last one, a:d, is dropped.
  const Row rows[] = {
      {"valid camera", "{" + cam + "\"ms\":5}", true, false, {}},
      {"bad filter uuid disables the camera",
       "{\"have\":true,\"source_uuid\":\"" + a + "\",\"filter_uuid\":\"" + b35 + "\"}", false, false, {}},
      {"bad mic uuid disables the mic", "{\"mic_have\":true,\"mic_uuid\":\"x\"}", false, false, {}},
      {"five pairs keep four",
       "{\"cam_undo\":\"" + a + ":" + b + "," + b + ":" + d + "," + d + ":" + e + "," + e + ":" + a + "," + a + ":" + d +
           "\"}",
       false, false, {{a, b}, {b, d}, {d, e}, {e, a}}},
      {"a short uuid is skipped, the next pair read",
       "{\"cam_undo\":\"" + a + ":" + b35 + "," + d + ":" + e + "\"}", false, false, {{d, e}}},
      {"a text that is no uuid ends the pairs", "{\"cam_undo\":\"zz:" + a + "," + d + ":" + e + "\"}", false, false, {}},
  };
  for (const Row& r : rows) {
    const LocalDelayRecord got = local_delay_parse(r.json.c_str());
    EXPECT_EQ(got.have, r.cam) << r.what;
    EXPECT_EQ(got.mic.have, r.mic) << r.what;
    EXPECT_EQ(got.cam_undo, r.undo) << r.what;
    if (!got.mic.have) {
      EXPECT_TRUE(got.mic.uuid.empty()) << r.what;
    }
  }
}

TEST(LocalDelayFile, OtherMicMovesIntoAnEmptyMainSlotAndAltListSkipsBase) {
  // With a base of 7, the list 1,5,5,7 shrinks to 5: 1 is the step's own value, the second 5 is a
  // repeat and 7 is the base.
  const std::string json = std::string("{\"mic_have\":false,\"mic2_have\":true,\"mic2_uuid\":\"") + kD +
                           "\",\"mic2_name\":\"Old\",\"mic2_base_ns\":7,\"mic2_alt_ns\":\"1,5,5,7\"}";
  const LocalDelayRecord r = local_delay_parse(json.c_str());
  EXPECT_TRUE(r.mic.have);
  EXPECT_EQ(r.mic.uuid, kD);
  EXPECT_EQ(r.mic.name, "Old");
  EXPECT_EQ(r.mic.alt_ns, (std::vector<std::int64_t>{5}));
  EXPECT_EQ(r.mic2, MicSlot{});
}

class LocalDelayStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store.reset(dir.path() + "/cfg"); }
  std::string file() const { return store.path(); }
  kvtest::TempDir dir;
  LocalDelayStore store;
};

TEST_F(LocalDelayStoreTest, NoFileIsAnEmptyRecord) {
  LocalDelayRecord r;
  // Set beforehand so that the test notices if get leaves old contents in place.
  r.have = true;
  // 0 means no file, 1 a record that was read, -1 files that can't be read.
  EXPECT_EQ(store.file_read(&r), 0);
  EXPECT_TRUE(store.get(&r));
  EXPECT_EQ(r, LocalDelayRecord{});
}

TEST_F(LocalDelayStoreTest, WriteMakesTheCacheAndKeepsTheOldFileAsBackup) {
  LocalDelayRecord r = full_record();
  ASSERT_TRUE(store.file_write(r));
  r.ms = 80;
  ASSERT_TRUE(store.file_write(r));
  EXPECT_TRUE(kvtest::exists(file() + ".bak"));
  EXPECT_FALSE(kvtest::exists(file() + ".tmp"));
  LocalDelayRecord got;
  ASSERT_EQ(store.file_read(&got), 1);
  EXPECT_EQ(got, r);
  // A broken file reads the backup (the record before the last write).
  kvtest::write_file(file(), "{broken");
  // Still 1, because falling back to the backup counts as a successful read.
  ASSERT_EQ(store.file_read(&got), 1);
  EXPECT_EQ(got.ms, 120);
  // Both broken: unreadable, and a fresh store fails every get.
  kvtest::write_file(file(), "{broken");
  kvtest::write_file(file() + ".bak", "{broken");
  EXPECT_EQ(store.file_read(&got), -1);
  LocalDelayStore fresh;
  fresh.reset(store.folder());
  EXPECT_FALSE(fresh.get(&got));
  // Asked twice, so that a first failure isn't remembered as an empty record.
  EXPECT_FALSE(fresh.get(&got));
  EXPECT_EQ(got, LocalDelayRecord{});
  // The loaded store answers from its cache.
  EXPECT_TRUE(store.get(&got));
  // 80, not the backup's 120: the file_read calls above went to the files and left the cached
  // record alone.
  EXPECT_EQ(got.ms, 80);
}

TEST_F(LocalDelayStoreTest, PendingRecordIsReturnedAndWrittenAtTheNextChance) {
  // A config folder that cannot be made (a file stands in its way) fails every write.
  const std::string blocker = dir.path() + "/blocked";
  kvtest::write_file(blocker, "x");
  store.reset(blocker + "/cfg");
  LocalDelayRecord r = full_record();
  EXPECT_FALSE(store.file_write(r));
  store.keep_pending(r);
  // The folder is still blocked, so the record must stay pending after this try.
  store.flush_pending();
  EXPECT_TRUE(store.pending());
  LocalDelayRecord got;
  EXPECT_TRUE(store.get(&got));
  EXPECT_EQ(got, r);
  ASSERT_EQ(::unlink(blocker.c_str()), 0);
  store.flush_pending();
  EXPECT_FALSE(store.pending());
  ASSERT_EQ(store.file_read(&got), 1);
  EXPECT_EQ(got, r);
}

}  // namespace
}  // namespace kvcard
