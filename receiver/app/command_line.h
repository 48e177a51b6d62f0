#pragma once
// The receiver's command line: its options, how they are completed by the live-role file, and the
// two command lines the receiver composes for itself (restart, and start at sign-in).
//
// Arguments are UTF-16 text, as the plug-in and the restart path hand them over; the program's
// entry turns its UTF-8 arguments into that form first.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvrx {

inline constexpr int kDefaultMediaPort = 9010;
inline constexpr int kDefaultControlPort = 47821;
inline constexpr int kDefaultLatencyMs = 180;
inline constexpr char kDefaultName[] = "DoreZO";
// The FFmpeg folder when none is given: empty, meaning the host's own library search path.
inline constexpr char16_t kDefaultFfmpegDir[] = u"";

// Exit codes of the receiver.
enum ExitCode : int {
  kExitOk = 0,            // orderly stop
  kExitFailedStop = 1,    // camera output worker failed, requests still in flight at the stop, nothing marked
  kExitUsage = 2,         // command line, unknown option, mix, --bind
  kExitFfmpeg = 3,        // FFmpeg libraries missing
  kExitPeekNoBlock = 3,   // --peek found no usable feed block
  kExitDataFolder = 4,    // the data folder could not be named or made, is a link, or is not this user's own
  kExitFeedBlocks = 5,    // the main feed block could not be made (the run stopped in order)
  kExitInstance = 9,      // single-instance objects, or this name already runs
};

// What `Korvanel --help` prints: the options and what each exit code means.
const char* help_text();

struct MixLane {
  std::uint8_t set = 1;
  float gain = 1.0f;
};
// game, app0..app5, mic
using MixLanes = std::array<MixLane, 8>;

struct ReceiverOptions {
  bool pair = false;
  bool standalone_camera = false;
  bool standalone_playback = false;
  std::u16string playback_endpoint;
  std::u16string playback_mix;
  double av_offset_ms = 0;
  std::string bind = "127.0.0.1";
  bool bind_given = false;
  int media_port = kDefaultMediaPort;
  int control_port = kDefaultControlPort;
  std::string name = kDefaultName;
  double seconds = 0;
  int latency_ms = kDefaultLatencyMs;
  std::u16string ffmpeg_dir = kDefaultFfmpegDir;
  bool peek = false;
  std::string peek_file;
  int ui_port = 0;  // 0 no panel, -1 panel on its default port, > 0 that port
  bool ui_window = false;
  bool hidden = false;
  std::u16string ui_root;
  bool ui_root_given = false;
  MixLanes mix_gains{};
  int network_mark = 0;  // --trust-network 1, --forget-network 2: mark and end

};

// The values the options set for the whole process (fixed before any thread starts).
struct ProcessValues {
  bool no_save = false;
  bool av_check = false;
  bool hold_this_pc = false;
  bool from_obs = false;  // the OBS plug-in started this process (and restarts it)
  int media_port = kDefaultMediaPort;
};

// --- argument helpers ---

struct ArgCursor {
  const std::vector<std::u16string>& args;
  std::size_t index = 0;
};
// The next argument as the value (the cursor moves onto it), or empty when none follows.
std::u16string next_arg_wide(ArgCursor& cursor);
// The same, narrowed by keeping the low 8 bits of every UTF-16 unit.
std::string next_arg_narrow(ArgCursor& cursor);
std::string narrow_low_bytes(std::u16string_view text);
// The C library's atoi / atof on wide text: leading blanks, a sign, digits; text that is not a
// number reads as 0. atoi saturates at the int range; atof gives 0 for NaN.
int wide_atoi(std::u16string_view text);
double wide_atof(std::u16string_view text);
// Quotes a value for the Windows command-line splitter (always quoted; backslashes before a quote
// and at the end doubled).
std::u16string quote_argument(std::u16string_view value);

// --- reading and resolving ---

// Reads argv (args[0] is the program) into the options. Gives -1 to go on, or kExitUsage after
// printing "unknown arg %s" for an argument that is no option.
int parse_command_line(const std::vector<std::u16string>& args, bool hidden, ReceiverOptions& options,
                       ProcessValues& process);

struct LiveRole {
  bool ok = true;            // false: the file could not be read
  bool without_obs = false;  // the streaming PC runs without OBS
  std::u16string playback_endpoint;
  std::u16string playback_mix;
  double av_offset_ms = 0;
};
struct ResolveHooks {
  std::function<LiveRole()> load_live_role;  // unset: the OBS role
  std::function<bool(std::u16string_view text, MixLanes& lanes)> parse_mix;  // unset: lanes stay 1.0
};
// The live role (only when neither standalone option is set) and the mix. Gives -1 to go on, or
// kExitUsage for an invalid mix.
int resolve_options(ReceiverOptions& options, const ResolveHooks& hooks);

// The offset split: a positive offset delays the sound, a negative one the camera pictures.
double sound_delay_ms(const ReceiverOptions& options);
std::int64_t picture_delay_ns(const ReceiverOptions& options);

// --- composed command lines ---

struct ComposeInputs {
  std::u16string own_path;  // the program's own path; empty when it could not be had
  bool no_save = false;
  bool av_check = false;
  std::string pending_bind;             // a --bind address refused for now
  bool bind_tailnet_or_private = false;  // the --bind address is a tailnet or private address
};
struct ComposedCommands {
  std::u16string restart;
  std::u16string background;  // empty when the panel is off
};
ComposedCommands compose_command_lines(const ReceiverOptions& options, const ComposeInputs& inputs);

}  // namespace kvrx
