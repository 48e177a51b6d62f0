/*
 * Checks the command line from raw arguments to composed text. Most cases go through parse(),
 * which builds an argument vector and returns the exit code with both option structs; the later
 * tests pass those options on to resolve_options or compose_command_lines. Log text is caught by
 * LogCapture, and the live role and mix parser are replaced by lambdas, so no role file is read.
 */
#include "receiver/app/command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "receiver/core/log.h"
#include "receiver/core/text.h"

namespace kvrx {
namespace {

// Puts a program name at index 0, since the parser starts reading at index 1. The texts are UTF-8
// and are widened by decoding, so a two-byte letter arrives as one UTF-16 unit.
std::vector<std::u16string> argv_of(const std::vector<std::string>& args) {
  std::vector<std::u16string> out{u"Korvanel"};
  for (const std::string& a : args) out.push_back(kvcore::wide_from_utf8(a));
  return out;
}

// Captures the log while a test runs.
struct LogCapture {
  std::string out, err;
  LogCapture() {
    // The sink keeps a pointer to this object and appends, so several log lines run together in
    // one string.
    kvlog::set_sink([this](bool is_error, std::string_view text) { (is_error ? err : out) += text; });
  }
  // The sink must go before the object does, or the next log call would write into destroyed
  // strings.
  ~LogCapture() { kvlog::set_sink(nullptr); }
};

struct Parsed {
  int code = 0;
  ReceiverOptions o;
  ProcessValues p;
};

// The hidden flag is passed beside the arguments, as the parser takes it, and defaults to off.
Parsed parse(const std::vector<std::string>& args, bool hidden = false) {
  Parsed r;
  r.code = parse_command_line(argv_of(args), hidden, r.o, r.p);
  return r;
}

// Each row is one command line and a check of what it parsed to. Every row has to be accepted, so
// a rejected line belongs in the next test instead.
TEST(CommandLine, OptionTableClampsAndOverrideOrder) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Parsed&)> check;
  };
  const Case cases[] = {
      {{}, [](const Parsed& r) {
         EXPECT_EQ(r.o.ui_port, -1);  // no arguments at all: panel on
         EXPECT_EQ(r.o.name, "DoreZO");
         EXPECT_EQ(r.o.media_port, 9010);
         EXPECT_EQ(r.o.control_port, 47821);
         EXPECT_EQ(r.o.latency_ms, 180);
         EXPECT_EQ(r.o.bind, "127.0.0.1");
         EXPECT_FALSE(r.o.bind_given);
         EXPECT_FALSE(r.o.hidden);
         // The media port is kept in both structs, each with its own default, so both are checked.
         EXPECT_EQ(r.p.media_port, 9010);
       }},
      {{"--pair"}, [](const Parsed& r) {
         EXPECT_TRUE(r.o.pair);
         EXPECT_EQ(r.o.ui_port, 0);  // some argument: panel off unless asked
       }},
      {{"--latency-ms", "5"}, [](const Parsed& r) { EXPECT_EQ(r.o.latency_ms, 20); }},
      {{"--latency-ms", "19"}, [](const Parsed& r) { EXPECT_EQ(r.o.latency_ms, 20); }},
      {{"--latency-ms", "20"}, [](const Parsed& r) { EXPECT_EQ(r.o.latency_ms, 20); }},
      {{"--latency-ms", "8001"}, [](const Parsed& r) { EXPECT_EQ(r.o.latency_ms, 8000); }},
      {{"--latency-ms", "9000"}, [](const Parsed& r) { EXPECT_EQ(r.o.latency_ms, 8000); }},
      {{"--latency-ms", "99999999999999"}, [](const Parsed& r) { EXPECT_EQ(r.o.latency_ms, 8000); }},
      {{"--latency-ms", "-99999999999999"}, [](const Parsed& r) { EXPECT_EQ(r.o.latency_ms, 20); }},
      {{"--latency-ms", "  300ms"}, [](const Parsed& r) { EXPECT_EQ(r.o.latency_ms, 300); }},
      {{"--latency-ms"}, [](const Parsed& r) { EXPECT_EQ(r.o.latency_ms, 20); }},  // value missing: 0, clamped
      {{"--av-offset-ms", "-2500"}, [](const Parsed& r) { EXPECT_EQ(r.o.av_offset_ms, -2000); }},
      {{"--av-offset-ms", "-2000.5"}, [](const Parsed& r) { EXPECT_EQ(r.o.av_offset_ms, -2000); }},
      {{"--av-offset-ms", "2000.5"}, [](const Parsed& r) { EXPECT_EQ(r.o.av_offset_ms, 2000); }},
      {{"--av-offset-ms", "12.5"}, [](const Parsed& r) { EXPECT_EQ(r.o.av_offset_ms, 12.5); }},
      {{"--av-offset-ms", "nan"}, [](const Parsed& r) { EXPECT_EQ(r.o.av_offset_ms, 0); }},
      {{"--av-offset-ms"}, [](const Parsed& r) { EXPECT_EQ(r.o.av_offset_ms, 0); }},
      {{"--port", "9100", "--ctl", "abc"}, [](const Parsed& r) {
         EXPECT_EQ(r.o.media_port, 9100);
         // The parser copies the port into the process values; a change that updates only the
         // options would fail here.
         EXPECT_EQ(r.p.media_port, 9100);
         EXPECT_EQ(r.o.control_port, 0);  // not a number reads as 0
       }},
      {{"--port", "1", "--port", "2"}, [](const Parsed& r) { EXPECT_EQ(r.o.media_port, 2); }},
      {{"--seconds", "2.5", "--no-save", "--av-check", "--hold-this-pc"}, [](const Parsed& r) {
         EXPECT_EQ(r.o.seconds, 2.5);
         // These three land in the process values, not in the receiver options.
         EXPECT_TRUE(r.p.no_save);
         EXPECT_TRUE(r.p.av_check);
         EXPECT_TRUE(r.p.hold_this_pc);
         EXPECT_FALSE(r.p.from_obs) << "started by hand unless the plug-in says so";
       }},
      // The plug-in's own launch line; any other set of the same options is not the plug-in's.
      {{"--ui", "--from-obs"}, [](const Parsed& r) {
         EXPECT_TRUE(r.p.from_obs);
         EXPECT_EQ(r.o.ui_port, -1);
       }},
      {{"--ui", "--background"}, [](const Parsed& r) { EXPECT_FALSE(r.p.from_obs); }},
      {{"--name", "J\xC3\xBCrgen"}, [](const Parsed& r) { EXPECT_EQ(r.o.name, "J\xFCrgen"); }},  // low byte kept
      {{"--name", "\xE2\x82\xAC"}, [](const Parsed& r) { EXPECT_EQ(r.o.name, "\xAC"); }},         // U+20AC -> 0xAC
      {{"--name"}, [](const Parsed& r) { EXPECT_EQ(r.o.name, ""); }},
      {{"--bind"}, [](const Parsed& r) {
         EXPECT_EQ(r.o.bind, "");
         // An empty address still counts as given, which later decides whether --bind is written
         // into the composed lines.
         EXPECT_TRUE(r.o.bind_given);
       }},
      {{"--bind", "100.64.1.2"}, [](const Parsed& r) { EXPECT_EQ(r.o.bind, "100.64.1.2"); }},
      {{"--playback-endpoint", "sink.\xC3\xBC"}, [](const Parsed& r) {
         // The endpoint alone switches standalone playback on; no separate option is passed in
         // this row.
         EXPECT_TRUE(r.o.standalone_playback);
         EXPECT_EQ(r.o.playback_endpoint, u"sink.\u00FC");  // wide values stay whole
       }},
      {{"--standalone-camera", "--standalone-playback", "--playback-mix", "game=0.5"}, [](const Parsed& r) {
         EXPECT_TRUE(r.o.standalone_camera);
         EXPECT_TRUE(r.o.standalone_playback);
         EXPECT_EQ(r.o.playback_mix, u"game=0.5");
       }},
      {{"--ffmpeg-dir", "/opt/ffmpeg", "--ui-root", "/srv/ui", "--ui-window"}, [](const Parsed& r) {
         EXPECT_EQ(r.o.ffmpeg_dir, u"/opt/ffmpeg");
         EXPECT_EQ(r.o.ui_root, u"/srv/ui");
         EXPECT_TRUE(r.o.ui_root_given);
         EXPECT_TRUE(r.o.ui_window);
       }},
      // --ui, --ui-port and --background all write ui_port, in argument order.
      {{"--ui-port", "0", "--background"}, [](const Parsed& r) {
         // --background finds the panel at 0 and moves it to the default port. The next row has
         // the same options the other way round, and there the explicit 0 stays.
         EXPECT_EQ(r.o.ui_port, -1);
         EXPECT_TRUE(r.o.hidden);
       }},
      {{"--background", "--ui-port", "0"}, [](const Parsed& r) {
         EXPECT_EQ(r.o.ui_port, 0);
         EXPECT_TRUE(r.o.hidden);
       }},
      {{"--ui-port", "8123", "--background"}, [](const Parsed& r) { EXPECT_EQ(r.o.ui_port, 8123); }},
      {{"--ui-port", "8123", "--ui"}, [](const Parsed& r) { EXPECT_EQ(r.o.ui_port, -1); }},
      {{"--ui", "--ui-port", "8123"}, [](const Parsed& r) { EXPECT_EQ(r.o.ui_port, 8123); }},
      {{"--ui-port", "-5"}, [](const Parsed& r) { EXPECT_EQ(r.o.ui_port, -1); }},  // any negative: default port
      {{"--ui-port"}, [](const Parsed& r) { EXPECT_EQ(r.o.ui_port, 0); }},
      // --peek takes the next argument whatever it looks like.
      {{"--peek", "--ui"}, [](const Parsed& r) {
         EXPECT_TRUE(r.o.peek);
         EXPECT_EQ(r.o.peek_file, "--ui");
         // Still 0 because --ui was used up as the file name and never parsed as an option.
         EXPECT_EQ(r.o.ui_port, 0);
       }},
      {{"--peek"}, [](const Parsed& r) {
         EXPECT_TRUE(r.o.peek);
         EXPECT_EQ(r.o.peek_file, "");
       }},
      {{"--trust-network"}, [](const Parsed& r) { EXPECT_EQ(r.o.network_mark, 1); }},
      {{"--forget-network"}, [](const Parsed& r) { EXPECT_EQ(r.o.network_mark, 2); }},
      {{"--trust-network", "--forget-network"}, [](const Parsed& r) { EXPECT_EQ(r.o.network_mark, 2); }},
      {{"--ui"}, [](const Parsed& r) { EXPECT_EQ(r.o.network_mark, 0); }},
  };
  for (const Case& c : cases) {
    // Names the row's arguments in a failure message, which would otherwise point only at the
    // shared loop or the lambda.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed r = parse(c.args);
    EXPECT_EQ(r.code, -1);
    c.check(r);
  }
  // No --background is passed here, so the flag can only come from the function's own parameter.
  EXPECT_TRUE(parse({}, true).o.hidden);
}

