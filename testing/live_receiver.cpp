/*
 * Runs a receiver program as a child process, takes it through pairing, login and a media feed,
 * and reads back what it published. A reader thread moves the child's output into lines_, and
 * mutex_ with changed_ lets the waiting and counting methods follow it from the test's thread. The
 * usual order is start, pair_and_login, then srt_url, whose default passphrase comes from the
 * pairing. The Python peers and ffmpeg run as children too, and their results come back as printed
 * lines or files. The free functions make feeds and decode them into pictures and sound to compare
 * with the shared block.
 */
#include "testing/live_receiver.h"
#include "testing/free_ports.h"
#include "testing/receiver_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <tuple>

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/file.h"
#include "platform/signals.h"

namespace kvtest {
namespace {

// One counter numbers both the receivers and the login script files, so the numbers of successive
// receivers can have gaps.
std::atomic<int> g_runs{0};

std::string source_root() { return kvtest::source_dir(); }

// A word that may stand in a session or receiver name: letters, digits and '-'.
std::string plain_word(const std::string& text) {
  std::string out;
  // Each other byte becomes one '-', so the length stays: "a b_c" gives "a-b-c". The cast matters
  // because isalnum does not accept the negative values a plain char can hold.
  for (char c : text) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '-';
  return out;
}


// The text after "<name>=" among the blank-separated words of a result line.
std::string field(const std::string& line, const std::string& name) {
  // The name must stand at the start of a word, so "pass" does not match "bypass=1". The first
  // match wins, and a value ends at the next blank.
  std::istringstream in(line);
  for (std::string w; in >> w;)
    if (w.rfind(name + "=", 0) == 0) return w.substr(name.size() + 1);
  return {};
}

}  // namespace

LiveReceiver::LiveReceiver(const std::string& tag, LiveReceiverOptions options) : options_(std::move(options)) {
  const int n = ++g_runs;
  const std::string pid = std::to_string(kvos::current_process_id());
  session_ = plain_word("t" + pid + "-" + tag + "-" + std::to_string(n));
  if (session_.size() > 40) session_ = session_.substr(0, 40);
  name_ = options_.name.empty() ? plain_word("kvlive-" + pid + "-" + std::to_string(n)) : options_.name;
  session_env_ = std::make_unique<ScopedEnv>("KORVANEL_SESSION", session_);
  // The user's named objects live in the runtime folder: this process must look where the program makes them.
  runtime_env_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", dir_.path());
  // control_port decides for both: at 0 the two ports are picked free, otherwise both come from
  // the options.
  const std::vector<int> ports = options_.control_port ? std::vector<int>{options_.control_port, options_.media_port}
                                                       : free_loopback_ports(2);
  control_port_ = ports[0];
  media_port_ = ports[1];
  EXPECT_NE(control_port_, 0) << "no free loopback port";
  labels_ = dir_.file("labels.json");
  // The peers are handed this file at pairing and login, so the wait lets the helper finish
  // writing it first.
  Child gen({helper_program("kv_link_labels"), labels_});
  EXPECT_EQ(gen.wait(), 0) << "kv_link_labels";
}

// The join is needed even when stop() is skipped because the output has already ended: destroying
// a joinable std::thread terminates the process, and the thread uses members that are about to go.
LiveReceiver::~LiveReceiver() {
  if (running()) stop();
  if (reader_.joinable()) reader_.join();
  main_map_.reset();
  aux_map_.reset();
  remove_receiver_data(dir_.path());
}

std::vector<std::string> LiveReceiver::environment() const {
  // An extra entry replaces the default of the same name (a test's own data folder, say).
  std::vector<std::string> env;
  std::vector<std::string> own = receiver_folder_env(dir_.path());
  own.push_back("KORVANEL_SESSION=" + session_);
  for (const std::string& e : own) {
    // The name keeps its '=', so an extra "KORVANEL_SESSION_X=1" does not replace the default
    // "KORVANEL_SESSION=...".
    const std::string name = e.substr(0, e.find('=') + 1);
    bool replaced = false;
    for (const std::string& x : options_.extra_env) replaced = replaced || x.rfind(name, 0) == 0;
    if (!replaced) env.push_back(e);
  }
  env.insert(env.end(), options_.extra_env.begin(), options_.extra_env.end());
  return env;
}

bool LiveReceiver::start(int timeout_ms, const std::vector<std::string>& more_args) {
  // A start while the output is still open is refused. After an ended run the old reader is joined
  // before child_ is reset, because that thread reads through child_; the lines are cleared so
  // that wait_for cannot match text of the previous run.
  if (child_) {
    if (running()) return false;
    if (reader_.joinable()) reader_.join();
    child_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    output_ended_ = false;
  }
  const std::string program = options_.program.empty() ? build_dir() + "/receiver/app/Korvanel" : options_.program;
  // With a launcher such as taskset, the launcher is the command that runs, and the program's path
  // and options follow as its arguments.
  std::vector<std::string> argv = options_.launcher;
  argv.insert(argv.end(), {program, "--name", name_, "--ctl", std::to_string(control_port_), "--port",
                           std::to_string(media_port_)});
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  argv.insert(argv.end(), more_args.begin(), more_args.end());
  // A test that names its own FFmpeg folder keeps it.
  if (std::find(argv.begin(), argv.end(), "--ffmpeg-dir") == argv.end()) {
    const std::vector<std::string> own = receiver_test_args();
    argv.insert(argv.end(), own.begin(), own.end());
  }
  child_ = std::make_unique<Child>(argv, environment());
  if (!child_->started()) {
    ADD_FAILURE() << "Korvanel did not start: " << program;
    return false;
  }
  reader_ = std::thread([this] { read_output(); });
  // The end of the output also wakes this wait, so a program that dies early fails here with its
  // output shown, without using up the timeout.
  const bool up = wait_for("control server listening", timeout_ms);
  EXPECT_TRUE(up) << output();
  return up;
}

bool LiveReceiver::start_ready_for_feed() {
  if (!start() || !pair_and_login()) return false;
  // wait_for looks through the lines already kept, so a listener line printed during the login
  // still counts.
  const bool listening = wait_for("media listener opening", 20000);
  EXPECT_TRUE(listening) << output();
  return listening;
}

// The 250 ms limit brings the loop back to output_closed() while the program is silent. The mutex
// is taken after a line has arrived, so other threads can look at the lines during the wait.
void LiveReceiver::read_output() {
  while (!child_->output_closed()) {
    std::optional<std::string> line = child_->read_line(250);
    if (!line) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(*line));
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Without this flag and the notification, a waiter would sleep to its timeout although no more
  // lines can come.
  output_ended_ = true;
  changed_.notify_all();
}

// code keeps its -1 through the kill, so the caller can tell a forced end from an ordinary exit.
// The reader is joined last, which leaves lines_ complete when this returns.
int LiveReceiver::stop(int timeout_ms) {
  if (!child_) return -1;
  kvos::ask_process_to_stop(child_->pid());
  int code = child_->wait(timeout_ms);
  if (code == -1) {
    ADD_FAILURE() << "Korvanel did not stop within " << timeout_ms << " ms";
    child_->kill_now();
    child_->wait(5000);
  }
  if (reader_.joinable()) reader_.join();
  return code;
}

// Judged by the output, not by the process: it stays true until the reader has seen the output
// close, which can be a little after the program's exit.
bool LiveReceiver::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return child_ && !output_ended_;
}

