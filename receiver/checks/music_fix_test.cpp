/*
 * Tests the music fix handler and its JSON text against a scripted plug-in, so no OBS has to run.
 * A rig stores one check result from a testdata file; each post then goes through the handler,
 * which may call the scripted command and write its outcome back into that result. The tests look
 * at four things: the reply, the status, the commands the plug-in received, and the stale note,
 * offer and undo mask left in the result.
 */
#include "receiver/checks/music_fix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvchecks {
namespace {

const std::string kOutOfDate = "{\"error\":\"That result is out of date. Run the check again on your Gaming PC.\"}";

// The plug-in's side of one text command, as scripted by a test.
struct Plugin {
  bool ok = true;
  std::string answer, error;
  int status = 200;
  std::vector<std::string> commands;
  std::function<void()> during;  // runs while the command "waits" for OBS
  // The lambda holds a pointer to this Plugin, so the Plugin must outlive it. The script is read
  // at call time, after `during` has run, so a test can change the fields between posts.
  MusicCommand command() {
    return [this](const std::string& c, std::string& a, std::string& e, int& s) {
      commands.push_back(c);
      if (during) during();
      a = answer;
      e = error;
      s = status;
      return ok;
    };
  }
};

struct FixRig {
  MusicCheckResult r;
  Plugin plugin;
  int status = 200;
  FixRig() { store(); }
  // Stores with sending generation 7 and OBS value 42, the defaults of post and json, so a fresh
  // rig is not stale. Calling it again mid-command plays a newer check result.
  void store() {
    music_check_run(r, kvtest::read_file(kvtest::source_dir() + "/receiver/checks/testdata/music_diagnosis_full.json"), 7,
                    42, 9);
  }
  std::string post(const std::string& body, const char* method = "POST", std::uint32_t sending = 7, std::int32_t obs = 42) {
    // Reset for each post, so a status left by an earlier one can't pass for this one's.
    status = 200;
    return api_musicfix(r, method, body, sending, obs, status, plugin.command());
  }
  std::string json(std::uint32_t sending = 7, std::int32_t obs = 42) { return music_fix_json(r, sending, obs); }
};

TEST(MusicFixJson, MembersInOrder) {
  MusicCheckResult empty;
  EXPECT_EQ(music_fix_json(empty, 0, 0), "");
  // A remembered undo is enough to produce output even when no check result is stored.
  empty.undo_mask = 2;
  EXPECT_EQ(music_fix_json(empty, 0, 0), "{\"source\":\"\",\"lines\":[],\"undo\":2}");

  FixRig rig;
  const std::string text = rig.json();
  EXPECT_EQ(text.rfind("{\"source\":\"Checked 'Spotify' (name match) on your Streaming PC. Other music sources: 2.\","
                       "\"lines\":[{\"tone\":\"ok\",\"head\":\"Your stream hears your music (track 1).\",\"fix\":\"\"},",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("]"), std::string::npos);
  // Matching the very end of the text proves that the fix offer is the last member.
  const std::string tail = "\"}],\"fix\":{\"id\":8,\"tracks\":1,\"other\":false}}";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const kvobsimport::Json parsed = kvobsimport::json_parse(text);
  EXPECT_EQ(parsed.member("lines").size(), 4u);
  EXPECT_EQ(parsed.member("lines").values[1].member("tone").as_string(), "bad");
  EXPECT_FALSE(parsed.has("stale"));
  EXPECT_FALSE(parsed.has("undo"));

  // A new sending generation makes it stale, and a stale result offers no fix.
  const kvobsimport::Json stale = kvobsimport::json_parse(rig.json(8, 42));
  EXPECT_EQ(stale.member("stale").as_string(),
            "Korvanel restarted sending since this check. Run it again on your Gaming PC.");
  EXPECT_FALSE(stale.has("fix"));
  // Index 1 puts the stale note right after "source", ahead of the lines.
  EXPECT_EQ(stale.index_of("stale"), 1);
}

// All cases share one rig, so they also show that a refusal leaves offer 8 usable: the post at the
// end still succeeds.
TEST(ApiMusicfix, RefusalsBeforeOBS) {
  FixRig rig;
  struct Case {
    const char* what;
    std::string method, body;
    int status;
    std::string reply;
  };
  const std::string bad = "{\"error\":\"Bad request.\"}";
  // A malformed body gives 400, while a readable fix request whose id doesn't match the offer
  // gives 409, a missing id included. The fix body is 19 bytes, so 110 blanks make 129, one over
  // the limit. The id 4294967304 is 2^32 + 8 and would pass as 8 if it were cut to 32 bits.
  const std::vector<Case> cases = {
      {"GET", "GET", "", 405, "{\"error\":\"method\"}"},
      {"129 bytes", "POST", "{\"do\":\"fix\",\"id\":8}" + std::string(110, ' '), 413, "{\"error\":\"Request too large.\"}"},
      {"not JSON", "POST", "fix", 400, bad},
      {"a byte after the object", "POST", "{\"do\":\"fix\",\"id\":8}x", 400, bad},
      {"upper case", "POST", "{\"do\":\"FIX\",\"id\":8}", 400, bad},
      {"no do", "POST", "{\"id\":8}", 400, bad},
      {"128 blanks", "POST", std::string(128, ' '), 400, bad},
      {"no id", "POST", "{\"do\":\"fix\"}", 409, kOutOfDate},
      {"negative id", "POST", "{\"do\":\"fix\",\"id\":-3}", 409, kOutOfDate},
      {"id as text", "POST", "{\"do\":\"fix\",\"id\":\"8\"}", 409, kOutOfDate},
      {"another id", "POST", "{\"do\":\"fix\",\"id\":9}", 409, kOutOfDate},
      {"id beyond 32 bits", "POST", "{\"do\":\"fix\",\"id\":4294967304}", 409, kOutOfDate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rig.post(c.body, c.method.c_str()), c.reply);
    EXPECT_EQ(rig.status, c.status);
  }
  EXPECT_TRUE(rig.plugin.commands.empty());
  // 128 bytes are read: white space after the object is allowed.
  rig.plugin.answer = "{\"t\":\"mc.ok\",\"did\":\"fix\",\"tracks\":1,\"undo\":1,\"on_air\":false}";
  const std::string body = "{\"do\":\"fix\",\"id\":8}";
  EXPECT_EQ(rig.post(body + std::string(128 - body.size(), ' ')), "{\"ok\":1}");
  EXPECT_EQ(rig.status, 200);
}

TEST(ApiMusicfix, FeedRestartMakesTheFixOutOfDate) {
  FixRig rig;
  // The id is right, but the request comes with generation 8 against the stored 7. The post itself
  // writes the stale note into the result, and the plug-in isn't asked.
  EXPECT_EQ(rig.post("{\"do\":\"fix\",\"id\":8}", "POST", 8, 42), kOutOfDate);
  EXPECT_EQ(rig.status, 409);
  EXPECT_EQ(rig.r.stale_note, "Korvanel restarted sending since this check. Run it again on your Gaming PC.");
  EXPECT_TRUE(rig.plugin.commands.empty());
}

TEST(ApiMusicfix, FixThenUndo) {
  FixRig rig;
  // The mask in the plug-in's answer becomes the remembered undo, and success withdraws the offer,
  // because the check no longer describes the routing.
  rig.plugin.answer = "{\"t\":\"mc.ok\",\"did\":\"fix\",\"tracks\":2,\"undo\":2,\"on_air\":false}";
  EXPECT_EQ(rig.post("{\"do\":\"fix\",\"id\":8}"), "{\"ok\":1}");
  EXPECT_EQ(rig.plugin.commands, std::vector<std::string>{"mc fix 8"});
  kvobsimport::Json j = kvobsimport::json_parse(rig.json());
  EXPECT_EQ(j.member("stale").as_string(), "Music routing changed. Run the check again on your Gaming PC.");
  EXPECT_FALSE(j.has("fix"));
  EXPECT_EQ(j.member("undo").text, "2");

  // Undo carries no id. The answer's mask 0 removes the undo member, and on_air true adds the last
  // sentence of the note.
  rig.plugin.answer = "{\"t\":\"mc.ok\",\"did\":\"undo\",\"tracks\":2,\"undo\":0,\"on_air\":true}";
  EXPECT_EQ(rig.post("{\"do\":\"undo\"}"), "{\"ok\":1}");
  EXPECT_EQ(rig.plugin.commands.back(), "mc undo");
  j = kvobsimport::json_parse(rig.json());
  EXPECT_EQ(j.member("stale").as_string(),
            "Music routing put back. Run the check again on your Gaming PC. Something started in OBS at the same "
            "moment, so check your sound.");
  EXPECT_FALSE(j.has("undo"));
}

TEST(ApiMusicfix, PluginFailures) {
  struct Case {
    const char* what;
    std::string body, error, answer;
    int sent;
    // A bit mask with bit 0 for track 1: 5 is binary 101, which the "undo lost" reply spells out
    // as "track 1, 3".
    std::uint32_t undo_before;
    int status;
    std::string reply;
    std::uint32_t undo_after;
    bool note_kept;  // the result's note and offer stay as they were
  };
  // An answer that carries "undo" replaces the remembered mask even on failure (5 becomes 0, 0
  // becomes 4); an empty answer leaves it alone. Known plug-in errors are reworded for the user,
  // others pass through as they are.
  const std::vector<Case> cases = {
      {"old plug-in", "{\"do\":\"fix\",\"id\":8}", "Unknown card command", "", 409, 3, 409,
       "{\"error\":\"Restart OBS to finish updating Korvanel, then try again.\"}", 3, true},
      {"undo lost", "{\"do\":\"undo\"}", "There is nothing to undo.",
       "{\"t\":\"mc.error\",\"why\":\"There is nothing to undo.\",\"undo\":0}", 409, 5, 409,
       "{\"error\":\"OBS was restarted, so Undo is gone. To put it back, turn on track 1, 3 for your music source in "
       "OBS > Edit > Advanced Audio Properties.\"}",
       0, true},
      {"nothing to undo, none remembered", "{\"do\":\"undo\"}", "There is nothing to undo.",
       "{\"t\":\"mc.error\",\"why\":\"There is nothing to undo.\",\"undo\":0}", 409, 0, 409,
       "{\"error\":\"There is nothing to undo.\"}", 0, true},
      {"busy", "{\"do\":\"fix\",\"id\":8}", "busy", "", 409, 1, 409, "{\"error\":\"Korvanel is busy. Try again.\"}", 1, true},
      {"refused in OBS", "{\"do\":\"fix\",\"id\":8}",
       "Stop streaming, recording, replay buffer, virtual camera and projector, then try again.",
       "{\"t\":\"mc.error\",\"why\":\"Stop streaming, recording, replay buffer, virtual camera and projector, then try "
       "again.\",\"undo\":4}",
       409, 0, 409,
       "{\"error\":\"Stop streaming, recording, replay buffer, virtual camera and projector, then try again.\"}", 4, true},
      {"silence", "{\"do\":\"fix\",\"id\":8}", "OBS didn't answer. Is OBS open with Korvanel?", "", 504, 1, 504,
       "{\"error\":\"OBS didn't answer. Check the tracks in OBS before trying again.\"}", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixRig rig;
    rig.r.undo_mask = c.undo_before;
    rig.plugin.ok = false;
    rig.plugin.error = c.error;
    rig.plugin.answer = c.answer;
    rig.plugin.status = c.sent;
    EXPECT_EQ(rig.post(c.body), c.reply);
    EXPECT_EQ(rig.status, c.status);
    EXPECT_EQ(rig.r.undo_mask, c.undo_after);
    if (c.note_kept) {
      EXPECT_EQ(rig.r.stale_note, "");
      EXPECT_EQ(rig.r.fix_id, 8u);
    } else {
      // After a 504 nobody knows whether OBS changed the tracks, so the offer is withdrawn and the
      // note asks for a look in OBS.
      EXPECT_EQ(rig.r.stale_note, "OBS didn't answer. Check the tracks in OBS before trying again.");
      EXPECT_EQ(rig.r.fix_id, 0u);
    }
  }
}

TEST(ApiMusicfix, AnAnswerAfterANewerResultLeavesItsOffer) {
  FixRig rig;
  rig.plugin.answer = "{\"t\":\"mc.ok\",\"did\":\"fix\",\"tracks\":1,\"undo\":1,\"on_air\":false}";
  // The reloaded result offers id 8 again, so the id alone can't tell the two results apart. The
  // newer one must keep its offer and get no stale note, yet the undo mask is still taken over,
  // since it describes OBS and not the check.
  rig.plugin.during = [&] { rig.store(); };  // the gaming PC's next check lands while OBS works
  EXPECT_EQ(rig.post("{\"do\":\"fix\",\"id\":8}"), "{\"ok\":1}");
  EXPECT_EQ(rig.r.stale_note, "");
  EXPECT_EQ(rig.r.fix_id, 8u);
  EXPECT_EQ(rig.r.undo_mask, 1u);
  // And a timeout after a clear leaves the cleared result alone.
  rig.plugin.ok = false;
  rig.plugin.status = 504;
  // The undo mask of 1 from the first half outlives both the clear and the unanswered command.
  rig.plugin.during = [&] { music_check_clear(rig.r); };
  EXPECT_EQ(rig.post("{\"do\":\"undo\"}"),
            "{\"error\":\"OBS didn't answer. Check the tracks in OBS before trying again.\"}");
  EXPECT_EQ(rig.r.stale_note, "");
  EXPECT_EQ(rig.r.undo_mask, 1u);
}

}  // namespace
}  // namespace kvchecks
