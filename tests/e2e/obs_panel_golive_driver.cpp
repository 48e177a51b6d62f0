// Going live from the panel and from the gaming PC, end to end: the real Korvanel (with its panel),
// paired and logged in by the Python sender and fed by ffmpeg over SRT, beside a real obs-studio
// that loaded korvanel-receiver and streams to an RTMP listener (ffmpeg) on loopback.
//
//   obs_panel_golive_driver <rtmp port> <work folder> <display>
//
// The work folder holds OBS's configuration ("config", from the script) and its plug-in folders
// ("plugins/bin", "plugins/data"). Steps, one line each:
// 1. "add" and "source_dorezo" from the panel: the Gaming PC source is in the program and shows.
// 2. A go live bound to a program hash that is not OBS's gives code "changed"; OBS stays idle.
// 3. A go live bound to the published program hash streams to the listener; end_stream stops it.
// 4. The gaming PC's golive for an old sending is refused; for its current sending OBS goes live;
//    its endlive ends the stream.
// Exit 0 when every step held, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "testing/child.h"
#include "tests/e2e/driver_lines.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"

namespace {

using kvtest::fail;
using kvtest::say;

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Polls the panel state until `done` holds; the last state in `last`.
bool wait_state(const kvtest::PanelClient& panel, const std::function<bool(const std::string&)>& done, int timeout_ms,
                std::string* last) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    *last = panel.api("GET", "/api/state").body;
    if (done(*last)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

std::string prog_of(const std::string& state) {
  const std::size_t at = state.find("\"prog\":\"");
  return at == std::string::npos ? "" : state.substr(at + 8, 8);
}

std::string ask(const kvtest::PanelClient& panel, const std::string& body, int* status = nullptr) {
  const kvtest::HttpReply r = panel.api("POST", "/api/req", body);
  say("POST /api/req " + body + " -> " + std::to_string(r.status) + " " + r.body);
  if (status) *status = r.status;
  return r.body;
}

bool live(const std::string& s) { return has(s, "\"live\":\"yes\""); }
bool idle(const std::string& s) { return has(s, "\"live\":\"no\"") && has(s, "\"stream_busy\":0"); }

// The gaming PC's link: one status poll naming its sending, then the message; the reply to it.
std::string gaming_pc(const kvtest::LiveReceiver& rx, const std::string& sending, const std::string& message) {
  const std::vector<std::string> lines = rx.login_script(
      "seal {\"t\":\"status\",\"v\":3,\"sinst\":\"" + sending + "\"}\nrecv\nseal " + message + "\nrecv\n");
  std::string reply;
  for (const std::string& l : lines)
    if (l.rfind("recv ", 0) == 0) reply = l.substr(5);
  say("gaming PC " + message + " -> " + reply);
  return reply;
}

bool run(int port, const std::string& work, const std::string& display) {
  kvtest::LiveReceiverOptions options;
  options.name = "DoreZO";  // the receiver name the plug-in looks for
  options.extra_args = {"--ui"};
  options.extra_env = {"XDG_CONFIG_HOME=" + work + "/config"};
  kvtest::LiveReceiver rx("obs-panel-golive", options);
  if (!rx.start()) return fail("Korvanel did not start");
  if (!rx.wait_for("panel: http://127.0.0.1:", 20000)) return fail("no panel");
  kvtest::PanelClient panel(rx.data_dir());
  if (!panel.wait_for_files() || !panel.visit()) return fail("the panel cannot be visited");
  if (!rx.pair_and_login()) return fail("pairing failed:\n" + rx.output());
  kvtest::SenderOptions feed;
  feed.width = 640;
  feed.height = 360;
  feed.rate = 30;
  kvtest::FfmpegSender sender(rx.srt_url(), feed);
  if (!sender.started()) return fail("ffmpeg did not start");

  std::vector<std::string> env = rx.environment();
  env.push_back("DISPLAY=:" + display);
  env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
  env.push_back("OBS_PLUGINS_PATH=" + work + "/plugins/bin");
  env.push_back("OBS_PLUGINS_DATA_PATH=" + work + "/plugins/data");
  env.push_back("KORVANEL_NO_AUTOSETUP=1");
  kvtest::Child obs({"/bin/sh", "-c",
                     "exec obs --multi --disable-shutdown-check --disable-updater >\"$0/obs-stdout.txt\" 2>&1", work},
                    env);
  if (!obs.started()) return fail("obs-studio did not start");

  std::string state;
  if (!wait_state(panel, [](const std::string& s) { return idle(s) && has(s, "\"feed\":\"receiving\""); }, 90000,
                  &state))
    return fail("OBS and the feed never showed in the panel state: " + state);
  say("OBS idle beside the feed");

  // 1. The Gaming PC source, added and shown.
  int status = 0;
  ask(panel, R"({"kind":"add"})", &status);
  if (status != 200) return fail("add was refused");
  ask(panel, R"({"kind":"source_dorezo"})", &status);
  if (status != 200) return fail("source_dorezo was refused");
  if (!wait_state(panel, [](const std::string& s) { return has(s, "\"dorezo_vis\":1") && prog_of(s).size() == 8; },
                  20000, &state))
    return fail("the Gaming PC source does not show: " + state);
  const std::string prog = prog_of(state);
  say("the program " + prog + " shows the Gaming PC source");

  kvtest::Child listener({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-listen", "1", "-i",
                          "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x", "-c", "copy", "-f", "flv",
                          work + "/received.flv"});
  if (!listener.started()) return fail("the RTMP listener did not start");

  // 2. A stale program hash.
  std::string stale = prog;
  stale[7] = stale[7] == '0' ? '1' : '0';
  const std::string changed = ask(panel, R"({"kind":"go_live","confirm":"go-live","expect_prog":")" + stale +
                                             R"(","expect_kind":"game"})",
                                  &status);
  if (status != 409 || !has(changed, "\"code\":\"changed\"")) return fail("a stale hash was not refused");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  state = panel.api("GET", "/api/state").body;
  if (!idle(state)) return fail("OBS went live on a stale hash: " + state);

  // 3. Bound to the published hash.
  const std::string went = ask(panel, R"({"kind":"go_live","confirm":"go-live","expect_prog":")" + prog +
                                          R"(","expect_kind":"game"})",
                               &status);
  if (status != 200 || went != R"({"ok":1,"text":"Going live..."})") return fail("the panel's go live was refused");
  if (!wait_state(panel, live, 30000, &state)) return fail("OBS did not go live: " + state);
  say("live from the panel");
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const std::string ended = ask(panel, R"({"kind":"end_stream","confirm":"end-stream"})", &status);
  if (status != 200 || ended != R"({"ok":1,"text":"Stream ended"})") return fail("end_stream was refused");
  if (!wait_state(panel, idle, 30000, &state)) return fail("OBS did not stop streaming: " + state);
  say("ended from the panel");
  const int listened = listener.wait(15000);
  kvos::FileInfo info;
  if (!kvos::path_info(work + "/received.flv", true, &info) || info.size == 0)
    return fail("the RTMP listener received nothing (ffmpeg exit " + std::to_string(listened) + ")");
  say("the RTMP listener received " + std::to_string(info.size) + " bytes");

  // 4. The gaming PC: an old sending, then its current one.
  kvtest::Child listener2({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-listen", "1", "-i",
                           "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x", "-c", "copy", "-f", "flv",
                           work + "/received2.flv"});
  if (!listener2.started()) return fail("the second RTMP listener did not start");
  const std::string old = gaming_pc(rx, "sendnew", R"({"t":"golive","confirm":"go-live","feed":"sendold"})");
  if (old != R"({"t":"req.fail","why":"The sending this Go Live was for has stopped. Nothing went live."})")
    return fail("an old sending's go live was not refused");
  const std::string now = gaming_pc(rx, "sendnew", R"({"t":"golive","confirm":"go-live","feed":"sendnew"})");
  if (now != R"({"t":"req.ok","text":"Going live..."})") return fail("the current sending's go live was refused");
  if (!wait_state(panel, live, 30000, &state)) return fail("OBS did not go live for the gaming PC: " + state);
  say("live from the gaming PC");
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const std::string end = gaming_pc(rx, "sendnew", R"({"t":"endlive","confirm":"end-stream"})");
  if (end != R"({"t":"req.ok","text":"Stream ended"})") return fail("the gaming PC's end stream was refused");
  if (!wait_state(panel, idle, 30000, &state)) return fail("OBS did not stop for the gaming PC: " + state);
  say("ended from the gaming PC");
  listener2.wait(15000);
  if (!rx.wait_for("Gaming PC: asked OBS to go live", 5000) || !rx.wait_for("panel: asked OBS to go_live", 5000))
    return fail("the receiver did not log the requests:\n" + rx.output());
  sender.stop();
  obs.kill_now();
  rx.stop();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <rtmp port> <work folder> <display>\n", argv[0]);
    return 2;
  }
  const bool ok = run(std::atoi(argv[1]), argv[2], argv[3]);
  say(ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