std::string LiveReceiver::data_dir() const { return receiver_data_dir(dir_.path()); }

int LiveReceiver::pid() const { return child_ ? child_->pid() : -1; }

std::vector<std::string> LiveReceiver::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string LiveReceiver::output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

// A line adds 1 however often it holds the text. wait_for already holds mutex_, which is not
// recursive, so it must call this and not count().
int LiveReceiver::count_locked(const std::string& text) const {
  int n = 0;
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

int LiveReceiver::count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_locked(text);
}

// The count covers the whole output of this run, so a line printed before the call satisfies it.
// To wait for a new one, pass count(text) + 1, with the count taken before the action that causes
// it.
bool LiveReceiver::wait_for(const std::string& text, int timeout_ms, int n) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return output_ended_ || count_locked(text) >= n; });
  // The count decides, not the reason for waking: text among the last lines before the output
  // ended still gives true.
  return count_locked(text) >= n;
}

std::string LiveReceiver::peer_script(const std::string& file) { return source_root() + "tests/peers/" + file; }

std::vector<std::string> LiveReceiver::run_python(const std::string& script, const std::vector<std::string>& args,
                                                  int timeout_ms) {
  std::vector<std::string> argv = {"/usr/bin/python3", peer_script(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv);
  EXPECT_TRUE(child.started()) << "/usr/bin/python3 with python3-cryptography is needed";
  std::vector<std::string> out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    // timeout_ms covers the whole script, so each read gets just the time that remains. The cast
    // can round that down to 0, and the deadline can pass after the loop's check, hence the
    // minimum of 1 ms below.
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    std::optional<std::string> line = child.read_line(left > 0 ? left : 1);
    if (!line) break;
    out.push_back(std::move(*line));
  }
  // A non-zero exit fails the test, but the lines read so far are still returned for the caller to
  // judge.
  EXPECT_EQ(child.wait(10000), 0) << script;
  return out;
}

