// The restore file: what it holds for each kind of record, and the texts it refuses.
#include "plugin/livestudio/restore.h"

#include <gtest/gtest.h>

namespace kvls {
namespace {

// Every field differs from its default, so a field lost in writing or reading shows up when
// records are compared.
Restore full() {
  Restore r;
  r.profile = "Main";
  r.collection = "Scenes";
  r.device_saved = true;
  r.before_id = "default", r.before_name = "Default";
  r.set_id = "sink_b", r.set_name = "Headset B";
  r.vcam_by_us = true;
  // 0 and 2 are the lowest and highest monitoring types the parser takes; the refusal cases below
  // try -1 and 3.
  r.sources = {{"0c6a-1", 0}, {"0c6a-2", 2}};
  r.peers = {"Other", "Third"};
  return r;
}

TEST(RestoreFile, RoundTripsEveryField) {
  const Restore r = full();
  const std::string text = restore_text(r);
  // Comparing the whole text also pins the line order: peers follow the device pair, and sources
  // come last.
  EXPECT_EQ(text,
            "kv-livestudio 1\nprofile\tMain\ncollection\tScenes\ndevice_before\tdefault\tDefault\n"
            "device_set\tsink_b\tHeadset B\npeer\tOther\npeer\tThird\nvcam_by_us\t1\nsrc\t0c6a-1\t0\nsrc\t0c6a-2\t2\n");
  Restore back;
  ASSERT_TRUE(restore_parse(text, &back));
  EXPECT_EQ(back, r);
}

TEST(RestoreFile, WithoutTheDeviceNoPeersAreWritten) {
  Restore r = full();
  // The device names and peers stay filled in, so the flag alone must keep their lines out. A
  // false vcam_by_us likewise leaves no line, rather than a 0.
  r.device_saved = false;
  r.vcam_by_us = false;
  EXPECT_EQ(restore_text(r), "kv-livestudio 1\nprofile\tMain\ncollection\tScenes\nsrc\t0c6a-1\t0\nsrc\t0c6a-2\t2\n");
}

TEST(RestoreFile, ControlCharactersInValuesBecomeSpaces) {
  Restore r;
  // Each control character becomes one space, and the last one stays as a trailing space. Left as
  // it was, the tab would split the name into two fields, which the parser refuses.
  r.profile = "My\tlive\nprofile\r";
  Restore back;
  ASSERT_TRUE(restore_parse(restore_text(r), &back));
  EXPECT_EQ(back.profile, "My live profile ");
}

TEST(RestoreFile, AcceptedForms) {
  struct Case {
    const char* what;
    std::string text;
    bool vcam;
    std::size_t sources;
  } cases[] = {
      {"empty lines before the header", "\n\nkv-livestudio 1\nprofile\tP\n", false, 0},
      {"Windows line ends", "kv-livestudio 1\r\nprofile\tP\r\nsrc\tu1\t1\r\n", false, 1},
      {"vcam_by_us 0", "kv-livestudio 1\nvcam_by_us\t0\n", false, 0},
      {"no final line feed", "kv-livestudio 1\nvcam_by_us\t1", true, 0},
      {"a 63-character uuid", "kv-livestudio 1\nsrc\t" + std::string(63, 'a') + "\t2\n", false, 1},
  };
  for (const Case& c : cases) {
    // A fresh record per case, so the expected values can only come from that case's text or the
    // defaults.
    Restore r;
    EXPECT_TRUE(restore_parse(c.text, &r)) << c.what;
    EXPECT_EQ(r.vcam_by_us, c.vcam) << c.what;
    EXPECT_EQ(r.sources.size(), c.sources) << c.what;
  }
}

TEST(RestoreFile, InvalidFilesAreRefusedAndLeaveAnEmptyRecord) {
  std::string garbage(1 << 20, '\0');
  // The same bytes on every run, starting 7, 138, 18. As 251 is prime, each run of 251 bytes holds
  // every value from 0 to 250, so zero bytes, tabs and line ends are all among them.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) % 251);
  struct Case {
    const char* what;
    // A std::string keeps its length, so the zero bytes in the garbage don't cut the text short.
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"only empty lines", "\n\r\n\n"},
      {"a trailing space after the header", "kv-livestudio 1 \nprofile\tP\n"},
      {"another version", "kv-livestudio 2\n"},
      {"a src of type 3", "kv-livestudio 1\nsrc\tu1\t3\n"},
      {"a src of type -1", "kv-livestudio 1\nsrc\tu1\t-1\n"},
      {"a src without a uuid", "kv-livestudio 1\nsrc\t\t0\n"},
      {"a 64-character uuid", "kv-livestudio 1\nsrc\t" + std::string(64, 'a') + "\t2\n"},
      {"device_before without device_set", "kv-livestudio 1\ndevice_before\tdefault\tDefault\n"},
      {"device_set without device_before", "kv-livestudio 1\ndevice_set\ts\tS\n"},
      {"a tab in a profile name", "kv-livestudio 1\nprofile\tMy\tprofile\n"},
      {"an unknown key", "kv-livestudio 1\ncolour\tred\n"},
      {"a key with too few fields", "kv-livestudio 1\npeer\n"},
      {"1 MiB of garbage", garbage},
      {"garbage after a header", "kv-livestudio 1\n" + garbage},
  };
  for (const Case& c : cases) {
    // Starting from a filled record proves the reset: an untouched or half-filled one would differ
    // from Restore{}.
    Restore r = full();
    EXPECT_FALSE(restore_parse(c.text, &r)) << c.what;
    EXPECT_EQ(r, Restore{}) << c.what;
  }
}

}  // namespace
}  // namespace kvls
