// The edit media folder: its names, the pick table of the tidy, and whole tidies in a folder the
// test fills (ages set with utimensat), including a name swapped between check and removal.
#include "plugin/editor/edit_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kvedit {
namespace {

// The tests pass this as the current time, so ages come out exact to the second and don't depend
// on the clock.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86'400;

// Builds a valid picture name: 48 times "a" and 16 hex digits make the 64 characters before the
// extension. The number is padded with zeros, so names sort in the order of their numbers, which
// the tie-break test relies on.
std::string pic(unsigned n, const std::string& ext = "png") {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016x", n);
  return std::string(48, 'a') + hex + "." + ext;
}

// Sets the access and write times to kNow minus the age; the tidy goes by the write time. A link
// would get the times itself, not the file it points to.
void set_age(const std::string& path, std::int64_t age) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = kNow - age;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(EditMediaNames, PicturesAndTempFilesByTheirExactForm) {
  const std::string p = pic(1);
  // One capital is enough to spoil the name, since the hash must be in lower-case hex.
  std::string upper = p;
  upper[0] = 'A';
  struct Case {
    std::string name;
    kvcore::PictureKind kind;
  } names[] = {
      {p, kvcore::PictureKind::png},
      {pic(1, "jpg"), kvcore::PictureKind::jpg},
      {pic(1, "gif"), kvcore::PictureKind::gif},
      {pic(1, "webp"), kvcore::PictureKind::webp},
      {pic(1, "PNG"), kvcore::PictureKind::none},
      {pic(1, "bmp"), kvcore::PictureKind::none},
      {upper, kvcore::PictureKind::none},
      {p.substr(1), kvcore::PictureKind::none},
      {p + "x", kvcore::PictureKind::none},
      {std::string(64, 'a') + "-png", kvcore::PictureKind::none},
  };
  for (const Case& c : names) EXPECT_EQ(edit_media_name_kind(c.name), c.kind) << c.name;

  // Each refused row breaks one part of the form: the length, a side of the dash, the dash itself,
  // a digit, the picture name or the ".part-" marker.
  struct Temp {
    std::string name;
    bool temp;
  } temps[] = {
      {p + ".part-12-34", true},
      {p + ".part-1-" + std::string(46, '9'), true},  // 48 characters
      {p + ".part-1-" + std::string(47, '9'), false},  // 49
      {p + ".part-12-", false},
      {p + ".part--34", false},
      {p + ".part-1234", false},
      {p + ".part-1-2-3", false},
      {p + ".part-1a-2", false},
      {p + ".part-", false},
      {upper + ".part-12-34", false},
      {p + ".tmp-12-34", false},
  };
  for (const Temp& c : temps) EXPECT_EQ(edit_media_temp_name(c.name), c.temp) << c.name;
}

TEST(EditMediaFolder, IsTheDataFolderPlusEditMediaUnlessTooLong) {
  EXPECT_EQ(edit_media_folder_in("/home/u/.local/share"), "/home/u/.local/share/Korvanel/edit-media");
  // 228 is the longest data folder accepted; the next line is one over.
  EXPECT_EQ(edit_media_folder_in(std::string(228, 'a')), std::string(228, 'a') + "/Korvanel/edit-media");
  EXPECT_EQ(edit_media_folder_in(std::string(229, 'a')), "");
  EXPECT_EQ(edit_media_folder_in(""), "");
  // Points the user's data folder at a known place, so the result does not depend on who runs the
  // test.
  kvtest::ScopedEnv data("XDG_DATA_HOME", "/tmp/kv-media-data");
  EXPECT_EQ(edit_media_folder(), "/tmp/kv-media-data/Korvanel/edit-media");
}

// The default size of 10 bytes keeps a list far below kMediaBytesMax, so crowding plays no part
// unless a row asks for it. A negative age gives a time in the future.
MediaFile file_of(const std::string& name, std::int64_t age, std::uint64_t size = 10, bool in_use = false) {
  MediaFile f;
  f.name = name;
  f.written = kNow - age;
  f.size = size;
  f.in_use = in_use;
  return f;
}

// Runs the pick on made-up lists without any files. The rows sit on both sides of each limit:
// 402,653,185 is one byte over kMediaBytesMax, and a picture exactly a day old goes while one a
// second younger stays. The incomplete rows show that a temp file is still picked when pictures
// are not.
TEST(EditMediaPick, AgesSizesAndUse) {
  const std::string temp = pic(9) + ".part-12-34";
  struct Case {
    const char* what;
    std::vector<MediaFile> files;
    bool complete;
    std::vector<std::string> picked;
  } cases[] = {
      {"31 days", {file_of(pic(1), 31 * kDay)}, true, {pic(1)}},
      {"29 days in a small folder", {file_of(pic(1), 29 * kDay)}, true, {}},
      {"in use", {file_of(pic(1), 300 * kDay, 10, true)}, true, {}},
      {"incomplete check", {file_of(pic(1), 300 * kDay)}, false, {}},
      {"future", {file_of(pic(1), -300 * kDay)}, true, {}},
      {"upper case", {file_of("A" + pic(1).substr(1), 300 * kDay)}, true, {}},
      {"temp 3600 s", {file_of(temp, 3600)}, true, {}},
      {"temp 3601 s, incomplete", {file_of(temp, 3601)}, false, {temp}},
      {"temp in the future", {file_of(temp, -5000)}, true, {}},
      {"over the bytes, a day old", {file_of(pic(1), kDay, 402'653'185)}, true, {pic(1)}},
      {"over the bytes, younger", {file_of(pic(1), kDay - 1, 402'653'185)}, true, {}},
      {"temp first, then oldest", {file_of(pic(2), 40 * kDay), file_of(pic(1), 50 * kDay), file_of(temp, 7200)},
       true, {temp, pic(1), pic(2)}},
  };
  for (const Case& c : cases) EXPECT_EQ(edit_media_tidy_pick(c.files, c.complete, kNow), c.picked) << c.what;

  // 152 pictures of the same moment two days ago: the two whose names sort first go.
  std::vector<MediaFile> many;
  // Added from 152 down to 1, so the expected order can only come from the sort. Two days is past
  // the crowded age but far from 30 days, so a picture can go only while more than 150 are left.
  for (unsigned i = 152; i > 0; --i) many.push_back(file_of(pic(i), 2 * kDay));
  EXPECT_EQ(edit_media_tidy_pick(many, true, kNow), (std::vector<std::string>{pic(1), pic(2)}));
}

// Gives each test a real media folder and an empty scenes folder in a temporary directory, and
// collects the log lines. The checkpoint folder is named but not created, which still counts as a
// complete check; a test that needs checkpoints makes it.
class EditMediaTidy : public ::testing::Test {
 public:
  void SetUp() override {
    media = dir.file("edit-media");
    ASSERT_EQ(::mkdir(media.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("scenes").c_str(), 0700), 0);
    places.media_folder = media;
    places.scenes_folder = dir.file("scenes");
    places.checkpoint_folder = dir.file("edit-checkpoints");
    places.log = [this](const std::string& line) { lines.push_back(line); };
  }
  std::string add(const std::string& name, std::int64_t age) {
    const std::string path = media + "/" + name;
    kvtest::write_file(path, "picture bytes");
    // The age is set after the write, because writing would set the time to now.
    set_age(path, age);
    return path;
  }
  kvtest::TempDir dir;
  std::string media;
  MediaTidyPlaces places;
  std::vector<std::string> lines;
};

// Each picture stands for one reason to stay or go, and all but one of them are past 30 days, so
// that only a mention keeps them.
TEST_F(EditMediaTidy, KeepsWhatAnyCollectionCheckpointOrLiveSourceNames) {
  add(pic(1), 40 * kDay);  // named by a collection that is not current, in another letter case of its path
  add(pic(2), 40 * kDay);  // named only by a checkpoint
  add(pic(3), 40 * kDay);  // named only by a live source's settings
  add(pic(4), 40 * kDay);  // named inside a longer hex run
  add(pic(5), 40 * kDay);  // nobody's
  add(pic(6), 10 * kDay);  // nobody's, but young
  add(pic(7) + ".part-1-2", 3601);
  add(pic(8) + ".part-1-2", 3600);
  add("notes.txt", 400 * kDay);
  // The path is in capitals, as a file system that ignores case may hand it out. The mention still
  // counts.
  kvtest::write_file(dir.file("scenes/Other.json"), "{\"file\":\"C:/USERS/X/EDIT-MEDIA/" + pic(1) + "\"}");
  ASSERT_EQ(::mkdir(dir.file("edit-checkpoints").c_str(), 0700), 0);
  // pic(4) stands between "ff" and "00", so this shows that a name needs no boundary around it.
  kvtest::write_file(dir.file("edit-checkpoints/a.json"), pic(2) + " ff" + pic(4) + "00");
  places.live_settings = [](std::vector<std::string>& texts) { texts.push_back("{\"file\":\"" + pic(3) + "\"}"); };
  // The two are pic(5), which nothing names, and the temp file of pic(7), one second past the
  // hour. pic(8)'s temp file is exactly an hour old and stays.
  EXPECT_EQ(edit_media_tidy(places, kNow), 2);
  for (unsigned keep : {1u, 2u, 3u, 4u, 6u}) EXPECT_TRUE(kvtest::exists(media + "/" + pic(keep))) << keep;
  EXPECT_FALSE(kvtest::exists(media + "/" + pic(5)));
  EXPECT_FALSE(kvtest::exists(media + "/" + pic(7) + ".part-1-2"));
  EXPECT_TRUE(kvtest::exists(media + "/" + pic(8) + ".part-1-2"));
  // Its name is neither a picture's nor a temp file's, so no age makes it go.
  EXPECT_TRUE(kvtest::exists(media + "/notes.txt"));
  EXPECT_EQ(lines, (std::vector<std::string>{"edit media tidy removed=2 temp=1"}));
  // Nothing more to do: no line.
  EXPECT_EQ(edit_media_tidy(places, kNow), 0);
  // The second tidy finds nothing to remove and its check is complete, so the count stays at one.
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(EditMediaTidy, AnUnreadablePlaceKeepsEveryPictureButNotTheTempFiles) {
  add(pic(1), 40 * kDay);
  add(pic(2) + ".part-1-2", 7200);
  // A sparse 300 MB collection file cannot be read for the check.
  {
    const std::string big = dir.file("scenes/Big.json");
    kvtest::write_file(big, "{}");
    // Makes the file 314,572,800 bytes long without writing that much data. This is over
    // kMediaTextFileMax, so read_whole refuses it by size before reading.
    ASSERT_EQ(::truncate(big.c_str(), 300ll * 1024 * 1024), 0);
  }
  // pic(1) is old and unnamed, yet stays because the scenes could not all be read; the one removed
  // is the temp file.
  EXPECT_EQ(edit_media_tidy(places, kNow), 1);
  EXPECT_TRUE(kvtest::exists(media + "/" + pic(1)));
  EXPECT_EQ(lines, (std::vector<std::string>{"edit media tidy removed=1 temp=1 (in-use check incomplete: pictures kept)"}));
  // No scenes folder known, or none there: the same; the line comes even with nothing removed.
  lines.clear();
  // Unlike the checkpoint folder, a scenes folder that is missing makes the check incomplete.
  places.scenes_folder = dir.file("no-scenes");
  EXPECT_EQ(edit_media_tidy(places, kNow), 0);
  places.scenes_folder.clear();
  EXPECT_EQ(edit_media_tidy(places, kNow), 0);
  EXPECT_EQ(lines, (std::vector<std::string>(2, "edit media tidy removed=0 temp=0 (in-use check incomplete: pictures kept)")));
  EXPECT_TRUE(kvtest::exists(media + "/" + pic(1)));
}

TEST_F(EditMediaTidy, SkipsLinksHardLinksAndReadOnlyPictures) {
  const std::string outside = dir.file("outside.png");
  kvtest::write_file(outside, "keep me");
  // The link is left out when the folder is listed, so it never gets as far as the pick.
  kvtest::make_symlink(outside, media + "/" + pic(1));
  const std::string linked = add(pic(2), 40 * kDay);
  // With a second name the file is no longer a plain one. It is picked for its age, but
  // remove_plain_file declines it.
  ASSERT_EQ(::link(linked.c_str(), dir.file("second-name").c_str()), 0);
  const std::string read_only = add(pic(3), 40 * kDay);
  ASSERT_EQ(::chmod(read_only.c_str(), 0400), 0);
  // The ordinary picture shows that the tidy did get to removing, so the others stayed for what
  // they are.
  add(pic(4), 40 * kDay);
  EXPECT_EQ(edit_media_tidy(places, kNow), 1);
  EXPECT_EQ(kvtest::read_file(outside), "keep me");
  EXPECT_TRUE(kvtest::exists(linked));
  EXPECT_TRUE(kvtest::exists(read_only));
  EXPECT_FALSE(kvtest::exists(media + "/" + pic(4)));
}

// Handed to swap_in through the untyped before_remove_param: the file at the first path is renamed
// over the second.
struct Swap {
  std::string from, to;
};
// Runs as the before_remove hook, after the tidy has checked the file and before it removes it.
// The rename puts a different file under the checked name.
void swap_in(void* param) {
  auto* s = static_cast<Swap*>(param);
  ASSERT_EQ(::rename(s->from.c_str(), s->to.c_str()), 0);
}

// The removal must hold to the file that was checked and not to its name.
TEST_F(EditMediaTidy, ANameSwappedAfterTheCheckIsNotRemoved) {
  // A file renamed over the checked name, and a link to a file outside the folder: neither goes.
  const std::string victim = dir.file("precious");
  kvtest::write_file(victim, "outside the folder");
  for (bool as_link : {false, true}) {
    const std::string path = add(pic(1), 40 * kDay);
    const std::string other = dir.file("swap");
    if (as_link)
      kvtest::make_symlink(victim, other);
    else
      kvtest::write_file(other, "another file");
    // Lives on the stack, which is enough because the hook runs only during the edit_media_tidy
    // call below.
    Swap swap{other, path};
    places.before_remove = swap_in;
    places.before_remove_param = &swap;
    // A skipped file is not counted, so the result is 0 and not -1.
    EXPECT_EQ(edit_media_tidy(places, kNow), 0) << as_link;
    struct stat st {};
    // lstat looks at the entry itself; stat would follow the link and could not tell the two cases
    // apart.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << as_link;
    // The entry that was swapped in is still there: a plain file in the first round, a link in the
    // second.
    EXPECT_EQ(S_ISLNK(st.st_mode), as_link);
    EXPECT_EQ(kvtest::read_file(victim), "outside the folder");
    // Clears the name, so the next round starts with a fresh picture.
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

TEST_F(EditMediaTidy, NoUsableFolderGivesMinusOne) {
  places.media_folder.clear();
  EXPECT_EQ(edit_media_tidy(places, kNow), -1);
  places.media_folder = dir.file("missing");
  EXPECT_EQ(edit_media_tidy(places, kNow), -1);
  kvtest::make_symlink(media, dir.file("linked-media"));
  // Goes into the real folder. If the tidy followed the link to it, this old, unnamed picture
  // would be removed, and the check at the end would fail.
  add(pic(1), 40 * kDay);
  places.media_folder = dir.file("linked-media");
  EXPECT_EQ(edit_media_tidy(places, kNow), -1);
  // A file in place of the folder can't be opened as one, so it gives -1 as well.
  kvtest::write_file(dir.file("plain"), "x");
  places.media_folder = dir.file("plain");
  EXPECT_EQ(edit_media_tidy(places, kNow), -1);
  EXPECT_TRUE(kvtest::exists(media + "/" + pic(1)));
  // The -1 comes before any check or removal, so nothing is logged, not even an incomplete check.
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace kvedit