std::string LiveReceiver::result_field(const std::string& line, const std::string& name) { return field(line, name); }

std::string LiveReceiver::printed_code(int n) const {
  const std::vector<std::string> all = lines();
  std::vector<std::string> codes;
  // Written as i + 2 < size because size - 2 is unsigned and would wrap round for a list of fewer
  // than two lines.
  for (std::size_t i = 0; i + 2 < all.size(); ++i) {
    if (all[i].find("type this code:") == std::string::npos) continue;
    // The code stands two lines below, as two groups of three digits.
    std::string code;
    // Keeping the digits alone turns "123 456" into "123456"; a line that does not give exactly
    // six is left out and not counted.
    for (char ch : all[i + 2])
      if (ch >= '0' && ch <= '9') code += ch;
    if (code.size() == 6) codes.push_back(code);
  }
  if (codes.empty()) return {};
  // n counts from 1 in printing order. With codes 111111 and 222222, n = 1 gives 111111, n = 3
  // gives empty text and n = 0 gives 222222.
  if (n > 0) return static_cast<std::size_t>(n) <= codes.size() ? codes[static_cast<std::size_t>(n - 1)] : std::string();
  return codes.back();
}

std::string LiveReceiver::pair_with(const std::string& code, const std::vector<std::string>& more_args) const {
  std::vector<std::string> args = {"--hello", "--port", std::to_string(control_port_), "--code", code, "--labels",
                                   peer_path(labels_)};
  args.insert(args.end(), more_args.begin(), more_args.end());
  // The last line that begins with "result " wins, and substr(7) drops that word and its blank.
  // Without such a line the text stays empty, which pair_and_login reports as a failed pairing.
  std::string result;
  for (const std::string& l : run_python("pair_sender.py", args))
    if (l.rfind("result ", 0) == 0) result = l.substr(7);
  return result;
}

// An empty key_hex stands for the key that pair_and_login stored. pair_with returns a key without
// storing it, so a test that pairs that way must pass the key here.
std::vector<std::string> LiveReceiver::login_script(const std::string& script, const std::string& key_hex) const {
  const std::string path = dir_.file("login-script-" + std::to_string(++g_runs) + ".txt");
  write_file(path, script);
  return run_python("login_sender.py", {"--port", std::to_string(control_port_), "--labels", peer_path(labels_), "--key",
                                        key_hex.empty() ? key_hex_ : key_hex, "--version", "4", "--script",
                                        peer_path(path)});
}

bool LiveReceiver::pair_and_login(int timeout_ms) {
  if (!wait_for("type this code:", timeout_ms)) {
    ADD_FAILURE() << "no pairing code printed\n" << output();
    return false;
  }
  const std::string code = printed_code();
  if (code.size() != 6) {
    ADD_FAILURE() << "no six-digit code\n" << output();
    return false;
  }
  std::string result = pair_with(code);
  if (result.rfind("done ", 0) != 0) {
    ADD_FAILURE() << "pairing: " << result << "\n" << output();
    return false;
  }
  key_hex_ = field(result, "key");
  passphrase_ = field(result, "pass");
  receiver_name_ = field(result, "name");
  EXPECT_EQ(key_hex_.size(), 64u) << result;
  EXPECT_EQ(passphrase_.size(), 32u) << result;

  result.clear();
  for (const std::string& l : login_script("status 1\n"))
    if (l.rfind("result ", 0) == 0) result = l.substr(7);
  if (result != "done") {
    ADD_FAILURE() << "login: " << result << "\n" << output();
    return false;
  }
  const int logged_in = count("Gaming PC logged in");
  if (!wait_for("Gaming PC logged in", timeout_ms, logged_in > 0 ? logged_in : 1)) {
    ADD_FAILURE() << "the receiver did not log the gaming PC in\n" << output();
    return false;
  }
  return true;
}

