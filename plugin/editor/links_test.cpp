// Link slots and paste against a host without OBS: the link rules, which sources are slots, the
// list's cap, and each refusal of a paste.
#include "plugin/editor/links.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/editor/change.h"
#include "testing/edit_session_fixture.h"

namespace kvedit {
namespace {

// The defaults make a source that counts as an empty slot: a browser id and no link set. A test
// changes one of the two to make it drop out.
SourceRec browser(unsigned n, bool set = false, const std::string& id = "browser_source") {
  SourceRec s;
  s.uuid = uuid(n);
  s.name = "Browser " + std::to_string(n);
  s.id = id;
  s.link_set = set;
  return s;
}

// The link goes in without JSON escaping, so callers must pass one that needs none.
std::string paste_body(unsigned source, const std::string& link) {
  return "{\"t\":\"edit.paste\",\"v\":1,\"source\":\"" + uuid(source) + "\",\"link\":\"" + link + "\"}";
}

class LinksTest : public EditSessionTest {
 public:
  // Goes through the public entry point, so each test covers the form checks, the snapshot and the
  // change together.
  std::string ask(const std::string& text) { return edit_links_request(editor, text); }
};

TEST(LinkRules, OnlyHttpAddressesWithAHostAndPlainCharactersPass) {
  // The prefix has 18 characters, so the filler brings the link exactly to the limit of 2048, and
  // the case with one more x goes over it.
  const std::string long_ok = "https://a.example/" + std::string(2048 - 18, 'x');
  ASSERT_EQ(long_ok.size(), 2048u);
  struct Case {
    std::string link;
    bool ok;
  } cases[] = {
      {"https://example.com/a?b=1#c", true},
      {"http://example.com", true},
      {long_ok, true},
      {long_ok + "x", false},
      {"ftp://example.com", false},
      {"https://", false},
      {"https:///x", false},
      {"https://?x", false},
      {"https://#x", false},
      {"https://a b", false},
      {"https://a\"b", false},
      {"https://a<b", false},
      {"https://a>b", false},
      {"https://a\\b", false},
      {"https://a`b", false},
      {"https://a\x7f", false},
      {"https://a\xc3\xa9", false},
      {"https://a\tb", false},
      {"HTTPS://example.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_pasteable_link(c.link), c.ok) << c.link;
}

TEST_F(LinksTest, ListsEmptyBrowserSourcesOnlyUpToThirtyTwo) {
  // Sources 2000 to 2039 make 40 slots, eight above the cap. The three added after them each break
  // one slot rule: a link already set, the korvanel_ prefix, a kind other than browser.
  for (unsigned i = 0; i < 40; ++i) host.view.sources.push_back(browser(2000 + i));
  host.view.sources.push_back(browser(3000, true));                   // shows a URL or a local file
  host.view.sources.push_back(browser(3001, false, "korvanel_feed"));  // our own
  host.view.sources.push_back(browser(3002, false, "image_source"));
  const std::string a = ask("{\"t\":\"edit.links\",\"v\":1}");
  EditJson v;
  ASSERT_TRUE(json_read_whole(a, v)) << a;
  EXPECT_EQ(v.find("t")->text, "edit.links");
  ASSERT_EQ(v.find("list")->items.size(), 32u);
  EXPECT_EQ(v.find("list")->items[0].find("uuid")->text, uuid(2000));
  // The last listed entry is the 32nd source added, which shows that the view's order is kept and
  // the cut is made at the end.
  EXPECT_EQ(v.find("list")->items[31].find("name")->text, "Browser 2031");
  // The reader keeps a number's digits as text, so the count is compared as a string.
  EXPECT_EQ(v.find("more")->text, "8");

  reset();
  EXPECT_EQ(ask("{\"t\":\"edit.links\",\"v\":1}"), "{\"t\":\"edit.links\",\"v\":1,\"list\":[]}");
  // Listing works while on air.
  host.view.sources.push_back(browser(2000));
  host.on_air = OnAirState::live;
  EXPECT_EQ(member(ask("{\"t\":\"edit.links\",\"v\":1}"), "t"), "edit.links");
}

TEST_F(LinksTest, BadFormsAreRefusedBeforeOBSIsAsked) {
  // A usable slot is present, so the refusals below come from the request itself and not from a
  // missing source.
  host.view.sources.push_back(browser(2000));
  const std::string u = uuid(2000);
  const char* bad[] = {
      "not json",
      "[1]",
      "{\"t\":\"edit.links\",\"v\":2}",
      "{\"t\":\"edit.links\"}",
      "{\"t\":\"edit.links\",\"v\":1,\"x\":1}",
      "{\"t\":\"edit.other\",\"v\":1}",
      "{\"t\":\"edit.paste\",\"v\":1,\"source\":\"not-a-uuid\",\"link\":\"https://a\"}",
      "{\"t\":\"edit.paste\",\"v\":1,\"link\":\"https://a\"}",
      "{\"t\":\"edit.paste\",\"v\":1,\"source\":\"00002000-0000-4000-8000-000000002000\",\"link\":5}",
      "{\"t\":\"edit.paste\",\"v\":1,\"source\":\"00002000-0000-4000-8000-000000002000\",\"link\":\"https://a\","
      "\"x\":1}",
  };
  for (const char* text : bad) EXPECT_EQ(ask(text), refused("bad_field")) << text;
  EXPECT_EQ(ask(std::string(16385, ' ')), refused("bad_field"));
  EXPECT_EQ(ask(paste_body(2000, "ftp://a")), refused("range"));
  // Neither count has moved, so every text above, the one with the wrong scheme included, was
  // turned down before a snapshot or a change was asked for.
  EXPECT_EQ(host.snapshots, 0);
  EXPECT_EQ(host.changes, 0);
}

TEST_F(LinksTest, PasteFillsAnEmptySlotOnceAndNeverLogsTheLink) {
  host.view.sources.push_back(browser(2000));
  host.view.sources.push_back(browser(2001, false, "text_gdiplus_v2"));
  Change seen;
  // Copies the change while it is being made, because the editor zeroes its own copy of the
  // address afterwards.
  host.during_change = [&](const Change& c) { seen = c; };
  EXPECT_EQ(ask(paste_body(2000, "https://secret.example/k=1")), "{\"t\":\"edit.pasted\",\"v\":1}");
  EXPECT_EQ(seen.type, ChangeType::set_browser_url);
  EXPECT_EQ(seen.source, uuid(2000));
  EXPECT_EQ(seen.url, "https://secret.example/k=1");
  // The first paste left the source with its link set, so a second one is locked. The text source
  // is locked for its kind, and an unknown uuid is gone.
  EXPECT_EQ(ask(paste_body(2000, "https://other.example")), refused("locked"));
  EXPECT_EQ(ask(paste_body(2001, "https://other.example")), refused("locked"));
  EXPECT_EQ(ask(paste_body(2999, "https://other.example")), refused("gone"));
  // Of the four pastes only the first got as far as the host's change.
  EXPECT_EQ(host.changes, 1);
  ASSERT_FALSE(host.lines.empty());
  EXPECT_EQ(host.lines.back(), "edit local paste ok");
  for (const std::string& line : host.lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(LinksTest, PasteIsRefusedByWhatIsOnAirAndWhenOBSFails) {
  // The host code matters in the last two rows only, where the paste reaches the change: 1 is
  // answered as gone, 4 as not_applied. In the rows with -1 an output ends the paste first.
  struct Case {
    OnAirState before;
    bool starts_during;  // an output starts between the on-air test and the change
    int host_code;
    std::string answer;
  } cases[] = {
      {OnAirState::live, false, -1, refused("live")},
      {OnAirState::vcam, false, -1, refused("output", ",\"which\":\"vcam\"")},
      {OnAirState::starting, false, -1, refused("starting")},
      {OnAirState::idle, true, -1, refused("output", ",\"which\":\"recording\"")},
      {OnAirState::idle, false, 1, refused("gone")},
      {OnAirState::idle, false, 4, refused("not_applied")},
  };
  for (const Case& c : cases) {
    // The reset must also drop the hook of the row before, which refers to that round's own
    // counter.
    reset();
    host.view.sources.push_back(browser(2000));
    host.on_air = c.before;
    host.change_result = c.host_code;
    int asked = 0;
    if (c.starts_during)
      host.during_on_air_state = [&] {
        // The first query is paste_answer's own test and still sees idle. The second comes from
        // apply_guarded, and by then a recording has started.
        if (++asked == 2) host.on_air = OnAirState::recording;
      };
    EXPECT_EQ(ask(paste_body(2000, "https://a.example")), c.answer) << c.answer;
    // Whatever the refusal, the source must still be empty, so that a later paste can use it.
    EXPECT_FALSE(host.view.sources.back().link_set);
    // Refusals for an output return before the log line is written, so only the rows with a host
    // code are checked here.
    if (c.host_code > 0) EXPECT_EQ(host.lines.back(), "edit local paste refused " + member(c.answer, "code"));
  }
  reset();
  host.view.sources.push_back(browser(2000));
  // Without a snapshot both requests give the same refusal, as neither can look at the sources.
  host.snapshot_ok = false;
  EXPECT_EQ(ask(paste_body(2000, "https://a.example")), refused("obs_closed"));
  EXPECT_EQ(ask("{\"t\":\"edit.links\",\"v\":1}"), refused("obs_closed"));
}

}  // namespace
}  // namespace kvedit
