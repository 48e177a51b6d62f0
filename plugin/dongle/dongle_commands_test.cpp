// The dongle.* commands, the status object and the settings file, on an engine of its own (fake
// device specs, or the stand-in V4L2 device where a capture must run).
#include "plugin/dongle/dongle_commands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "plugin/dongle/devices.h"
#include "plugin/dongle/dongle_util.h"
#include "receiver/core/jpeg.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "testing/video_capture_standin.h"

namespace kvdongle {
namespace {

// Guards g_lines: keep_line adds under it and log_lines returns a copy, so a test can look through
// the lines while logging goes on.
std::mutex g_mu;
std::vector<std::string> g_lines;
void keep_line(const char* line) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.emplace_back(line);
}
std::vector<std::string> log_lines() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_lines;
}

// A device that is listed but never opens.
KvdDeviceSpec fake_spec(const std::string& id, const std::string& display, const std::string& info_name,
                        const std::string& chip, int usb) {
  KvdDeviceSpec d;
  d.id = id;
  d.display_name = display;
  // The failing open lets a test pick a listed device and get the "Couldn't open" reply without
  // any capture.
  d.open_device = [](kvd_device&) { return -1; };
  // Captures copies of the strings, since the callback is stored in the spec and runs after the
  // arguments of fake_spec are gone.
  d.info = [=] {
    kvd_info i;
    std::snprintf(i.name, sizeof i.name, "%s", info_name.c_str());
    std::snprintf(i.chip, sizeof i.chip, "%s", chip.c_str());
    i.usb = usb;
    return i;
  };
  return d;
}

// Each test gets a fresh engine and temporary folder, while the captured log lines are global and
// so are cleared in SetUp. Requests go straight to dongle_command, which leaves the live flag as
// the test set it; only the dispatch test goes through the refresh.
class DongleCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    set_dongle_log_sink(keep_line);
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.clear();
  }
  void TearDown() override {
    engine.stop();
    set_dongle_log_sink(nullptr);
  }
  // Passes no place for picture bytes, so a dongle.preview sent this way reports a length of 0.
  std::string cmd(const std::string& line) { return dongle_command(engine, line, nullptr); }
  // Makes the engine hold a chosen device without capturing (for the settings a set changes).
  void choose(const std::string& id) {
    // Only the id is set: no settings are loaded and no device is opened, so the engine keeps the
    // values the test gave it.
    std::lock_guard<std::mutex> lock(engine.state_mutex);
    engine.device_id = id;
  }
  std::string status() {
    // dongle_status_json expects its caller to hold this lock. A test must therefore leave its own
    // locked block before calling status, or it deadlocks.
    std::lock_guard<std::mutex> lock(engine.state_mutex);
    return dongle_status_json(engine, KvdEngine::now_ns());
  }

  // Declared before the engine, so the engine is destroyed first, while its settings folder is
  // still there.
  kvtest::TempDir dir;
  KvdEngine engine;
};

TEST(DongleReplies, EscapeAndShapes) {
  // The third input is given a length of 13 so that it includes the terminating zero byte: tab,
  // newline, byte 1 and zero are all dropped. Quotes and backslashes are escaped, and bytes of
  // 0x80 and above pass unchanged, even a lone 0xFF that is not valid UTF-8.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {std::string("tab\there\nnl\x01", 13), "tabherenl"},
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(dongle_json_escape(c.in), c.out) << c.in;
  EXPECT_EQ(dongle_ok_reply(""), "{\"t\":\"ok\",\"ok\":true}");
  // The extra text goes in as it is, so the caller brings the leading comma and does the escaping,
  // whereas the error reply escapes its message itself.
  EXPECT_EQ(dongle_ok_reply(",\"scene\":\"S\""), "{\"t\":\"ok\",\"ok\":true,\"scene\":\"S\"}");
  EXPECT_EQ(dongle_error_reply("Say \"hi\""), "{\"t\":\"error\",\"ok\":false,\"error\":\"Say \\\"hi\\\"\"}");
}

TEST(DongleReplies, StringFields) {
  // Covers the reader's loose spots: spaces around the colon are allowed, a number is not a text,
  // a missing end quote gives the rest of the line, and a text longer than the limit of 31 is cut,
  // not refused.
  const struct {
    std::string line;
    bool present;
    std::string text;
  } cases[] = {
      {R"({"t":"dongle.get"})", true, "dongle.get"},
      {R"({"t" : "x"})", true, "x"},
      {R"({"t":5})", false, ""},
      {R"({"x":1})", false, ""},
      {R"({"t":"no end)", true, "no end"},
      {R"({"t":"a\"b"})", true, "a\\"},  // no escapes: the text ends at the next quote
      {R"({"t":")" + std::string(40, 'k') + "\"}", true, std::string(31, 'k')},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(kvd_json_text(c.line, "t", 31, &out), c.present) << c.line;
    // The output is compared only when the field was found; what it holds otherwise is left open.
    if (c.present) {
      EXPECT_EQ(out, c.text) << c.line;
    }
  }
}