// The mapping stays in main_map_ or aux_map_, so later calls return the same block without opening
// it again, and the pointer must not be used after this object is gone. Opening is tried at least
// once, even with a timeout of 0.
const kvbridge::RxBlock* LiveReceiver::feed_block(bool aux, int timeout_ms) {
  kvos::SharedMapping& m = aux ? aux_map_ : main_map_;
  const std::string system_name = std::string(aux ? kvbridge::kRxAuxBlockPrefix : kvbridge::kRxBlockPrefix) + name_;
  const std::size_t size = aux ? kvbridge::kRxAuxSize : kvbridge::kRxMainSize;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!m.valid()) {
    m = kvos::SharedMapping::open(system_name, false, true);
    // Reading the block's layout through a smaller mapping would run past its end, so such a
    // mapping is dropped and opened afresh.
    if (m.valid() && m.size() < size) m.reset();
    if (m.valid() || std::chrono::steady_clock::now() >= until) break;
    kvos::sleep_ms(20);
  }
  return m.valid() ? static_cast<const kvbridge::RxBlock*>(m.data()) : nullptr;
}

std::string LiveReceiver::srt_url(const std::string& passphrase) const {
  return "srt://127.0.0.1:" + std::to_string(media_port_) + "?passphrase=" +
         (passphrase.empty() ? passphrase_ : passphrase) + "&pbkeylen=16&mode=caller";
}

std::vector<std::string> generated_feed_args(const SenderOptions& o) {
  const std::string size = std::to_string(o.width) + "x" + std::to_string(o.height);
  // lavfi puts '=' before a source's first option and ':' before later ones: "testsrc2" becomes
  // "testsrc2=size=1920x1080:rate=60", and "color=c=red" becomes
  // "color=c=red:size=1920x1080:rate=60".
  const std::string picture = o.picture + (o.picture.find('=') == std::string::npos ? "=" : ":");
  return {"-f", "lavfi", "-i", picture + "size=" + size + ":rate=" + std::to_string(o.rate), "-f", "lavfi", "-i",
          "sine=frequency=" + std::to_string(o.sine_hz) + ":sample_rate=48000", "-map", "0:v", "-map", "1:a",
          "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", std::to_string(o.rate), "-pix_fmt",
          "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "128k"};
}

int run_ffmpeg(const std::vector<std::string>& args, int timeout_ms) {
  // -nostdin keeps ffmpeg off the test's own input, and -y overwrites an existing output without
  // asking, so a scratch path can be used again.
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv);
  return c.wait(timeout_ms);
}

// The length comes from the seconds parameter; the options' own seconds, input_file, input_args
// and format have no effect here.
bool make_feed_file(const std::string& path, SenderOptions options, double seconds) {
  std::vector<std::string> args = generated_feed_args(options);
  args.insert(args.end(), {"-t", std::to_string(seconds)});
  args.insert(args.end(), options.output_args.begin(), options.output_args.end());
  args.insert(args.end(), {"-f", "mpegts", peer_path(path)});
  return run_ffmpeg(args) == 0;
}

double video_start_time(const std::string& path) {
  // csv=p=0 leaves out the section name, so the line is the bare number, such as "1.400000".
  Child probe({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream=start_time", "-of",
               "csv=p=0", peer_path(path)});
  const std::optional<std::string> line = probe.read_line(30000);
  probe.wait();
  if (!line || line->empty()) return -1;
  return std::strtod(line->c_str(), nullptr);
}

