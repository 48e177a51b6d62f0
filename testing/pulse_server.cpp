/*
 * Runs a private PulseAudio daemon as a child process and steers it by starting pactl, pacmd and
 * pacat as further children. The constructor does the whole start and ends with either ready_ set
 * or a reason in why_. All these children get the environment from env(), which leads the tools to
 * this daemon and not to the user's own. The index pactl prints for a loaded sink is kept under
 * the sink's name, so that the sink can be unloaded later.
 */
#include "testing/pulse_server.h"

#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/clock.h"
#include "testing/pulse_host.h"

namespace kvtest {

PulseServer::PulseServer() {
  why_ = pulse_host::unavailable();
  if (!why_.empty()) return;
  runtime_ = pulse_host::server_folder(dir_, "runtime");
  home_ = pulse_host::server_folder(dir_, "home");
  if (runtime_.empty() || home_.empty()) {
    why_ = "cannot make the server's folders";
    return;
  }
  // No default script: only the modules named here, so nothing touches a real sound device.
  server_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--system=no", "--use-pid-file=yes",
                               "--exit-idle-time=60", "--disable-shm=yes", "--realtime=no", "--high-priority=no",
                               "--log-target=stderr", "--log-level=error",
                               "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + runtime_ + "/native",
                               "-L", "module-cli-protocol-unix"},
      env());
  if (!server_->started()) {
    why_ = "cannot start /usr/bin/pulseaudio (install pulseaudio)";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Looked at before the files, so a daemon that dies at once is reported right away and not
    // after the full 30 s.
    if (process_ended(server_->pid())) {
      why_ = "pulseaudio ended at its start";
      return;
    }
    // The socket and pid files are cheap to look for, so pactl runs only once both exist; its exit
    // code 0 then shows that the server really answers.
    if (pulse_host::peer_exists(runtime_ + "/native") && pulse_host::peer_exists(runtime_ + "/pid") &&
        tool({"/usr/bin/pactl", "info"}) == 0) {
      ready_ = true;
      return;
    }
    kvos::sleep_ms(20);  // the next look at a server still starting
  }
  why_ = "pulseaudio did not answer within 30 s";
}

PulseServer::~PulseServer() { stop(); }

// Players go first, while their server still runs. A second call finds server_ empty and does
// nothing more, so the destructor may follow an explicit stop().
void PulseServer::stop() {
  players_.clear();
  if (!server_) return;
  if (ready_) tool({"/usr/bin/pactl", "exit"});
  // A result of -1 is taken as still running after 10 s, and the server is then killed. One that
  // never became ready was not asked to exit.
  if (server_->wait(10000) == -1) server_->kill_now();
  server_.reset();
  ready_ = false;
}

// Must name the same socket as the module argument in the constructor.
std::string PulseServer::address() const { return "unix:" + runtime_ + "/native"; }

std::vector<std::string> PulseServer::env() const {
  return {"PULSE_RUNTIME_PATH=" + runtime_, "PULSE_STATE_PATH=" + runtime_, "PULSE_SERVER=" + address(),
          "HOME=" + home_, "XDG_CONFIG_HOME=" + home_, "XDG_RUNTIME_DIR=" + runtime_};
}

// Gives the tool's exit code, or -1 when it could not start. The output is read to its end before
// the exit is awaited, whether or not the caller wants the lines; each line may take 10 s.
int PulseServer::tool(const std::vector<std::string>& argv, std::vector<std::string>* lines) {
  Child child(argv, env());
  if (!child.started()) return -1;
  while (const auto line = child.read_line(10000))
    if (lines) lines->push_back(*line);
  return child.wait(10000);
}

bool PulseServer::add_null_sink(const std::string& name, const std::string& format, int channels, int rate,
                                const std::string& channel_map, const std::string& description) {
  std::vector<std::string> argv{"/usr/bin/pactl",   "load-module", "module-null-sink", "sink_name=" + name, "format=" + format,
                                "channels=" + std::to_string(channels), "rate=" + std::to_string(rate)};
  if (!channel_map.empty()) argv.push_back("channel_map=" + channel_map);
  if (!description.empty()) {
    // The module's arguments unquote "..." (with \" inside), the property list then '...'.
    std::string quoted;
    for (char c : description) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    // For the description My "A" the argument reads sink_properties="device.description='My
    // \"A\"'".
    argv.push_back("sink_properties=\"device.description='" + quoted + "'\"");
  }
  std::vector<std::string> lines;
  const bool ok = tool(argv, &lines) == 0;
  if (ok && !lines.empty()) modules_[name] = lines.front();  // pactl prints the module's index
  return ok;
}

bool PulseServer::remove_null_sink(const std::string& name) {
  const auto it = modules_.find(name);
  if (it == modules_.end()) return false;
  const bool ok = tool({"/usr/bin/pactl", "unload-module", it->second}) == 0;
  // The entry goes even when the unloading failed, so a second call for the same name returns
  // false without running pactl.
  modules_.erase(it);
  return ok;
}

bool PulseServer::set_source_properties(const std::string& source, const std::vector<std::string>& properties) {
  std::vector<std::string> argv{"/usr/bin/pacmd", "update-source-proplist", source};
  argv.insert(argv.end(), properties.begin(), properties.end());
  return tool(argv) == 0;
}

bool PulseServer::suspend_sink(const std::string& sink, bool suspend) {
  return tool({"/usr/bin/pactl", "suspend-sink", sink, suspend ? "1" : "0"}) == 0;
}

bool PulseServer::set_default_sink(const std::string& sink) {
  return tool({"/usr/bin/pactl", "set-default-sink", sink}) == 0;
}

bool PulseServer::play(const std::string& sink, const std::string& format, int channels, int rate,
                       const std::string& bytes) {
  // Each call writes a file of its own (play-1.raw, play-2.raw), since an earlier player may still
  // be reading its bytes.
  const std::string file = dir_.file("play-" + std::to_string(++plays_) + ".raw");
  write_file(file, bytes);
  auto player = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/pacat", "--playback", "--raw", "-d", sink, "--format=" + format,
                               "--channels=" + std::to_string(channels), "--rate=" + std::to_string(rate), pulse_host::peer_path(file)},
      env());
  if (!player->started()) return false;
  players_.push_back(std::move(player));
  return true;
}

// The caller keeps `channel` below the format's channel count; nothing here checks it. memcpy is
// used because a frame in a byte buffer need not be aligned for its sample type.
double captured_sample(const kvos::SoundFormat& format, const std::uint8_t* frame, int channel) {
  if (format.is_float) {
    float v;
    std::memcpy(&v, frame + 4 * channel, 4);
    return v;
  }
  std::int16_t v;
  std::memcpy(&v, frame + 2 * channel, 2);
  // 16384 gives 0.5 and -32768 gives -1.0, while the highest value, 32767, stays just below 1.0.
  return v / 32768.0;
}

}  // namespace kvtest
