/*
 * Checks that a blob list survives being written and read back, and where each limit of the reader
 * lies. The cases start from one valid list of three entries and mostly change a single thing, so
 * a failing name points at one rule. Results are compared as "ok" or the text of the error.
 */
#include "receiver/obsimport/import_records.h"

#include <gtest/gtest.h>

#include <string>

#include "receiver/obsimport/setup_test_support.h"

namespace kvobsimport {
namespace {

using test::outcome;

std::string digest(char c) { return std::string(64, c); }

// The first two sizes add up to 30, which is why the 2 GiB cases below subtract 30 to land on the
// limit and 29 to pass it by one.
std::vector<BlobEntry> valid_list() { return {{digest('a'), 10}, {digest('b'), 20}, {digest('c'), 30}}; }

TEST(BlobList, WritesAndReadsBack) {
  const std::vector<BlobEntry> list = valid_list();
  const Json json = blob_list_json(list);
  // 12 characters before the digest, 64 of digest and 17 after it make 93. This pins the member
  // order and the absence of spaces.
  EXPECT_EQ(json.to_string().substr(0, 93), "[{\"sha256\":\"" + digest('a') + "\",\"size\":10},{\"sh");
  const std::vector<BlobEntry> back = blob_list_read(json);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[2].sha256, digest('c'));
  EXPECT_EQ(back[2].size, 30u);
  // The texts may carry a file's digest.
  EXPECT_EQ(outcome([] { blob_list_read(blob_list_json({{digest('a'), 1}, {digest('a'), 1}, {digest('a'), 1}})); }), "ok");
}

TEST(BlobList, Limits) {
  const auto with = [](auto change) {
    std::vector<BlobEntry> list = valid_list();
    change(list);
    return blob_list_json(list);
  };
  // These lists are changed as JSON, because the unsigned size of a BlobEntry cannot hold a
  // fraction, a negative number or a text.
  Json fraction = blob_list_json(valid_list());
  fraction.values[2].set("size", json_make_number("1.0"));
  Json negative = blob_list_json(valid_list());
  negative.values[1].set("size", json_make_number("-1"));
  Json text_size = blob_list_json(valid_list());
  text_size.values[0].set("size", json_make_string("10"));
  Json no_digest = blob_list_json(valid_list());
  no_digest.values[2].erase("sha256");
  Json object = json_make_object();
  // In the two long lists, 60 letters and a four-digit number from 1003 on give 64-digit digests
  // that all differ, so only the entry count is tested.
  const struct {
    const char* name;
    Json list;
    const char* result;
  } cases[] = {
      {"514 entries", with([](auto& l) { for (int i = 3; i < 514; ++i) l.push_back({std::string(60, 'd') + std::to_string(1000 + i), 1}); }), "ok"},
      {"515 entries", with([](auto& l) { for (int i = 3; i < 515; ++i) l.push_back({std::string(60, 'd') + std::to_string(1000 + i), 1}); }), "Invalid import"},
      {"one entry", with([](auto& l) { l.resize(1); }), "Invalid import"},
      {"not an array", object, "Invalid import"},
      {"empty text", with([](auto& l) { l[0].size = 0; }), "Invalid import"},
      {"text of 16 MiB", with([](auto& l) { l[1].size = 16777216; }), "ok"},
      {"text of 16 MiB + 1", with([](auto& l) { l[1].size = 16777217; }), "Invalid import"},
      {"empty file", with([](auto& l) { l[2].size = 0; }), "ok"},
      {"2 GiB in all", with([](auto& l) { l[2].size = 2147483648ull - 30; }), "ok"},
      {"past 2 GiB", with([](auto& l) { l[2].size = 2147483648ull - 29; }), "Invalid import"},
      {"file digests repeated", with([](auto& l) { l.push_back(l[2]); }), "Invalid import"},
      {"upper-case digest", with([](auto& l) { l[2].sha256 = digest('C'); }), "Invalid import"},
      {"short digest", with([](auto& l) { l[2].sha256.pop_back(); }), "Invalid import"},
      {"missing digest", no_digest, "Invalid import"},
      {"size 1.0", fraction, "Invalid number"},
      {"negative size", negative, "Invalid number"},
      {"size as text", text_size, "Invalid number"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome([&] { blob_list_read(c.list); }), c.result) << c.name;
}

}  // namespace
}  // namespace kvobsimport
