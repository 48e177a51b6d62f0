#include "receiver/core/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvlog {
namespace {

TEST(LogText, ControlCharactersAndBrokenUtf8BecomeQuestionMarks) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Gaming Rig", "Gaming Rig"},
      {"J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x8E\xAE", "J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x8E\xAE"},  // ü, €, emoji
      {"a\nkv_receiver: stopped", "a?kv_receiver: stopped"},
      {"a\r\tb", "a??b"},
      {"\x1b[2Jred", "?[2Jred"},
      {"del\x7f", "del?"},
      {"c1 \xC2\x9B" "31m", "c1 ?31m"},                 // U+009B, the one-character CSI
      {"sep \xE2\x80\xA8 \xE2\x80\xA9", "sep ? ?"},   // line and paragraph separators
      {"raw \x9B\xFF\xC3", "raw ???"},                // bytes that are not UTF-8
      {"overlong \xC0\xAF", "overlong ??"},
      {std::string("nul\0x", 5), "nul?x"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.in), c.out) << c.in;
}

TEST(LogText, EveryLineLosesTerminalEscapesButKeepsItsOwnLineFeeds) {
  std::vector<std::string> got;
  set_sink([&](bool, std::string_view t) { got.emplace_back(t); });
  out("title \"%s\"\n\n  code\n", "x\x1b]0;owned\x07" "\xC2\x85y");
  set_sink(nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "title \"x?]0;owned??y\"\n\n  code\n");
}

}  // namespace
}  // namespace kvlog
