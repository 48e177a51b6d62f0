// The checkpoint store's files in a folder the test fills.
#include "plugin/editor/checkpoint.h"

#include <gtest/gtest.h>

#include "receiver/core/crypto.h"
#include "receiver/core/files.h"
#include "testing/temp_dir.h"

namespace kvedit {
namespace {

// 2026-12-27 00:00:00 UTC.
constexpr std::int64_t kDay = 1'798'329'600;

// The first three random bytes are fixed and the last is the caller's, so two names for one second
// still differ and the expected strings can be written out by hand.
std::string name_at(std::int64_t t, unsigned char last = 0) {
  const unsigned char r[4] = {0xde, 0xad, 0xbe, last};
  return checkpoint_name_make(t, r);
}

TEST(Checkpoint, NamesTheirTimeAndValidity) {
  EXPECT_EQ(name_at(kDay + 3661, 0x0f), "20261227-010101-deadbe0f");
  EXPECT_EQ(checkpoint_name_time("20261227-010101-deadbe0f"), kDay + 3661);
  // Zero is a real time here, which is why failure is -1 and a caller cannot test for 0.
  EXPECT_EQ(checkpoint_name_time("19700101-000000-00000000"), 0);
  EXPECT_EQ(name_at(-1), "");
  // One rule is broken per name: upper-case hex, one digit short, one too many, a wrong separator,
  // a letter in the date, month 13, day 0 and hour 25.
  for (const char* bad : {"20261227-010101-DEADBE0F", "20261227-010101-deadbe0", "20261227-010101-deadbe0ff",
                          "20261227_010101-deadbe0f", "2026122a-010101-deadbe0f", "20261327-010101-deadbe0f",
                          "20261200-010101-deadbe0f", "20261227-250101-deadbe0f"}) {
    EXPECT_EQ(checkpoint_name_time(bad), -1) << bad;
  }
  EXPECT_FALSE(checkpoint_name_valid("20261227-010101-deadbeeF"));
  EXPECT_TRUE(checkpoint_name_valid("20261327-010101-deadbeef"));  // the form only; its time is -1
  EXPECT_LT(name_at(kDay, 1), name_at(kDay, 2));  // one second, two names, ordered by their random part
}

TEST(Checkpoint, ShapeTestNamesTheFirstThreeDifferencesOfEachKind) {
  CollectionShape saved, live;
  for (int i = 0; i < 5; ++i) {
    const std::string u = "s" + std::to_string(i);
    live.scenes[u] = {{1, "a"}, {2, "b"}};
    live.sources.insert("src" + std::to_string(i));
  }
  saved = live;
  std::string text;
  EXPECT_TRUE(shape_covers(saved, live, text));
  EXPECT_EQ(text, "saved scenes=5 sources=5 live scenes=5 sources=5");
  saved.scenes["extra"] = {};
  EXPECT_TRUE(shape_covers(saved, live, text));  // extra saved things alone never fail
  EXPECT_EQ(text, "saved scenes=6 sources=5 live scenes=5 sources=5 saved-scene-not-live=extra");
  // Both lists hold the same two pairs, so the counts agree (saved=2 live=2) and the order alone
  // makes the scene differ.
  saved.scenes["s1"] = {{2, "b"}, {1, "a"}};  // the order differs
  saved.scenes.erase("s2");
  saved.scenes.erase("s3");
  saved.scenes.erase("s4");
  for (int i = 0; i < 4; ++i) saved.sources.erase("src" + std::to_string(i));
  // Of six saved scenes three are left: s0, the reordered s1 and extra. The changed scene s1 and
  // the unsaved scenes share one limit of three, so s4 is not named; sources have their own limit,
  // so src3 is missing from the text as well.
  EXPECT_FALSE(shape_covers(saved, live, text));
  EXPECT_EQ(text, "saved scenes=3 sources=1 live scenes=5 sources=5 scene-items-differ=s1 saved=2 live=2 "
                  "live-scene-not-saved=s2 live-scene-not-saved=s3 live-source-not-saved=src0 "
                  "live-source-not-saved=src1 live-source-not-saved=src2 saved-scene-not-live=extra");
}

TEST(Checkpoint, WritesTheCheckpointAndItsInfoFile) {
  kvtest::TempDir dir;
  const std::string folder = dir.file("plugin/edit-checkpoints");
  CollectionView view;
  // The view's records stay blank because the info file takes just their numbers and the
  // collection name, whose quotes check the escaping.
  view.collection = "Main \"one\"";
  view.scenes.resize(2);
  view.sources.resize(3);
  const std::string name = name_at(kDay);
  const std::string text = "{\"name\":\"Main\"}";
  // The name holds kDay and the call passes kDay + 5, so the expected 1798329605 shows that "when"
  // comes from the argument and not from the name.
  ASSERT_EQ(checkpoint_write(folder, name, text, kDay + 5, view), CheckpointWrite::ok);
  EXPECT_EQ(kvtest::read_file(folder + "/" + name + ".json"), text);
  EXPECT_EQ(kvtest::read_file(folder + "/" + name + ".info"),
            "{\"ck\":\"" + name + "\",\"when\":1798329605,\"collection\":\"Main \\\"one\\\"\",\"scenes\":2,\"sources\":3,"
            "\"sha256\":\"" + kvcore::sha256_hex(text) + "\",\"changes\":0}");
  // A file where the folder goes, and a text the restore would refuse, are no backup.
  kvtest::write_file(dir.file("file"), "x");
  EXPECT_EQ(checkpoint_write(dir.file("file"), name, text, kDay, view), CheckpointWrite::no_folder);
  EXPECT_EQ(checkpoint_write(dir.file("file/sub"), name, text, kDay, view), CheckpointWrite::no_folder);
  EXPECT_EQ(checkpoint_write("", name, text, kDay, view), CheckpointWrite::no_folder);
  // One byte over the limit is the smallest text that must be refused, and the refusal must leave
  // no .json file under that name.
  const std::string big(kCheckpointMaxBytes + 1, ' ');
  EXPECT_EQ(checkpoint_write(folder, name_at(kDay, 1), big, kDay, view), CheckpointWrite::too_large);
  EXPECT_FALSE(kvtest::exists(folder + "/" + name_at(kDay, 1) + ".json"));
  EXPECT_STREQ(checkpoint_write_log(CheckpointWrite::too_large), "edit ck too large");
}

TEST(Checkpoint, TheChangeCountReplacesTheLastChangesMember) {
  kvtest::TempDir dir;
  const std::string name = name_at(kDay);
  const std::string info = dir.file(name + ".info");
  // An empty `after` stands for a file that must stay as it was. In the second case the first
  // "changes" keeps its 1, the last becomes 12, and the tail behind it is dropped.
  struct Case {
    std::string before, after;
  } cases[] = {
      {"{\"ck\":\"x\",\"changes\":0}", "{\"ck\":\"x\",\"changes\":12}"},
      {"{\"changes\":1,\"changes\":2,\"tail\":true}", "{\"changes\":1,\"changes\":12}"},
      {"{\"ck\":\"x\"}", "{\"ck\":\"x\"}"},                 // no member: untouched
      {"{\"c\":1}", "{\"c\":1}"},                           // shorter than 10 bytes
      {"{\"changes\":0," + std::string(4097 - 14, ' ') + "}", ""},  // 4,097 bytes: untouched
  };
  for (Case& c : cases) {
    if (c.after.empty()) c.after = c.before;
    kvtest::write_file(info, c.before);
    checkpoint_set_changes(dir.path(), name, 12);
    EXPECT_EQ(kvtest::read_file(info), c.after) << c.before.substr(0, 40);
  }
  // The file is there and its content could be changed, so the upper-case name alone is what keeps
  // the count out.
  kvtest::write_file(dir.file("20261227-000000-DEADBE00.info"), "{\"changes\":0}");
  checkpoint_set_changes(dir.path(), "20261227-000000-DEADBE00", 3);
  EXPECT_EQ(kvtest::read_file(dir.file("20261227-000000-DEADBE00.info")), "{\"changes\":0}");
}

TEST(Checkpoint, PruningKeepsTheFiveNewestAndEveryoneYoungerThanSevenDays) {
  kvtest::TempDir dir;
  const auto make = [&](const std::string& n) {
    kvtest::write_file(dir.file(n + ".json"), "{}");
    kvtest::write_file(dir.file(n + ".info"), "{}");
  };
  const std::int64_t now = kDay + 30 * 86400;
  // Eight checkpoints: three beyond the five newest, 20 days, 604,800 s and 604,799 s old.
  std::vector<std::string> names;
  // Oldest first, so the index also tells the rank: 3 to 7 are the five newest, 2 is kept by its
  // age alone, and 0 and 1 fail both tests.
  const std::int64_t ages[] = {20 * 86400, 604'800, 604'799, 3600, 120, 60, 30, 1};
  for (std::int64_t age : ages) {
    names.push_back(name_at(now - age, static_cast<unsigned char>(names.size())));
    make(names.back());
  }
  // Far older than seven days, but not a valid checkpoint name, so pruning must pass over both
  // files.
  const std::string upper = "20260101-000000-DEADBEEF";
  make(upper);
  // A set-aside file that already exists is never replaced.
  kvtest::write_file(dir.file(names[1] + ".info.superseded"), "older");
  checkpoint_prune(dir.path(), now);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool aside = i < 2;  // 20 days and exactly seven days old; 604,799 s is still recent
    EXPECT_EQ(kvtest::exists(dir.file(names[i] + ".json")), !aside) << i;
    EXPECT_EQ(kvtest::exists(dir.file(names[i] + ".json.superseded")), aside) << i;
  }
  // The .json of this checkpoint moves while its .info stays, since each file is set aside on its
  // own.
  EXPECT_EQ(kvtest::read_file(dir.file(names[1] + ".info.superseded")), "older");
  EXPECT_TRUE(kvtest::exists(dir.file(names[1] + ".info")));
  EXPECT_TRUE(kvtest::exists(dir.file(upper + ".json")));
  EXPECT_TRUE(kvtest::exists(dir.file(upper + ".info")));
  // Six all younger than seven days: none set aside.
  kvtest::TempDir young;
  // The sixth is 500 seconds old and outside the five newest; its age is enough to keep it.
  for (int i = 0; i < 6; ++i) {
    const std::string n = name_at(now - 100 * i, static_cast<unsigned char>(i));
    kvtest::write_file(young.file(n + ".info"), "{}");
  }
  checkpoint_prune(young.path(), now);
  EXPECT_EQ(kvcore::list_files(young.path(), "*.superseded").size(), 0u);
}

}  // namespace
}  // namespace kvedit