TEST_F(DongleCommands, KindsAndSimpleReplies) {
  const std::string ok = "{\"t\":\"ok\",\"ok\":true}";
  // The cases run in order on one engine, with no device listed or chosen. That is why any "sel"
  // is answered as unplugged, and why accepted settings give a plain ok: without a device there is
  // no line to save. The offset limit is inclusive, so 500 and -500 pass while 500.5 does not.
  const struct {
    std::string line, reply;
  } cases[] = {
      {R"({"t":"dongle.nope"})", kDongleUnknownReply},
      {R"({"x":1})", kDongleUnknownReply},
      // A kind of 32 characters is cut to 31 and so is none of the five.
      {R"({"t":"dongle.get)" + std::string(22, 'x') + "\"}", kDongleUnknownReply},
      {R"({"t":"dongle.live","on":false})", ok},
      {R"({"t":"dongle.set"})", ok},
      {R"({"t":"dongle.set","done":false})", ok},
      {R"({"t":"dongle.set","check":1})", ok},
      {R"({"t":"dongle.set","range":"Auto"})", dongle_error_reply("Unknown colour range.")},
      {R"({"t":"dongle.set","offset_ms":500.5})", dongle_error_reply("That's more than half a second.")},
      {R"({"t":"dongle.set","offset_ms":-500.5})", dongle_error_reply("That's more than half a second.")},
      {R"({"t":"dongle.set","offset_ms":nan})", dongle_error_reply("That's more than half a second.")},
      {R"({"t":"dongle.set","offset_ms":500})", ok},
      {R"({"t":"dongle.set","offset_ms":-500})", ok},
      {R"({"t":"dongle.set","buffer":1.5})", dongle_error_reply("The buffer is 1 or 2 frames.")},
      {R"({"t":"dongle.set","buffer":0})", dongle_error_reply("The buffer is 1 or 2 frames.")},
      {R"({"t":"dongle.set","buffer":3})", dongle_error_reply("The buffer is 1 or 2 frames.")},
      {R"({"t":"dongle.set","buffer":2})", ok},
      {R"({"t":"dongle.set","add_to_scene":0})", ok},
      {R"({"t":"dongle.set","add_to_scene":1})", dongle_error_reply("Pick a dongle first.")},
      {R"({"t":"dongle.set","sel":"mf-0000000000000001"})", dongle_error_reply("That dongle isn't plugged in any more.")},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd(c.line), c.reply) << c.line;
  // A live engine refuses a buffer change whatever the value.
  cmd(R"({"t":"dongle.live","on":1})");
  EXPECT_EQ(cmd(R"({"t":"dongle.set","buffer":2})"), dongle_error_reply("Not while you're live: the picture would skip."));
  // The value 7 would be refused anyway; getting the live message shows that the live check comes
  // before the range check.
  EXPECT_EQ(cmd(R"({"t":"dongle.set","buffer":7})"), dongle_error_reply("Not while you're live: the picture would skip."));
  cmd(R"({"t":"dongle.live"})");  // without "on": not live
  EXPECT_FALSE(engine.live.load());
  EXPECT_EQ(cmd(R"({"t":"dongle.set","buffer":1})"), ok);
}

// One line carries one setting: kvd_parse_set reports a single field, and whatever else stands in
// the line is not applied. A sender has to use separate lines to change two settings.
TEST_F(DongleCommands, TheFirstFieldPresentDecides) {
  // "sel" wins over "buffer"; "range" over "offset_ms".
  EXPECT_EQ(cmd(R"({"t":"dongle.set","sel":"gone","buffer":2})"), dongle_error_reply("That dongle isn't plugged in any more."));
  // The buffer of 2 in the same line was not applied, although the device choice itself failed.
  EXPECT_EQ(engine.buffer_frames, 1);
  EXPECT_EQ(cmd(R"({"t":"dongle.set","range":"limited","offset_ms":40})"), dongle_ok_reply(""));
  EXPECT_EQ(engine.sound_offset_ms, 0);
  EXPECT_EQ(engine.range.by_hand, 1);
  EXPECT_EQ(engine.range.limited, 1);
  // A how of 3 is the mark for a range set by hand; the status text adds "(set by hand)" for it.
  EXPECT_EQ(engine.range.how, 3);
  // auto clears the record but keeps the range in force.
  engine.range.decided = 1;
  // Decided was set to 1 just above so that its clearing shows. Limited must stay 1: going back to
  // automatic should not change the picture before a new decision is made.
  EXPECT_EQ(cmd(R"({"t":"dongle.set","range":"auto"})"), dongle_ok_reply(""));
  EXPECT_EQ(engine.range.by_hand, 0);
  EXPECT_EQ(engine.range.decided, 0);
  EXPECT_EQ(engine.range.limited, 1);
  EXPECT_EQ(engine.range.decided_ns, -1);
}

