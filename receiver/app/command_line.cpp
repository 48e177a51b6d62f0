/*
 * Turns the receiver's argument list into option structs, completes them from the live role, and
 * writes options back out as command lines. parse_command_line resets and fills both structs, so
 * resolve_options has to come after it; that step may replace the playback options and always
 * rebuilds the mix gains. Both return -1 to go on and otherwise an exit code.
 * compose_command_lines then spells the settled options in the form the parser reads. The text
 * helpers at the top serve both directions.
 */
#include "receiver/app/command_line.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "receiver/core/log.h"
#include "receiver/core/text.h"

namespace kvrx {

namespace {

constexpr char16_t kOptionPair[] = u"--pair";

// The reverse of narrow_low_bytes: one UTF-16 unit per byte. The unsigned loop variable matters,
// because a signed char holding 0xFC would widen to 0xFFFC instead of U+00FC.
std::u16string widen_bytes(std::string_view text) {
  std::u16string out;
  for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));
  return out;
}

std::u16string decimal(int v) { return widen_bytes(std::to_string(v)); }

bool is_blank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The ASCII prefix after leading blanks, where the C library's number readers stop anyway.
std::string ascii_number_text(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  std::string out;
  // Stopping at the first unit of 0x80 or above keeps the cast from inventing digits: U+0131 cut
  // to its low byte would be 0x31, the digit 1.
  for (; i < text.size() && text[i] > 0 && text[i] < 0x80; ++i) out.push_back(static_cast<char>(text[i]));
  return out;
}

}  // namespace

// Moves the caller's cursor onto the value, so the parser's own loop step then passes it. When the
// option is the last argument the cursor stays put. The value is not inspected, so text that looks
// like an option is taken as well.
std::u16string next_arg_wide(ArgCursor& cursor) {
  if (cursor.index + 1 < cursor.args.size()) return cursor.args[++cursor.index];
  return {};
}

std::string narrow_low_bytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out.push_back(static_cast<char>(c & 0xFF));
  return out;
}

std::string next_arg_narrow(ArgCursor& cursor) { return narrow_low_bytes(next_arg_wide(cursor)); }

