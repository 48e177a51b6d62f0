#include "receiver/checks/vod_guide.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvvod {
namespace {

// One process: the hook is put in once, so the cases run in this order in one test.
TEST(VodGuide, ThePageHookAnswersItsPathAndHandsOnTheRest) {
  std::vector<std::string> asked;
  bool folder_has_page = false;
  // Captures by reference, so the test can change the folder's contents after installation; the
  // captured locals must outlive every call.
  FileHook server = [&](std::string_view path, std::string& body) {
    asked.emplace_back(path);
    if (path == "/live.html" || (folder_has_page && path == "/vod-guide.html")) {
      body = "file " + std::string(path);
      return true;
    }
    return false;
  };
  hook(server);
  std::string body;
  ASSERT_TRUE(server("/vod-guide.html", body));
  EXPECT_EQ(body, page());
  // Near misses in case, trailing slash and length show that the path must match exactly.
  for (const char* other : {"/VOD-guide.html", "/vod-guide.html/", "/vod-guide.htm", "/live.html"}) {
    asked.clear();
    body.clear();
    EXPECT_EQ(server(other, body), std::string(other) == "/live.html") << other;
    // One entry means the earlier hook was asked once, with the path unaltered.
    EXPECT_EQ(asked, std::vector<std::string>{other});
  }
  folder_has_page = true;
  ASSERT_TRUE(server("/vod-guide.html", body));
  EXPECT_EQ(body, "file /vod-guide.html");

  // A second hook changes nothing: the previous hook is still the server's first one.
  FileHook again = server;
  // The copy already leads through the page hook; chaining it again could make that hook its own
  // predecessor.
  hook(again);
  asked.clear();
  EXPECT_TRUE(again("/live.html", body));
  EXPECT_EQ(asked.size(), 1u);
}

TEST(VodGuide, ThePageHasItsPartsInOrder) {
  const std::string& p = page();
  std::size_t at = 0;
  for (const char* piece :
       {"<title>Keep music off your VODs</title>", "kv.css", "max-width: 460px", "forced-colors",
        "<body class=\"app\">\n<!--KV_TOKEN-->", "Streaming PC", "OBS help",
        "Keep music off your VODs: 2 settings in OBS", "Korvanel: Music", "You need both.", "Find your live track",
        "Settings &gt; Output &gt; Streaming &gt; Audio Track", "Take music off the VOD track", "Done it",
        "Edit &gt; Advanced Audio Properties", "Korvanel: Game", "Mic/Aux", "Turn on Twitch VOD Track",
        "Hotkeys", "Replay Buffer", "My Output Mode says Simple", "Twitch VOD Track (Uses Track 2)",
        "Run Music check (Preview)", "Check my music", "Fix music routing", "Undo music routing fix",
        "href=\"live.html\"", "The Done it ticks are your own notes. They stay on this PC only.",
        "Then check one Twitch VOD yourself.",
        "Twitch only. YouTube and Kick don't use a VOD track: there, music stays in the replay.",
        "kv_vodguide_done"}) {
    const std::size_t next = p.find(piece, at);
    ASSERT_NE(next, std::string::npos) << piece;
    // The next search starts at this match's first character, so pieces may overlap but never go
    // backwards.
    at = next;
  }
  // The loop already found the marker, so equal first and last positions mean exactly one.
  EXPECT_EQ(p.find("<!--KV_TOKEN-->"), p.rfind("<!--KV_TOKEN-->"));
}

}  // namespace
}  // namespace kvvod