TEST_F(DongleCommands, DeviceListEscapesNamesAndSaysNullWithNothingChosen) {
  // The first device has a quote and a tab in its display name, to show one escaped and the other
  // dropped. The second has no display name, so the name from its info is used. USB 2 gives a
  // max_fps of 30, any other value 60.
  engine.set_devices({fake_spec("mf-00000000000000aa", "Cam \"Pro\"\tX", "unused", "MS2109", 2),
                      fake_spec("mf-00000000000000bb", "", "From info", "", 0)});
  const std::string r = cmd(R"({"t":"dongle.get"})");
  const std::string head =
      R"({"t":"dongle","devices":[{"id":"mf-00000000000000aa","name":"Cam \"Pro\"X","chip":"MS2109","usb":2,"max_fps":30},)"
      R"({"id":"mf-00000000000000bb","name":"From info","chip":"","usb":0,"max_fps":60}],"sel":null,"done":false,"in_scene":false,"state":{)";
  // Only the start is compared, up to the opening of the state object, whose members have their
  // own tests below.
  EXPECT_EQ(r.substr(0, head.size()), head) << r;
  // The three braces close the pace object, the state object and the reply, in that order.
  EXPECT_EQ(r.substr(r.size() - 3), "}}}");
  // A listed device that cannot be opened.
  EXPECT_EQ(cmd(R"({"t":"dongle.set","sel":"mf-00000000000000aa"})"), dongle_error_reply("Couldn't open that dongle."));
  // A failed open must not leave the engine marked as running.
  EXPECT_FALSE(engine.running.load());
}

TEST_F(DongleCommands, AddToSceneWithNothingChosenStillKeepsDone) {
  // The path is known but no device is chosen yet, so the first request has nothing to write; done
  // is kept in the engine only.
  engine.settings_path = dir.file("dongle.txt");
  EXPECT_EQ(cmd(R"({"t":"dongle.set","done":true,"add_to_scene":1})"), dongle_error_reply("Pick a dongle first."));
  EXPECT_TRUE(engine.done);
  // Chosen: the scene's name comes back, escaped, and in_scene is saved.
  choose("mf-0000000000000001");
  engine.add_to_scene = [] { return std::string("Scene \"1\""); };
  EXPECT_EQ(cmd(R"({"t":"dongle.set","add_to_scene":true})"), "{\"t\":\"ok\",\"ok\":true,\"scene\":\"Scene \\\"1\\\"\"}");
  EXPECT_TRUE(engine.in_scene);
  // Done is true in the file although this request did not mention it: a save writes the full set
  // of the engine's device settings, including the done set before a device was chosen.
  EXPECT_EQ(kvtest::read_file(engine.settings_path),
            "mf-0000000000000001\t{\"offset_ms\":0.0,\"range\":\"auto\",\"buffer\":1,\"done\":true,\"in_scene\":true,\"synced\":false}\n");
  // An empty scene name is how the callback reports failure.
  engine.add_to_scene = [] { return std::string(); };
  EXPECT_EQ(cmd(R"({"t":"dongle.set","add_to_scene":1})"),
            dongle_error_reply("Couldn't add it to your scene. Add \"Korvanel Dongle\" in OBS by hand."));
}

TEST_F(DongleCommands, DispatchRefreshesLiveForSetAndSync) {
  // Static, so the lambda can use it without a capture; only a lambda without captures converts to
  // the plain function pointer that dongle_dispatch takes.
  static bool recording = false;
  bool (*is_live)() = [] { return recording; };
  recording = true;
  // The stored flag starts as off, so the refusal that follows can only come from asking the
  // callback.
  cmd(R"({"t":"dongle.live","on":false})");
  EXPECT_EQ(dongle_dispatch(engine, R"({"t":"dongle.set","buffer":2})", nullptr, is_live),
            dongle_error_reply("Not while you're live: the picture would skip."));
  recording = false;
  EXPECT_EQ(dongle_dispatch(engine, R"({"t":"dongle.set","buffer":2})", nullptr, is_live), dongle_ok_reply(""));
  // Other kinds use the stored flag.
  recording = true;
  // The callback would now say live, yet the flag stays off, because dongle.get does not trigger
  // the refresh.
  dongle_dispatch(engine, R"({"t":"dongle.get"})", nullptr, is_live);
  EXPECT_FALSE(engine.live.load());
  dongle_dispatch(engine, R"({"t":"dongle.set"})", nullptr, nullptr);  // no host callback: not live
  EXPECT_FALSE(engine.live.load());
}