int wide_atoi(std::u16string_view text) {
  const std::string s = ascii_number_text(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // Up to this point v is at most INT_MAX + 1, so one more digit gives at most 21474836489, far
    // inside long long. The extra 1 lets 2147483648 through, which negated is exactly INT_MIN.
    if (v > static_cast<long long>(INT_MAX) + 1) break;  // saturated either way
  }
  if (negative) v = -v;
  return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

double wide_atof(std::u16string_view text) {
  const std::string s = ascii_number_text(text);
  const double v = std::strtod(s.c_str(), nullptr);
  // NaN has to go here, because std::clamp compares false on both sides and would hand it on
  // unchanged. Infinity is kept; the clamp on --av-offset-ms brings it to 2000.
  return std::isnan(v) ? 0.0 : v;
}

std::u16string quote_argument(std::u16string_view value) {
  std::u16string out = u"\"";
  // Length of the current run of backslashes. They are held back because the character after the
  // run decides how many must be written.
  std::size_t backslashes = 0;
  for (char16_t c : value) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // Two for each held backslash and one more to escape the quote: a single backslash before a
      // quote becomes three.
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows this run, so it is doubled; otherwise a folder ending in a backslash
  // would escape the quote and swallow the next argument.
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

// The defaults, ranges and exit codes are repeated here as plain text, so a change to the header's
// constants, the ExitCode values or the latency clamp needs the same change here.
const char* help_text() {
  return "Usage: Korvanel [options]\n"
         "  --pair                  show a new pairing code even when a gaming PC is paired\n"
         "  --bind ADDRESS          listen on this IPv4 address (loopback, Tailscale or a Private home network)\n"
         "  --port N                SRT media port (9010)\n"
         "  --ctl N                 control-link port (47821)\n"
         "  --name NAME             receiver name (DoreZO): names the feed blocks OBS reads\n"
         "  --latency-ms N          SRT latency, 20..8000 (180)\n"
         "  --seconds N             stop after N seconds\n"
         "  --av-check              print picture/sound onset measurements of the feed\n"
         "  --no-save               keep pairings and marks for this run only\n"
         "  --ffmpeg-dir FOLDER     where the FFmpeg libraries are\n"
         "  --peek [FILE]           print the running receiver's feed state (and write its newest picture)\n"
         "  --trust-network         mark the network this PC is on as your home network, and end\n"
         "  --forget-network        clear the mark of the network this PC is on, and end\n"
         "  --ui, --ui-port N       the local panel (0: off)\n"
         "  --standalone-camera, --standalone-playback, --playback-endpoint ID, --playback-mix MIX,\n"
         "  --av-offset-ms N, --ui-window, --ui-root FOLDER, --hold-this-pc, --background\n"
         "  --from-obs              set by the OBS plug-in that starts this receiver and starts it again\n"
         "Exit codes:\n"
         "  0  stopped in order (stop request, Ctrl+C, --seconds); --peek: the feed block was read\n"
         "  1  requests were still in flight 5 s after the stop, so the process ended itself;\n"
         "     --trust-network, --forget-network: there was no network to mark, or the mark was not saved\n"
         "  2  the command line: an unknown option, an invalid --playback-mix or --bind\n"
         "  3  the FFmpeg libraries could not be loaded; --peek: no receiver of that name runs\n"
         "  4  the data folder could not be named or made, is a link, or is not this user's own\n"
         "  5  the main feed block could not be made\n"
         "  9  a receiver of this name already runs, or its instance objects could not be made\n";
}

// Reads left to right and lets a later option overwrite an earlier one. Value options pull their
// value through the shared cursor. Besides -1 and kExitUsage it can give kExitOk, for the help
// option.
int parse_command_line(const std::vector<std::u16string>& args, bool hidden, ReceiverOptions& o,
                       ProcessValues& p) {
  o = ReceiverOptions{};
  p = ProcessValues{};
  o.hidden = hidden;
  // With nothing after the program name the panel is on at its default port; one argument of
  // whatever kind makes it start as off.
  o.ui_port = args.size() <= 1 ? -1 : 0;
  ArgCursor cur{args, 1};
  for (; cur.index < args.size(); ++cur.index) {
    const std::u16string& a = args[cur.index];
    if (a == kOptionPair) {
      o.pair = true;
    } else if (a == u"--help" || a == u"-h") {
      kvlog::out("%s", help_text());
      return kExitOk;
    } else if (a == u"--standalone-camera") {
      o.standalone_camera = true;
    } else if (a == u"--standalone-playback") {
      o.standalone_playback = true;
    } else if (a == u"--playback-endpoint") {
      o.playback_endpoint = next_arg_wide(cur);
      // Naming an endpoint implies standalone playback, which also keeps resolve_options from
      // loading the live role and replacing this endpoint.
      o.standalone_playback = true;
    } else if (a == u"--playback-mix") {
      o.playback_mix = next_arg_wide(cur);
    } else if (a == u"--av-offset-ms") {
      o.av_offset_ms = std::clamp(wide_atof(next_arg_wide(cur)), -2000.0, 2000.0);
    } else if (a == u"--no-save") {
      p.no_save = true;
    } else if (a == u"--bind") {
      o.bind = next_arg_narrow(cur);
      // Set even when the address is missing, so that compose_command_lines can tell a given
      // address from the default one.
      o.bind_given = true;
    } else if (a == u"--port") {
      o.media_port = wide_atoi(next_arg_wide(cur));
      p.media_port = o.media_port;
    } else if (a == u"--ctl") {
      o.control_port = wide_atoi(next_arg_wide(cur));
    } else if (a == u"--name") {
      o.name = next_arg_narrow(cur);
    } else if (a == u"--seconds") {
      o.seconds = wide_atof(next_arg_wide(cur));
    } else if (a == u"--latency-ms") {
      // A missing or unreadable value reads as 0 and so becomes 20, not the default 180.
      o.latency_ms = std::clamp(wide_atoi(next_arg_wide(cur)), 20, 8000);
    } else if (a == u"--av-check") {
      p.av_check = true;
    } else if (a == u"--ffmpeg-dir") {
      o.ffmpeg_dir = next_arg_wide(cur);
    } else if (a == u"--peek") {
      o.peek = true;
      o.peek_file = next_arg_narrow(cur);
    } else if (a == u"--trust-network") {
      o.network_mark = 1;
    } else if (a == u"--forget-network") {
      o.network_mark = 2;
    } else if (a == u"--ui") {
      o.ui_port = -1;
    } else if (a == u"--ui-port") {
      // Any negative number means the default port, so that the restart line keeps the panel.
      o.ui_port = std::max(wide_atoi(next_arg_wide(cur)), -1);
    } else if (a == u"--ui-window") {
      o.ui_window = true;
    } else if (a == u"--hold-this-pc") {
      p.hold_this_pc = true;
    } else if (a == u"--from-obs") {
      p.from_obs = true;
    } else if (a == u"--background") {
      o.hidden = true;
      // Only a panel that is off at this point is switched on: after --ui-port 8123 the port stays
      // 8123, while a later --ui-port 0 still turns the panel off.
      if (o.ui_port == 0) o.ui_port = -1;
    } else if (a == u"--ui-root") {
      o.ui_root = next_arg_wide(cur);
      o.ui_root_given = true;
    } else {
      kvlog::err("unknown arg %s\n", kvcore::utf8_from_wide(a).c_str());
      return kExitUsage;
    }
  }
  return -1;
}

int resolve_options(ReceiverOptions& o, const ResolveHooks& hooks) {
  // Either standalone option on the command line settles the role, and the role is then not
  // loaded.
  if (!o.standalone_camera && !o.standalone_playback && hooks.load_live_role) {
    const LiveRole role = hooks.load_live_role();
    if (!role.ok) {
      kvlog::out("Live role file unreadable: using the OBS role\n");
    } else if (role.without_obs) {
      // The role replaces all five playback values together, so a mix or offset from the command
      // line is lost here.
      o.standalone_camera = true;
      o.standalone_playback = true;
      o.playback_endpoint = role.playback_endpoint;
      o.playback_mix = role.playback_mix;
      // The role's number has not been through the parser, so it gets the parser's limits here.
      o.av_offset_ms = std::clamp(role.av_offset_ms, -2000.0, 2000.0);
      kvlog::out("Live role: Streaming PC without OBS\n");
    }
  }
  // Reset first, so lanes the hook does not write keep a gain of 1.0. An empty mix skips the hook
  // and counts as valid.
  o.mix_gains = MixLanes{};
  if (!o.playback_mix.empty() && hooks.parse_mix && !hooks.parse_mix(o.playback_mix, o.mix_gains)) {
    kvlog::err("Invalid --playback-mix (game=1,app0=1,...,mic=1)\n");
    return kExitUsage;
  }
  return -1;
}

double sound_delay_ms(const ReceiverOptions& o) { return o.av_offset_ms > 0 ? o.av_offset_ms : 0.0; }

std::int64_t picture_delay_ns(const ReceiverOptions& o) {
  // Milliseconds to nanoseconds with the sign turned: -120 gives 120000000. At most one of the two
  // delays is above zero.
  return o.av_offset_ms < 0 ? static_cast<std::int64_t>(-o.av_offset_ms * 1e6) : 0;
}

ComposedCommands compose_command_lines(const ReceiverOptions& o, const ComposeInputs& in) {
  ComposedCommands out;
  // Without a program path there is nothing to start, so both lines stay empty.
  if (in.own_path.empty()) return out;
  std::u16string opts;
  if (kvcore::ascii_lower_wide(o.ffmpeg_dir) != kvcore::ascii_lower_wide(kDefaultFfmpegDir)) {
    opts += u" --ffmpeg-dir " + quote_argument(o.ffmpeg_dir);
  }
  if (o.control_port != kDefaultControlPort) opts += u" --ctl " + decimal(o.control_port);
  if (o.media_port != kDefaultMediaPort) opts += u" --port " + decimal(o.media_port);
  // The name is held as bytes. Widening each one to a unit lets the parser's low-byte narrowing
  // give back the same bytes.
  if (o.name != kDefaultName) opts += u" --name " + quote_argument(widen_bytes(o.name));
  if (o.latency_ms != kDefaultLatencyMs) opts += u" --latency-ms " + decimal(o.latency_ms);
  if (o.ui_root_given) opts += u" --ui-root " + quote_argument(o.ui_root);
  const std::u16string bind = o.bind_given ? u" --bind " + quote_argument(widen_bytes(o.bind)) : u"";
  const std::u16string self = quote_argument(in.own_path);

  out.restart = self + opts + bind;
  if (o.ui_port == -1) {
    out.restart += u" --ui";
  } else if (o.ui_port > 0) {
    out.restart += u" --ui-port " + decimal(o.ui_port);
  }
  if (o.hidden) out.restart += u" --background";
  if (o.ui_window) out.restart += u" --ui-window";
  if (in.no_save) out.restart += u" --no-save";
  if (in.av_check) out.restart += u" --av-check";

  if (o.ui_port != 0) {
    // Needs no --ui, because --background switches the panel on when parsed. The window, no-save
    // and av-check options go into the restart line only.
    out.background = self + u" --background" + opts;
    if (o.bind_given && (!in.pending_bind.empty() || !in.bind_tailnet_or_private || in.no_save)) {
      out.background += bind;
    }
  }
  return out;
}

}  // namespace kvrx
