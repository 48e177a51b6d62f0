#pragma once
// A real Korvanel for end-to-end tests: started in temporary data, config and runtime folders with
// a named-object session, a name and ports of its own; paired and logged in as the gaming PC by the
// independent Python sender; fed by the ffmpeg command line over SRT; its feed blocks mapped for
// reading. Everything it starts it also stops.
//
// Typical use:
//   kvtest::LiveReceiver rx("feed");
//   ASSERT_TRUE(rx.start());
//   ASSERT_TRUE(rx.pair_and_login());
//   kvtest::FfmpegSender sender(rx.srt_url(), {});
//   ASSERT_TRUE(rx.wait_for("arriving", 20000));
//   const kvbridge::RxBlock* block = rx.feed_block();
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_objects.h"
#include "receiver/bridge/rx_block.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "testing/sanitizer.h"

namespace kvtest {

struct LiveReceiverOptions {
  std::string name;                     // --name; empty: "kvlive-<pid>-<tag>"
  std::vector<std::string> extra_args;  // more command-line options
  std::vector<std::string> extra_env;   // more "NAME=value" entries for the program
  // A program that runs Korvanel in its own process (it must exec it, keeping the process id),
  // e.g. {"/usr/bin/taskset", "-c", "0-3"} to let it use four CPUs only.
  std::vector<std::string> launcher;
  // The program to run (a path); empty: the build's Korvanel.
  std::string program;
  // Ports of its own (0: free loopback ports are chosen).
  int control_port = 0, media_port = 0;
};

class LiveReceiver {
 public:
  // `tag` names this run (a test name); the session becomes "t<pid>-<tag>-<n>". The constructor sets
  // KORVANEL_SESSION and XDG_RUNTIME_DIR for this process too (restored by the destructor), so the test meets the
  // program's named objects; the temporary folders, the ports and the labels file are ready at once.
  explicit LiveReceiver(const std::string& tag, LiveReceiverOptions options = {});
  ~LiveReceiver();  // stops the program (stop signal, then a kill after 20 s) and removes the folders
  LiveReceiver(const LiveReceiver&) = delete;
  LiveReceiver& operator=(const LiveReceiver&) = delete;

  // Spawns Korvanel and waits (up to timeout_ms) for "control server listening". After stop() it
  // starts again in the same folders (the output starts afresh), with `more_args` added this time.
  bool start(int timeout_ms = 30000, const std::vector<std::string>& more_args = {});
  // Asks it to stop (SIGTERM) and waits: the exit code, or -1 when it did not end (then it is killed).
  int stop(int timeout_ms = 20000);
  bool running() const;
  int pid() const;

  // Pairs by the printed code (pair_sender.py), then logs in (login_sender.py, link v4, one status
  // command) and waits for the receiver's "Gaming PC logged in" line. Fills pairing_key() and
  // passphrase(). Failures are reported as test failures too.
  bool pair_and_login(int timeout_ms = 60000);
  // start(), pair_and_login() and the wait for the media listener: a receiver ready for a feed.
  bool start_ready_for_feed();
  const std::string& pairing_key() const { return key_hex_; }   // 64 hex
  const std::string& receiver_name() const { return receiver_name_; }  // the name p2.done carried
  // The six digits of the latest code the program printed (the n-th printed when n > 0); empty
  // when there is none.
  std::string printed_code(int n = 0) const;
  // One pairing exchange by pair_sender.py with that code (more options after it): its "result"
  // line without the word ("done key=... pass=... name=...", "p2.fail", "p2.closed", ...).
  std::string pair_with(const std::string& code, const std::vector<std::string>& more_args = {}) const;
  // A login by login_sender.py with the pairing key (link v4) running that script: every line it
  // printed.
  std::vector<std::string> login_script(const std::string& script, const std::string& key_hex = "") const;
  // The text after "<name>=" among the blank-separated words of a result line.
  static std::string result_field(const std::string& line, const std::string& name);
  const std::string& passphrase() const { return passphrase_; }  // the SRT passphrase, 32 hex

  // The program's output so far, one line each (stdout only; stderr goes to the test's stderr).
  std::vector<std::string> lines() const;
  std::string output() const;  // the lines joined with '\n'
  int count(const std::string& text) const;  // lines that hold text
  // Waits until at least n lines hold text; false on timeout or when the program's output ended first.
  bool wait_for(const std::string& text, int timeout_ms, int n = 1);

  // The feed block ("Local\KorvanelRx-" + name, or the Aux block), mapped read-only; waits up to
  // timeout_ms for the program to create it. nullptr when it does not appear.
  const kvbridge::RxBlock* feed_block(bool aux = false, int timeout_ms = 10000);

  // srt://127.0.0.1:<media port>?passphrase=...&pbkeylen=16&mode=caller; the pairing's passphrase
  // unless another one is given.
  std::string srt_url(const std::string& passphrase = "") const;