// --- the status object ---

TEST_F(DongleCommands, StatusObjectWithNothingChosen) {
  // The one value set by hand, with quotes to show that the decoder text is escaped. The rest is a
  // new engine's defaults.
  engine.decode_text = "CPU (say \"x\")";
  // The whole object is compared, so a change in member order, in a default or in a number of
  // decimals fails here: fps has two decimals, in_fps three and offset_ms one.
  EXPECT_EQ(status(),
            "{\"check\":{\"on\":false,\"text\":\"\",\"frames\":0,\"repeats\":0,\"skips\":0,\"unreadable\":0},"
            "\"status\":\"none\",\"status_text\":\"\",\"reconnects\":0,\"signal\":false,\"fps\":0.00,"
            "\"audio_ok\":true,\"audio_db\":-100.0,\"decode\":\"CPU (say \\\"x\\\")\",\"buffer\":1,\"offset_ms\":0.0,"
            "\"display_delay_ms\":0.0,\"range\":{\"mode\":\"auto\",\"range\":\"full\",\"text\":\"Colour: checking...\"},"
            "\"sync\":{\"state\":\"idle\"},\"pace\":{\"text\":\"60.00 fps steady \xC2\xB7 1 frame buffer\",\"in_fps\":60.000,"
            "\"jitter_ms\":0.00,\"missing\":0,\"late\":0,\"dups\":0,\"buffer_ms\":21.8,\"recommend\":1}}");
}

TEST_F(DongleCommands, StatusObjectMembers) {
  choose("mf-0000000000000001");
  {
    std::lock_guard<std::mutex> lock(engine.state_mutex);
    engine.sound_offset_ms = -120;
    // 33,400,000 ns is shown as a display_delay_ms of 33.4.
    engine.lateness_ns = 33'400'000;
    engine.state = "no_signal";
    engine.check.on = true;
    engine.check.readable = 600;
    engine.check.repeats = 1;
    engine.range.by_hand = 1;
    engine.range.limited = 1;
    engine.test_state = "done";
    // Three decimals go in and two come out: 41.256 is reported as 41.26, and a spread of 3 as
    // 3.00.
    engine.test_offset_ms = 41.256;
    engine.test_spread_ms = 3;
    // With a frame stamped just now, signal is true even though the state is "no_signal": the two
    // members are worked out separately.
    engine.frame_ns = KvdEngine::now_ns();
  }
  const std::string s = status();
  // Looks for parts rather than the whole object, so values that this test does not set cannot
  // make it fail.
  for (const char* part :
       {"\"check\":{\"on\":true,\"text\":\"1 repeat, 0 skips in 600 frames\",", "\"status\":\"no_signal\",",
        "\"status_text\":\"No picture from the dongle. Is the console on, and its HDMI plugged into the splitter? "
        "Viewers see Be Right Back.\"",
        "\"signal\":true,", "\"offset_ms\":-120.0,", "\"display_delay_ms\":33.4,",
        "\"range\":{\"mode\":\"limited\",\"range\":\"limited\",\"text\":\"Colour: limited \xE2\x86\x92 fixed (set by hand)\"}",
        "\"sync\":{\"state\":\"done\",\"offset_ms\":41.26,\"spread_ms\":3.00}"})
    EXPECT_NE(s.find(part), std::string::npos) << part << "\n" << s;
  {
    std::lock_guard<std::mutex> lock(engine.state_mutex);
    // A failed sync test reports a reason in "why" in place of the offset and spread, which are
    // left out even though they are still set from before.
    engine.test_state = "failed";
    engine.test_error = "no \"beep\"";
    engine.check.repeats = 2;
    engine.check.skips = 1;
    // With the state back at "ok" the status text would have no problem to tell, so the moved_port
    // note is what shows.
    engine.state = "ok";
    engine.moved_port = true;
  }
  const std::string t = status();
  for (const char* part : {"\"text\":\"2 repeats, 1 skip in 600 frames\"", "\"sync\":{\"state\":\"failed\",\"why\":\"no \\\"beep\\\"\"}",
                           "\"status_text\":\"Found the dongle in another USB port: same settings.\""})
    EXPECT_NE(t.find(part), std::string::npos) << part << "\n" << t;
}