// Matching is exact: other letter case, a single dash, a bare word and the equals form are all
// refused. The offending argument is last in each row, because the expected message is built from
// args.back().
TEST(CommandLine, UnknownOrMiscasedArgumentEndsWithCodeTwo) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--UI"}, {"--ui", "extra"}, {"-ui"}, {"--name", "x", "--port=9"}}) {
    // A fresh capture for each row, so the exact comparison below sees one message only.
    LogCapture log;
    const Parsed r = parse(args);
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_EQ(log.err, "unknown arg " + args.back() + "\n");
  }
}

// Four blocks share one hooks object and run in order: a role without OBS, a standalone option
// that skips the role, an unreadable role, and a refused mix. The load counter and the replaced
// hook carry over from block to block.
TEST(CommandLine, LiveRoleAndMix) {
  int loads = 0;
  LiveRole without_obs;
  without_obs.without_obs = true;
  without_obs.playback_endpoint = u"sink.1";
  without_obs.playback_mix = u"game=1";
  // Negative, so the first block can see it come out as a picture delay.
  without_obs.av_offset_ms = -120;
  ResolveHooks hooks;
  hooks.load_live_role = [&] {
    ++loads;
    return without_obs;
  };
  std::u16string mix_seen;
  hooks.parse_mix = [&](std::u16string_view text, MixLanes& lanes) {
    mix_seen = text;
    // Only the last lane is written, so lane 0 can show that untouched lanes keep the default
    // gain.
    lanes[7].gain = 0.25f;
    // Stands in for a parser that refuses one text and accepts all others.
    return text != u"bad";
  };
  {
    LogCapture log;
    // No standalone option is given, so the role is loaded and its mix, not game=0, reaches the
    // parse hook.
    Parsed r = parse({"--playback-mix", "game=0"});
    EXPECT_EQ(resolve_options(r.o, hooks), -1);
    EXPECT_TRUE(r.o.standalone_camera);
    EXPECT_TRUE(r.o.standalone_playback);
    EXPECT_EQ(r.o.playback_endpoint, u"sink.1");
    EXPECT_EQ(mix_seen, u"game=1");  // the file's values replace the command line's
    EXPECT_EQ(r.o.mix_gains[7].gain, 0.25f);
    EXPECT_EQ(r.o.mix_gains[0].gain, 1.0f);
    // 120 ms times 1000000 is 120000000 ns; the same negative offset leaves the sound delay at
    // zero.
    EXPECT_EQ(picture_delay_ns(r.o), 120'000'000);
    EXPECT_EQ(sound_delay_ms(r.o), 0);
    EXPECT_EQ(log.out, "Live role: Streaming PC without OBS\n");
  }
  {
    Parsed r = parse({"--standalone-playback"});  // the file is not read at all
    EXPECT_EQ(resolve_options(r.o, hooks), -1);
    // The count is still the one from the block above, which shows that the hook was not called
    // again.
    EXPECT_EQ(loads, 1);
    EXPECT_FALSE(r.o.standalone_camera);
  }
  {
    LogCapture log;
    // Replaces the counting hook for the rest of the test. ok is false, so the role's other fields
    // must not be used.
    hooks.load_live_role = [] {
      LiveRole unreadable;
      unreadable.ok = false;
      return unreadable;
    };
    Parsed r = parse({"--av-offset-ms", "40"});
    EXPECT_EQ(resolve_options(r.o, hooks), -1);
    EXPECT_EQ(log.out, "Live role file unreadable: using the OBS role\n");
    EXPECT_FALSE(r.o.standalone_camera);
    // The offset from the command line survives, because an unreadable role changes none of the
    // options.
    EXPECT_EQ(sound_delay_ms(r.o), 40);
    EXPECT_EQ(picture_delay_ns(r.o), 0);
  }
  {
    LogCapture log;
    // The standalone option keeps the role out, so the bad text goes to the parse hook as given
    // and no role message is logged.
    Parsed r = parse({"--standalone-camera", "--playback-mix", "bad"});
    EXPECT_EQ(resolve_options(r.o, hooks), kExitUsage);
    EXPECT_EQ(log.err, "Invalid --playback-mix (game=1,app0=1,...,mic=1)\n");
  }
}