  const std::string& name() const { return name_; }
  const std::string& session() const { return session_; }
  int control_port() const { return control_port_; }
  int media_port() const { return media_port_; }
  const std::string& home() const { return dir_.path(); }  // XDG_DATA_HOME = XDG_CONFIG_HOME = XDG_RUNTIME_DIR
  // The program's data folder (on Windows the shell's LocalAppData\Korvanel: see receiver_run.h).
  std::string data_dir() const;
  const std::string& labels() const { return labels_; }  // the link labels file of this build
  // The environment entries the program gets (XDG folders, KORVANEL_SESSION and the extra ones),
  // for other processes that must meet it (an OBS host, a helper program).
  std::vector<std::string> environment() const;
  // Runs one of tests/peers/*.py with /usr/bin/python3; every line it printed.
  static std::vector<std::string> run_python(const std::string& script, const std::vector<std::string>& args,
                                             int timeout_ms = 60000);
  static std::string peer_script(const std::string& file);  // tests/peers/<file>

 private:
  void read_output();
  int count_locked(const std::string& text) const;  // count() with mutex_ held

  TempDir dir_;
  LiveReceiverOptions options_;
  std::string name_, session_, labels_;
  int control_port_ = 0, media_port_ = 0;
  std::unique_ptr<ScopedEnv> session_env_, runtime_env_;
  std::unique_ptr<Child> child_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool output_ended_ = false;
  std::string key_hex_, passphrase_, receiver_name_;
  kvos::SharedMapping main_map_, aux_map_;
};

struct SenderOptions {
  // A generated feed: testsrc2 at width x height and rate, a stereo sine (AAC) at sine_hz, H.264
  // (libx264 ultrafast, zero latency, one key picture a second).
  int width = 1920;
  int height = 1080;
  int rate = 60;
  int sine_hz = 440;
  // The picture's lavfi source with its own options, before the size and rate (e.g.
  // "color=c=red"), in place of testsrc2.
  std::string picture = "testsrc2";
  double seconds = 0;      // 0: until stopped
  // When set, this file is sent as it is (-re, stream copy) in place of a generated feed.
  std::string input_file;
  std::vector<std::string> output_args;  // more output options, before the URL (e.g. -metadata)
  std::vector<std::string> input_args;   // options before the input file's -i (e.g. -f data)
  std::string format = "mpegts";         // the output format on the SRT connection
};

// The picture size of the main-road feed tests. Under the address sanitizer a 1080p60 decode runs
// about three times slower and, on a busy machine, falls behind real time, so that the receiver
// rightly drops its late pictures: the same path is checked there at a size it keeps up with.
#if defined(KV_ADDRESS_SANITIZER)
inline constexpr int k_main_road_width = 640, k_main_road_height = 360;
#else
inline constexpr int k_main_road_width = 1920, k_main_road_height = 1080;
#endif

// The ffmpeg command line as the gaming PC's SRT sender.
class FfmpegSender {
 public:
  FfmpegSender(const std::string& url, const SenderOptions& options);
  ~FfmpegSender();  // stop()
  FfmpegSender(const FfmpegSender&) = delete;
  FfmpegSender& operator=(const FfmpegSender&) = delete;
  bool started() const { return child_.started(); }
  int pid() const { return child_.pid(); }
  // Holds it still as a stalled sender (true), or lets it go on (false).
  bool hold_still(bool still) { return child_.hold_still(still); }
  // Waits for the end (a sender of fixed length); the exit code or -1.
  int wait(int timeout_ms = 30000);
  // Waits for the end of a sender of fixed length: true when ffmpeg sent its whole input. Past
  // that, how ffmpeg ends is not the receiver's doing: ffmpeg 5.1 with libsrt has been seen to
  // abort in its own teardown after its last packet went out and its last report was written.
  bool sent_all(int timeout_ms = 30000);
  // Ends it the way a user would (SIGTERM: ffmpeg closes its output and the connection); kills it
  // when it does not end within 5 s. The exit code.
  int stop();

 private:
  TempDir progress_dir_;  // before child_: ffmpeg writes its progress reports here
  Child child_;
  bool ended_ = false;
  int code_ = -1;
};

// The ffmpeg command line's argument list for a generated feed of `options` (inputs, codecs and
// output options, without the output), for tests that make files of the same kind.
std::vector<std::string> generated_feed_args(const SenderOptions& options);
// Runs /usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -y <args>; the exit code.
int run_ffmpeg(const std::vector<std::string>& args, int timeout_ms = 60000);
// Writes `seconds` of a generated feed as MPEG-TS to path; true on success.
bool make_feed_file(const std::string& path, SenderOptions options, double seconds);

// What the command line makes of a feed file, for comparing with what the receiver published.
// The first picture's presentation time in seconds (ffprobe), or -1.
double video_start_time(const std::string& path);
// Picture n of the file (counted from 0 in presentation order) as raw I420 bytes, decoded into
// `scratch` (a file path); empty on failure.
std::string decoded_frame(const std::string& path, std::int64_t n, const std::string& scratch);
// The SHA-256 (64 hex) of every picture of the file as raw I420, index n = picture n.
std::vector<std::string> frame_hashes(const std::string& path);
// The file's sound decoded as interleaved stereo float at 48 kHz.
std::vector<float> decoded_sound(const std::string& path, const std::string& scratch);
// Frames first..end-1 of the main block's game ring as interleaved stereo.
std::vector<float> game_ring_frames(const kvbridge::RxBlock* block, std::int64_t first, std::int64_t end);
// 10 log10 of the mean square of n samples.
double rms_db(const float* samples, std::size_t n);

}  // namespace kvtest