TEST(DongleStatus, CheckRangeAndPaceTexts) {
  KvdPacerStats p;
  p.measured_fps = 59.94;
  p.stability = 1;
  EXPECT_EQ(kvd_pace_text(p, 1), "59.94 fps steady \xC2\xB7 1 frame buffer");
  // Missing and late frames are added up in the text: 2 and 1 read as 3 missed frames.
  p.missing = 2;
  p.late = 1;
  // A stability of 1 reads as "steady". At 2 the text recommends a two-frame buffer, but only
  // while the depth is 1; at depth 2 the advice is gone.
  p.stability = 2;
  EXPECT_EQ(kvd_pace_text(p, 1), "59.94 fps \xC2\xB7 3 missed frames \xC2\xB7 1 frame buffer (2 recommended)");
  EXPECT_EQ(kvd_pace_text(p, 2), "59.94 fps \xC2\xB7 3 missed frames \xC2\xB7 2 frame buffer");

  // Each record lists its values in member order. The last one picks the words in brackets, 3 for
  // set by hand and 2 for the test pattern, while the fourth turns the whole text into the
  // re-check question. The final record has no decision yet, so it names the range in force and
  // adds "checking...".
  const struct {
    KvdRangeRecord r;
    const char* text;
  } ranges[] = {
      {{0, 1, 0, 0, 3}, "Colour: full range (set by hand)"},
      {{0, 0, 1, 1, 1}, "Colours look different now: re-check?"},
      {{1, 0, 1, 0, 2}, "Colour: limited \xE2\x86\x92 fixed (test pattern)"},
      {{1, 0, 1, 0, 1}, "Colour: limited \xE2\x86\x92 fixed"},
      {{0, 0, 1, 0, 2}, "Colour: full range, correct (test pattern)"},
      {{0, 0, 1, 0, 1}, "Colour: full range, correct"},
      {{1, 0, 0, 0, 0}, "Colour: limited \xE2\x86\x92 fixed (checking...)"},
  };
  for (const auto& c : ranges) {
    KvdEngine e;
    e.range = c.r;
    // No lock is taken here because the engine is local to the loop and no other thread knows it.
    const std::string s = dongle_status_json(e, 0);
    EXPECT_NE(s.find(std::string("\"text\":\"") + c.text + "\"}"), std::string::npos) << c.text << "\n" << s;
  }
  // With no readable frames the text says the pattern is not seen, instead of calling 0 frames
  // smooth. A count of 1 takes the singular, 0 and the rest the plural.
  const struct {
    std::int64_t readable, repeats, skips;
    const char* text;
  } checks[] = {
      {0, 0, 0, "Not seeing the test pattern"},
      {600, 0, 0, "Smooth: 600 frames, no repeats or skips"},
      {600, 1, 0, "1 repeat, 0 skips in 600 frames"},
      {10, 0, 1, "0 repeats, 1 skip in 10 frames"},
  };
  for (const auto& c : checks) {
    KvdEngine e;
    e.check.on = true;
    e.check.readable = c.readable;
    e.check.repeats = c.repeats;
    e.check.skips = c.skips;
    EXPECT_NE(dongle_status_json(e, 0).find(std::string("\"text\":\"") + c.text + "\""), std::string::npos) << c.text;
  }
  const struct {
    const char* state;
    const char* start;
  } states[] = {{"unplugged", "The dongle was unplugged. Plug it back in (any USB port)"},
                {"no_picture", "The dongle sends a black or frozen picture and no sound."}};
  for (const auto& c : states) {
    KvdEngine e;
    // These texts belong to a chosen device, so an id is set; with nothing chosen the status text
    // is empty.
    e.device_id = "mf-1";
    e.state = c.state;
    EXPECT_NE(dongle_status_json(e, 0).find(std::string("\"status_text\":\"") + c.start), std::string::npos) << c.state;
  }
}

// --- the settings file ---