// The literals are escaped once more for C++. The folder row ends in one backslash and must come
// out with two before the closing quote; in the row after the lone quote, one backslash before a
// quote becomes three. Backslashes before an ordinary character keep their number.
TEST(CommandLine, QuoteArgumentSurvivesTheSplitter) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"", u"\"\""},
      {u"plain", u"\"plain\""},
      {u"with blank", u"\"with blank\""},
      {u"C:\\Program Files\\obs\\", u"\"C:\\Program Files\\obs\\\\\""},
      {u"a\"b", u"\"a\\\"b\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"a\\\\b", u"\"a\\\\b\""},
      {u"end\\\\", u"\"end\\\\\\\\\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_argument(c.in), c.out) << kvcore::utf8_from_wide(c.in);
}

// Compares whole lines, so the order of options and the single blanks between them are fixed too.
// A new option in the composer needs its place in these strings.
TEST(CommandLine, RestartAndBackgroundLinesAreComposedExactly) {
  ComposeInputs in;
  in.own_path = u"/opt/korvanel/Korvanel";
  {
    // The plug-in's own command line.
    Parsed r = parse({"--ui", "--ffmpeg-dir", "/usr/lib/obs\\"});
    // The folder ends in a backslash, so it is doubled before the closing quote. The background
    // line carries no --ui, as --background implies the panel.
    const ComposedCommands c = compose_command_lines(r.o, in);
    EXPECT_EQ(c.restart, u"\"/opt/korvanel/Korvanel\" --ffmpeg-dir \"/usr/lib/obs\\\\\" --ui");
    EXPECT_EQ(c.background, u"\"/opt/korvanel/Korvanel\" --background --ffmpeg-dir \"/usr/lib/obs\\\\\"");
  }
  {
    Parsed r = parse({"--ctl", "47822", "--port", "9011", "--name", "Studio B", "--latency-ms", "5", "--ui-root",
                      "/srv/ui", "--ui-port", "8080", "--background", "--ui-window", "--bind", "8.8.8.8"});
    // A copy, so the blocks below still start from inputs with nothing but the path set.
    ComposeInputs more = in;
    more.no_save = true;
    more.av_check = true;
    const ComposedCommands c = compose_command_lines(r.o, more);
    // Latency was given as 5 and appears as 20, because the parser clamps before the line is
    // composed.
    const std::u16string options =
        u" --ctl 47822 --port 9011 --name \"Studio B\" --latency-ms 20 --ui-root \"/srv/ui\"";
    EXPECT_EQ(c.restart, u"\"/opt/korvanel/Korvanel\"" + options +
                             u" --bind \"8.8.8.8\" --ui-port 8080 --background --ui-window --no-save --av-check");
    // The address is not marked as tailnet or private and nothing is saved, so --bind must be kept
    // here. The window, no-save and av-check options are left out.
    EXPECT_EQ(c.background, u"\"/opt/korvanel/Korvanel\" --background" + options + u" --bind \"8.8.8.8\"");
  }
  {
    // Defaults given explicitly are left out; the panel off means no background line.
    Parsed r = parse({"--ctl", "47821", "--port", "9010", "--name", "DoreZO", "--latency-ms", "180"});
    const ComposedCommands c = compose_command_lines(r.o, in);
    EXPECT_EQ(c.restart, u"\"/opt/korvanel/Korvanel\"");
    EXPECT_EQ(c.background, u"");
  }
  {
    // An accepted private or tailnet --bind is remembered elsewhere and left out at sign-in,
    // unless it was refused for now or nothing is saved.
    Parsed r = parse({"--ui", "--bind", "192.168.1.5"});
    ComposeInputs priv = in;
    priv.bind_tailnet_or_private = true;
    EXPECT_EQ(compose_command_lines(r.o, priv).background, u"\"/opt/korvanel/Korvanel\" --background");
    // The restart line carries a given address whatever its kind; only the background line depends
    // on these inputs.
    EXPECT_EQ(compose_command_lines(r.o, priv).restart, u"\"/opt/korvanel/Korvanel\" --bind \"192.168.1.5\" --ui");
    priv.pending_bind = "192.168.1.5";
    EXPECT_EQ(compose_command_lines(r.o, priv).background,
              u"\"/opt/korvanel/Korvanel\" --background --bind \"192.168.1.5\"");
    // Cleared so that no_save alone is the reason for the address to appear in the next check.
    priv.pending_bind.clear();
    priv.no_save = true;
    EXPECT_EQ(compose_command_lines(r.o, priv).background,
              u"\"/opt/korvanel/Korvanel\" --background --bind \"192.168.1.5\"");
  }
  {
    // A non-ASCII name is widened byte for byte; a negative --ui-port keeps the panel on restart.
    Parsed r = parse({"--name", "J\xC3\xBCrgen", "--ui-port", "-7"});
    // The letter arrives as U+00FC, is stored as the byte 0xFC and is widened to U+00FC again, so
    // it survives the round trip.
    EXPECT_EQ(compose_command_lines(r.o, in).restart, u"\"/opt/korvanel/Korvanel\" --name \"J\u00FCrgen\" --ui");
  }
  {
    Parsed r = parse({"--ui"});
    EXPECT_EQ(compose_command_lines(r.o, ComposeInputs{}).restart, u"");  // own path unknown: none
  }
}

}  // namespace
}  // namespace kvrx
