#pragma once
// kv-vcam, the console program of the camera chain: one command a run. The command line is read
// here (`wmain`) and the commands themselves sit behind `Commands`, which the program fills with
// the real chain (`real_commands`); every line the tool prints and every exit code come from here.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct AVFrame;

namespace kvvc::tool {

using Hresult = std::int32_t;
inline constexpr Hresult k_ok = 0;
inline constexpr Hresult k_fail = static_cast<Hresult>(0x80004005u);
inline constexpr Hresult k_access_denied = static_cast<Hresult>(0x80070005u);
inline constexpr Hresult k_not_ready = static_cast<Hresult>(0x80070015u);
inline constexpr Hresult k_not_found = static_cast<Hresult>(0xC00D36D5u);
inline constexpr Hresult k_module_not_found = static_cast<Hresult>(0x8007007Eu);
inline constexpr Hresult k_bad_exe_format = static_cast<Hresult>(0x800700C1u);
inline constexpr Hresult k_unexpected = static_cast<Hresult>(0x8000FFFFu);
inline constexpr Hresult k_timeout = static_cast<Hresult>(0x80070102u);
// A system error number as a failure value: 0x8007 and its low 16 bits (0 stays success).
Hresult hresult_from_win32(std::uint32_t error);

inline constexpr const char* k_usage =
    "Usage: kv-vcam [--verify | --list | --remove | --probe-writer | --probe-native 720/1080 | --camera [seconds] | "
    "--pattern [seconds] | --list-endpoints | --beeps seconds [endpoint-id]]";
inline constexpr const char* k_camera_name = "Korvanel Game";
inline constexpr const char* k_source_clsid_text = "{87433ACF-E2C6-4FCF-9121-69E9ED380A37}";
// The camera library's file, found beside the tool and nowhere else: its name on this system
// (libKorvanelCam.so, KorvanelCam.dll) comes from the build.
inline constexpr const char* k_camera_library_file = KV_CAMERA_LIBRARY_FILE;

// The C library's unsigned decimal conversion as it reads on the system this tool was made for
// (a 32-bit unsigned long): leading white space, an optional sign (a minus negates modulo 2^32),
// digits; a value above 2^32 - 1 reads as 2^32 - 1. True when the conversion consumed the whole text.
bool read_unsigned(const std::string& text, std::uint32_t* value);

// "%s failed: 0x%08lX\n" on `err`.
void print_failed(std::FILE* err, const char* what, Hresult hr);

// The commands of the tool. Output goes to `out`, failures to `err`.
class Commands {
 public:
  virtual ~Commands() = default;
  // COM and the media platform; a failure value when they cannot start.
  virtual Hresult start_com() = 0;
  virtual Hresult start_media() = 0;
  virtual void shut_down() = 0;
  virtual Hresult camera_command(std::uint32_t seconds, bool remove_only) = 0;
  virtual Hresult list_cameras(std::int32_t probe_height) = 0;
  virtual int list_endpoints() = 0;
  virtual int beeps_test(std::uint32_t seconds, const std::string& endpoint_id) = 0;
  virtual Hresult publish_pattern(std::uint32_t seconds, bool test_mode, std::uint8_t brightness) = 0;
  virtual Hresult probe_writer() = 0;
  // Loads the camera library and runs the end-to-end check with it.
  virtual Hresult verify() = 0;

  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The whole command line (without the program's name): the exit code, 0, 1 or 2.
int wmain(const std::vector<std::string>& args, Commands& commands);

// The chain of this machine.
std::unique_ptr<Commands> real_commands();

// The test picture the pattern and the child writer publish: 640 wide, 360 high (16 by 9) or 480
// (4 by 3), planar 4:2:0 stored bottom-up, U 90 and V 166, Y left for the caller to fill.
struct PatternPicture {
  PatternPicture() = default;
  ~PatternPicture();
  PatternPicture(const PatternPicture&) = delete;
  PatternPicture& operator=(const PatternPicture&) = delete;
  AVFrame* frame = nullptr;
  std::uint8_t* planes[3] = {};
};
void make_pattern_picture(PatternPicture& picture, bool sixteen_by_nine);
// Rewrites the Y rows of picture i of the moving pattern: brightness, and a 48-pixel bar of 220
// at column (8 i) mod 592.
void draw_pattern_bar(PatternPicture& picture, std::uint32_t i, std::uint8_t brightness);
// Column of picture i's bar.
inline std::uint32_t pattern_bar_column(std::uint32_t i) { return (8u * i) % 592u; }

// The beep test's ring: 96,000 stereo float frames and the three words the playback engine reads.
struct BeepRing {
  BeepRing();
  ~BeepRing();
  BeepRing(const BeepRing&) = delete;
  BeepRing& operator=(const BeepRing&) = delete;
  static constexpr std::int64_t k_frames = 96000;
  float* frames = nullptr;
  std::int64_t written = 0;
  std::int64_t anchor_time = 0;
  std::int64_t anchor_index = 0;
};
// One pass of the beep generator at `now_ns`, the base time a whole second: blocks of 1,024 frames
// until the ring runs 200 ms ahead of the clock.
void fill_beeps(BeepRing& ring, std::int64_t base_ns, std::int64_t now_ns);
// The beep sample of frame n: 1 kHz at 0.3 for the first 960 frames of each second, else 0.
float beep_sample(std::int64_t n);

}  // namespace kvvc::tool