TEST(DongleSettingsFile, KeptLines) {
  // What stays of the file when the line of device B is about to be rewritten. The id has to match
  // up to the tab, so BB is another device. The text with a zero byte is given its length of 6,
  // since the literal would otherwise end at that byte, and the line with 2048 letters shows that
  // long lines are not cut.
  const struct {
    std::string old_text, kept;
  } cases[] = {
      {"", ""},
      {"A\t{}\nB\t{\"buffer\":2}\n", "A\t{}\n"},
      {"B\t{}\nA\t{}\n", "A\t{}\n"},
      {"\n\nx\nA\t{}\n", "A\t{}\n"},           // lines of 2 bytes or less go
      {"xy\nA\t{}\n", "xy\nA\t{}\n"},          // three bytes stay
      {"A\t{}\r\nB\t{}\r\n", "A\t{}\r\n"},     // CRLF lines are kept as they were
      {"A\t{}", "A\t{}\n"},                    // a last line gets its line end
      {"BB\t{}\nB\t{}\n", "BB\t{}\n"},         // another id that starts like it stays
      {std::string("A\t{\0}\n", 6), std::string("A\t{\0}\n", 6)},
      {"C\t" + std::string(2048, 'z') + "\nB\t{}\n", "C\t" + std::string(2048, 'z') + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(kvd_settings_kept(c.old_text, "B"), c.kept) << c.old_text;
}

TEST(DongleSettingsFile, LoadBoundsAndTheLaterLineWins) {
  // An offset of 750 and a buffer of 3 are out of bounds and leave the defaults 0 and 1. Two lines
  // for one id are merged field by field: the later offset 20 wins, while the buffer of 2 from the
  // first line stays. Values in another id's line are not picked up, and fields after 1500 spaces
  // or a zero byte are still found.
  const struct {
    std::string text;
    double offset;
    int buffer;
    bool done, in_scene;
    int by_hand, limited;
  } cases[] = {
      {"B\t{\"offset_ms\":750,\"buffer\":3}\n", 0, 1, false, false, 0, 0},
      {"B\t{\"offset_ms\":-120.0,\"range\":\"limited\",\"buffer\":2,\"done\":true,\"in_scene\":true,\"synced\":true}\n", -120,
       2, true, true, 1, 1},
      {"B\t{\"range\":\"full\"}\n", 0, 1, false, false, 1, 0},
      {"B\t{\"range\":\"auto\"}\n", 0, 1, false, false, 0, 0},
      {"B\t{\"offset_ms\":10,\"buffer\":2}\nB\t{\"offset_ms\":20}\n", 20, 2, false, false, 0, 0},
      {"B\t{\"offset_ms\":10}\r\nA\t{\"offset_ms\":30}\r\n", 10, 1, false, false, 0, 0},
      {"X\t" + std::string(2048, 'q') + "\"offset_ms\":40\nB\t{\"buffer\":2}\n", 0, 2, false, false, 0, 0},
      {"B\t{\"buffer\":2," + std::string(1500, ' ') + "\"offset_ms\":33}\n", 33, 2, false, false, 0, 0},
      {std::string("B\t{\"done\":true\0,\"buffer\":2}\n", 28), 0, 2, true, false, 0, 0},
  };
  for (const auto& c : cases) {
    KvdEngine e;
    // Starts from values that differ from the defaults, so a reset that forgets one of them shows
    // up in the cases that do not set it.
    e.sound_offset_ms = 99;
    e.buffer_frames = 2;
    e.done = e.in_scene = true;
    e.range.limited = 1;
    kvd_settings_apply(e, "", "B");  // applying nothing changes nothing
    EXPECT_EQ(e.buffer_frames, 2);
    // Without a path there is no file to read, so the load below does only its reset, and the text
    // of the case is then applied directly.
    e.settings_path = "";
    kvd_settings_load(e, "B");  // the reset
    kvd_settings_apply(e, c.text, "B");
    EXPECT_EQ(e.sound_offset_ms, c.offset) << c.text;
    EXPECT_EQ(e.buffer_frames, c.buffer) << c.text;
    EXPECT_EQ(e.done, c.done) << c.text;
    EXPECT_EQ(e.in_scene, c.in_scene) << c.text;
    EXPECT_EQ(e.range.by_hand, c.by_hand) << c.text;
    EXPECT_EQ(e.range.limited, c.limited) << c.text;
  }
}

TEST_F(DongleCommands, SettingsSaveMovesTheChosenLineLastAndLoadsBack) {
  engine.settings_path = dir.file("dongle.txt");
  // The old line of B stands first and an empty line follows it. The save drops both, keeps A and
  // "xy" in their order and puts the new B line at the end.
  kvtest::write_file(engine.settings_path, "B\t{\"offset_ms\":5.0}\n\nA\t{\"offset_ms\":1.0}\nxy\n");
  choose("B");
  EXPECT_EQ(cmd(R"({"t":"dongle.set","offset_ms":-120})"), dongle_ok_reply(""));
  EXPECT_EQ(kvtest::read_file(engine.settings_path),
            "A\t{\"offset_ms\":1.0}\nxy\n"
            "B\t{\"offset_ms\":-120.0,\"range\":\"auto\",\"buffer\":1,\"done\":false,\"in_scene\":false,\"synced\":false}\n");
  // No temporary file may be left beside the settings once the save has finished.
  EXPECT_FALSE(kvtest::exists(engine.settings_path + ".tmp"));
  // A second engine, so that the values checked can only have come from the file.
  KvdEngine other;
  other.settings_path = engine.settings_path;
  kvd_settings_load(other, "B");
  EXPECT_EQ(other.sound_offset_ms, -120);
  kvd_settings_load(other, "A");
  EXPECT_EQ(other.sound_offset_ms, 1);
  kvd_settings_load(other, "C");  // never saved: the defaults
  EXPECT_EQ(other.sound_offset_ms, 0);
  EXPECT_EQ(other.buffer_frames, 1);
}

TEST_F(DongleCommands, AFailedSaveIsLoggedAndTheReplySaysSo) {
  // A device must be chosen, otherwise no save would be due and nothing could fail.
  choose("B");
  // A config folder that is not there (nothing can be created in it), and a file name taken by a
  // folder (the new file is written but cannot replace it).
  const std::string folder = dir.file("taken");
  ASSERT_TRUE(kvos::make_dir(folder));
  kvtest::write_file(folder + "/keep", "x");
  // Both paths must end the same way, whether the temporary file cannot be created or cannot take
  // the place of the folder.
  for (const std::string& path : {dir.file("missing/dongle.txt"), folder}) {
    engine.settings_path = path;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_lines.clear();
    }
    EXPECT_EQ(cmd(R"({"t":"dongle.set","offset_ms":12})"), "{\"t\":\"ok\",\"ok\":true,\"saved\":false}") << path;
    // Done takes the other way through dongle_set, where the note is added to the extra text at
    // the end; the reply has to be the same.
    EXPECT_EQ(cmd(R"({"t":"dongle.set","done":true})"), "{\"t\":\"ok\",\"ok\":true,\"saved\":false}") << path;
    EXPECT_EQ(engine.sound_offset_ms, 12);  // in force until OBS closes
    EXPECT_FALSE(kvtest::exists(path + ".tmp")) << path;
    const auto lines = log_lines();
    // Stops the test here when nothing was logged, since the next checks read the first line.
    ASSERT_FALSE(lines.empty()) << path;
    // A search with rfind from position 0 can match only at the start, so this tests the beginning
    // of the line.
    EXPECT_EQ(lines[0].rfind("couldn't save dongle.txt: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
  }
  // No folder known or no device chosen: nothing to save, plain ok.
  engine.settings_path = "";
  EXPECT_EQ(cmd(R"({"t":"dongle.set","offset_ms":3})"), dongle_ok_reply(""));
}

// --- a running capture: device choice and previews ---

class DongleCapture : public DongleCommands {
 protected:
  void plug(const std::vector<std::string>& pictures) {
    kvtest::StandInDevice d;
    d.path = "/dev/video0";
    d.usb_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    d.sysfs_path = d.usb_path + "/1-2:1.0";
    d.card = "USB Video";
    d.modes = {{kvos::kFourccMjpeg, 1920, 1080, 60, 1}};
    d.pictures = pictures;
    d.script = kvtest::steady_script(60, static_cast<int>(pictures.size()));
    v4l2.plug(d);
    engine.set_devices(kvd_list_capture_devices(v4l2, false));
  }
  kvtest::StandInVideoCapture v4l2;
};

TEST_F(DongleCapture, SelLoadsTheSavedSettingsAndPreviewIsA640x360Jpeg) {
  const auto pictures = kvtest::ffmpeg_jpegs(1920, 1080, 2, "yuvj422p");
  ASSERT_EQ(pictures.size(), 2u) << "ffmpeg made no pictures";
  plug(pictures);
  // The id is taken from the list, not written out, so the test does not depend on how ids are
  // made.
  const std::string id = engine.devices_copy().at(0).id;
  engine.settings_path = dir.file("dongle.txt");
  // Written before the device is chosen, because choosing it is what loads the line. The fields
  // missing from the line stay at their defaults.
  kvtest::write_file(engine.settings_path, id + "\t{\"offset_ms\":-20.0,\"range\":\"auto\",\"buffer\":2}\n");
  // Before any frame: a header with len 0 and nothing after it.
  std::vector<std::uint8_t> bytes{1, 2, 3};
  EXPECT_EQ(dongle_command(engine, R"({"t":"dongle.preview"})", &bytes), R"({"t":"dongle.preview","len":0,"w":640,"h":360})");
  EXPECT_TRUE(bytes.empty());

  ASSERT_EQ(cmd("{\"t\":\"dongle.set\",\"sel\":\"" + id + "\"}"), dongle_ok_reply(""));
  {
    // From here on the capture is running, so the engine's fields are read under the lock.
    std::lock_guard<std::mutex> lock(engine.state_mutex);
    EXPECT_EQ(engine.sound_offset_ms, -20);
    EXPECT_EQ(engine.buffer_frames, 2);
    // The loaded buffer must reach the pacer too, not just the stored setting.
    EXPECT_EQ(engine.pacer.depth(), 2);
  }
  EXPECT_NE(cmd(R"({"t":"dongle.get"})").find("\"sel\":\"" + id + "\""), std::string::npos);
  // Frames arrive on their own time, so the test waits for the first JPEG; asking for the preview
  // earlier would again give a length of 0.
  ASSERT_TRUE(v4l2.wait_for([&] {
    std::lock_guard<std::mutex> lock(engine.state_mutex);
    return !engine.last_jpeg.empty();
  }));
  const std::string r = dongle_command(engine, R"({"t":"dongle.preview"})", &bytes);
  // The reader takes as many bytes after the header as "len" says, so the two must agree exactly.
  EXPECT_EQ(r, "{\"t\":\"dongle.preview\",\"len\":" + std::to_string(bytes.size()) + ",\"w\":640,\"h\":360}");
  kvcore::DecodedImage img;
  std::uint32_t w = 0, h = 0;
  static const std::uint8_t kBlack[3] = {0, 0, 0};
  ASSERT_TRUE(kvcore::wic_decode_image(bytes.data(), bytes.size(), 8192, 8192, false, kBlack, img, w, h));
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 360u);
  // ffprobe reads it as a 640x360 JPEG too.
  const std::string path = dir.file("preview.jpg");
  kvtest::write_file(path, std::string(bytes.begin(), bytes.end()));
  std::vector<std::string> probe;
  EXPECT_EQ(kvtest::run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                 "-of", "csv=p=0", path}, &probe), 0);
  EXPECT_EQ(probe, (std::vector<std::string>{"mjpeg,640,360"}));
  // Within 200 ms of the last one (the clock held back here), the same bytes; without a wish for
  // bytes, len 0.
  {
    std::lock_guard<std::mutex> lock(engine.state_mutex);
    // The last preview is dated one minute ahead, which makes its age negative. It can then never
    // pass 200 ms, however slowly the test runs.
    engine.preview_ns = KvdEngine::now_ns() + 60'000'000'000ll;
  }
  std::vector<std::uint8_t> again;
  dongle_command(engine, R"({"t":"dongle.preview"})", &again);
  EXPECT_EQ(again, bytes);
  // A preview exists by now, but without a place for its bytes the header must still announce
  // none.
  EXPECT_EQ(cmd(R"({"t":"dongle.preview"})"), R"({"t":"dongle.preview","len":0,"w":640,"h":360})");
}