std::string decoded_frame(const std::string& path, std::int64_t n, const std::string& scratch) {
  // A bare comma would end the filter in ffmpeg's syntax, so it is escaped: n = 5 gives
  // select=eq(n\,5). A 640x360 picture comes back as 640 * 360 * 3 / 2 = 345600 bytes.
  if (run_ffmpeg({"-i", peer_path(path), "-map", "0:v", "-vf", "select=eq(n\\," + std::to_string(n) + ")", "-vsync",
                  "passthrough", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", peer_path(scratch)}) != 0)
    return {};
  return read_file(scratch);
}

std::vector<std::string> frame_hashes(const std::string& path) {
  // Passthrough keeps ffmpeg from repeating or dropping pictures to even out the rate, which would
  // shift every later index.
  Child c({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", peer_path(path), "-map", "0:v",
           "-vsync", "passthrough", "-pix_fmt", "yuv420p", "-f", "framehash", "-hash", "sha256", "-"});
  std::vector<std::string> out;
  while (std::optional<std::string> line = c.read_line(60000)) {
    if (line->empty() || (*line)[0] == '#') continue;
    // The hash is the last comma-separated field and may be padded with blanks; lines that begin
    // with '#' are headings.
    const std::size_t comma = line->rfind(',');
    if (comma == std::string::npos) continue;
    std::string hash = line->substr(comma + 1);
    while (!hash.empty() && hash.front() == ' ') hash.erase(0, 1);
    out.push_back(hash);
  }
  EXPECT_EQ(c.wait(30000), 0) << "ffmpeg framehash of " << path;
  return out;
}

std::vector<float> decoded_sound(const std::string& path, const std::string& scratch) {
  if (run_ffmpeg({"-i", peer_path(path), "-map", "0:a:0", "-f", "f32le", "-ac", "2", "-ar", "48000", peer_path(scratch)}) != 0)
    return {};
  const std::string bytes = read_file(scratch);
  // The division drops bytes that do not fill a float. Half a second of sound is 24000 frames,
  // 48000 floats or 192000 bytes.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::vector<float> game_ring_frames(const kvbridge::RxBlock* block, std::int64_t first, std::int64_t end) {
  const float* ring = kvbridge::rx_main_ring(block, false);
  std::vector<float> out;
  // Each frame number is translated to its ring place on its own, so the result is in frame order
  // even where the places are not consecutive. An end at or below first gives an empty result.
  for (std::int64_t k = first; k < end; ++k) {
    const std::int64_t p = kvbridge::rx_ring_pos(k);
    out.push_back(ring[2 * p]);
    out.push_back(ring[2 * p + 1]);
  }
  return out;
}

// A constant 0.1 has a mean square of 0.01 and gives -20 dB. Silence gives minus infinity, and n
// must be above 0, since 0 / 0 is not a number.
double rms_db(const float* x, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(s / static_cast<double>(n));
}

namespace {

// ffmpeg applies options to the next input or output named, so order matters: -re and input_args
// must precede -i, while -t and output_args come after the inputs and shape the output. The URL
// stays last.
std::vector<std::string> sender_argv(const std::string& url, const SenderOptions& o, const std::string& progress) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                   "-progress", peer_path(progress), "-re"};
  if (!o.input_file.empty()) {
    argv.insert(argv.end(), o.input_args.begin(), o.input_args.end());
    argv.insert(argv.end(), {"-i", peer_path(o.input_file), "-map", "0", "-c", "copy"});
  } else {
    const std::vector<std::string> gen = generated_feed_args(o);
    argv.insert(argv.end(), gen.begin(), gen.end());
  }
  if (o.seconds > 0) argv.insert(argv.end(), {"-t", std::to_string(o.seconds)});
  argv.insert(argv.end(), o.output_args.begin(), o.output_args.end());
  argv.insert(argv.end(), {"-f", o.format, url});
  return argv;
}

}  // namespace

FfmpegSender::FfmpegSender(const std::string& url, const SenderOptions& options)
    : child_(sender_argv(url, options, progress_dir_.file("progress.txt"))) {
  EXPECT_TRUE(child_.started()) << "/usr/bin/ffmpeg is needed";
}

FfmpegSender::~FfmpegSender() { stop(); }

// The exit code is stored once and later calls return it without asking the child again. A -1 for
// a process still running is not stored, so the caller can wait again.
int FfmpegSender::wait(int timeout_ms) {
  if (ended_) return code_;
  const int code = child_.wait(timeout_ms);
  if (code != -1) {
    ended_ = true;
    code_ = code;
  }
  return code;
}

bool FfmpegSender::sent_all(int timeout_ms) {
  const int code = wait(timeout_ms);
  if (code == 0) return true;
  // While ffmpeg is still running its reports are not final, so the progress file is not
  // consulted.
  if (code == -1) return false;
  // The last report ffmpeg writes once its output is complete ends in "progress=end".
  std::ifstream in(progress_dir_.file("progress.txt"));
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  if (last != "progress=end") return false;
  std::fprintf(stderr, "ffmpeg sent its whole input and then ended with code %d in its own teardown\n", code);
  return true;
}

// A second call, such as the destructor's after an explicit stop(), returns the stored code at
// once; a sender that never started gives -1. After a kill, the second wait collects the exit
// code.
int FfmpegSender::stop() {
  if (ended_ || !child_.started()) return code_;
  kvos::ask_process_to_stop(child_.pid());
  if (wait(5000) == -1) {
    child_.kill_now();
    wait(5000);
  }
  return code_;
}

}  // namespace kvtest