TEST(DonglePreview, StretchesAnySizeAndRefusesWhatIsNotAPicture) {
  // A 4:3 picture, so that its 480 rows have to be squeezed into 360 while the width stays 640.
  const auto four_three = kvtest::ffmpeg_jpegs(640, 480, 1, "yuvj420p");
  ASSERT_EQ(four_three.size(), 1u);
  std::vector<std::uint8_t> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(four_three[0].data());
  ASSERT_TRUE(kvd_preview_encode(p, four_three[0].size(), 640, 360, 0.8f, out));
  kvcore::DecodedImage img;
  std::uint32_t w = 0, h = 0;
  static const std::uint8_t kBlack[3] = {0, 0, 0};
  ASSERT_TRUE(kvcore::wic_decode_image(out.data(), out.size(), 8192, 8192, false, kBlack, img, w, h));
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 360u);
  const std::vector<std::uint8_t> before = out;
  // Begins with the two bytes that open every JPEG, so a check of the start alone would let it
  // through.
  const std::string junk = "\xFF\xD8 not a picture at all";
  EXPECT_FALSE(kvd_preview_encode(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size(), 640, 360, 0.8f, out));
  EXPECT_FALSE(kvd_preview_encode(p, four_three[0].size() / 3, 640, 360, 0.8f, out));  // truncated
  EXPECT_FALSE(kvd_preview_encode(nullptr, 0, 640, 360, 0.8f, out));
  // The output must be untouched after all three refusals, so a caller can pass the buffer of its
  // last good preview.
  EXPECT_EQ(out, before);  // left as it was
}

}  // namespace
}  // namespace kvdongle
