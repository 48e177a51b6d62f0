// The setup import from the panel, end to end: the real Korvanel (with its panel) beside a real
// obs-studio that loaded korvanel-receiver; the bundle picked through the zenity stand-in.
//
//   obs_setup_panel_driver <work folder> <display> <source folder> <control key> <rtmp port>
//
// The work folder holds OBS's configuration ("config/obs-studio", from the script, its profile
// streaming to rtmp://127.0.0.1:<rtmp port>/live and its plug-in paired with <control key>), the
// control path's labels ("labels.json") and OBS's plug-in folders ("plugins/bin", "plugins/data").
// Steps, one line each:
// 1. enable, then GET shows it on; a bundle with extra canvases previews blocked, without an id,
//    writes no stage, and import answers "Preview the setup again before importing.".
//    A preview of a bundle written here: "picking", then "preview" with
//    "todo" and "id"; the stage holds the journal "pending", collection.new equal to
//    collection.expected, todo.txt and live.ready equal to inventory.json's bytes.
// 2. import while OBS streams to an ffmpeg RTMP listener (started over the control path): back to
//    "preview" with "Stop OBS outputs before importing the setup."; after the stream the same id:
//    "applying", then "imported"; OBS's scenes folder holds the new collection and
//    obs-setup-last.json names the journal.
// 3. obs-studio restarted on the new collection (global.ini naming it) loads its scene (OBS's log).
// 4. Korvanel restarted: GET shows "undo" with the id. Undo while obs-studio runs is refused; with
//    obs-studio ended but still selecting the import, refused naming it; selected back, the
//    collection moves to the stage's undone/ and the journal says "undone"; a second undo is refused.
// Exit 0 when every step held, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "receiver/obsimport/setup_bundle.h"
#include "receiver/obsimport/setup_journal.h"
#include "testing/child.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#include "testing/temp_dir.h"
#include "tests/e2e/driver_lines.h"

namespace {

namespace fs = std::filesystem;
using kvtest::fail;
using kvtest::say;

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::string setup(const kvtest::PanelClient& panel, const std::string& body = "", int* status = nullptr) {
  const kvtest::HttpReply r = body.empty() ? panel.api("GET", "/api/obs-setup") : panel.api("POST", "/api/obs-setup", body);
  if (!body.empty()) say("POST /api/obs-setup " + body + " -> " + std::to_string(r.status) + " " + r.body);
  if (status) *status = r.status;
  return r.body;
}

// Polls GET /api/obs-setup until `done` holds; the last reply in `last`.
bool wait_setup(const kvtest::PanelClient& panel, const std::function<bool(const std::string&)>& done, int timeout_ms,
                std::string* last) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    *last = setup(panel);
    if (done(*last)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string member(const std::string& reply, const char* name) {
  try {
    return kvobsimport::setup_json_parse(reply).member(name).as_string();
  } catch (const std::exception&) {
    return "";
  }
}

// Replaces the value of every line "key=..." of an INI text.
std::string ini_set(std::string text, const std::string& key, const std::string& value) {
  std::size_t at = 0;
  while ((at = text.find(key + "=", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      const std::size_t end = text.find('\n', at);
      text.replace(at, (end == std::string::npos ? text.size() : end) - at, key + "=" + value);
    }
    at += key.size() + 1;
  }
  return text;
}

void select_collection(const std::string& obs_config, const std::string& name, const std::string& file) {
  const std::string global = obs_config + "/global.ini";
  kvtest::write_file(global, ini_set(ini_set(kvtest::read_file(global), "SceneCollection", name), "SceneCollectionFile", file));
}

// Whether one of OBS's logs shows the text.
bool obs_logged(const std::string& obs_config, const std::string& text) {
  std::error_code e;
  for (const auto& f : fs::directory_iterator(obs_config + "/logs", e))
    if (has(kvtest::read_file(f.path().string()), text)) return true;
  return false;
}

void write_bundle(const std::string& folder, const std::string& extra = "") {
  fs::create_directories(folder + "/profile");
  fs::create_directories(folder + "/media");
  kvtest::write_file(folder + "/korvanel-setup.json",
                     R"({"format":"korvanel-obs-setup","version":1,"created_utc":"2026-12-01T10:00:00Z",)"
                     R"("obs_version":"29.0.2","collection":{"name":"Bundled Show","file":"collection.json"},)"
                     R"("profile":{"name":"Bundled","files":["profile/basic.ini"]},)"
                     R"("media":[{"original":"C:\\Media\\logo.png","bundle_path":"media/logo.png","size":10}]})");
  kvtest::write_file(folder + "/profile/basic.ini", "[General]\r\nName=Bundled\r\n[Video]\r\nBaseCX=320\r\nBaseCY=180\r\n");
  kvtest::write_file(folder + "/media/logo.png", std::string(10, 'l'));
  kvtest::write_file(folder + "/collection.json",
                     R"({"name":"Bundled Show","current_scene":"Bundled Main","current_program_scene":"Bundled Main",)"
                     R"("scene_order":[{"name":"Bundled Main"}],"sources":[{"id":"scene","versioned_id":"scene",)"
                     R"("name":"Bundled Main","settings":{"items":[],"id_counter":0}},)"
                     R"({"id":"image_source","versioned_id":"image_source","name":"Logo",)"
                     R"("settings":{"file":"C:\\Media\\logo.png"}}])" + extra + "}");
}

std::size_t stage_count(const std::string& obs_config) {
  std::size_t n = 0;
  std::error_code e;
  for (const auto& f : fs::directory_iterator(obs_config + "/korvanel-setup", e)) n += f.is_directory() ? 1 : 0;
  return n;
}

// The plug-in's control path (tests/peers/ctl_client.py) with these steps; its output.
std::string control(const std::string& work, const std::string& source, const std::string& key,
                    const std::vector<std::string>& steps) {
  std::vector<std::string> argv{"/usr/bin/python3", source + "/tests/peers/ctl_client.py", "--port", "47801",
                                "--labels", work + "/labels.json", "--key", key, "--paired", "true"};
  argv.insert(argv.end(), steps.begin(), steps.end());
  kvtest::Child c(argv);
  std::string out;
  while (const auto line = c.read_line(30000)) out += *line + "\n";
  c.wait(10000);
  say("control " + steps.back() + ": " + out);
  return out;
}

// Whether something listens on the TCP port of 127.0.0.1 or any address (this network's table).
bool listening(int port) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X ", port);
  const std::string table = kvtest::read_file("/proc/net/tcp");
  std::size_t at = 0;
  while ((at = table.find(want, at)) != std::string::npos) {
    // local address, then the remote one, then the state: 0A is LISTEN.
    const std::size_t state = table.find(' ', table.find(' ', at + 1) + 1);
    if (state != std::string::npos && table.compare(state + 1, 2, "0A") == 0) return true;
    at += 1;
  }
  return false;
}

bool wait_state(const kvtest::PanelClient& panel, const std::string& piece, int timeout_ms, std::string* last) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    *last = panel.api("GET", "/api/state").body;
    if (has(*last, piece)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool run(const std::string& work, const std::string& display, const std::string& source, const std::string& key,
         int port) {
  const std::string obs_config = work + "/config/obs-studio";
  const std::string answer = work + "/zenity-answer";
  const std::string bundle = work + "/bundle";
  write_bundle(bundle);
  write_bundle(work + "/canvases", R"(,"canvases":[{"name":"Vertical"}])");
  kvtest::write_file(answer, "pick " + work + "/canvases/korvanel-setup.json\n");
  kvtest::LiveReceiverOptions options;
  options.name = "DoreZO";  // the receiver name the plug-in looks for
  options.extra_args = {"--ui"};
  options.extra_env = {"XDG_CONFIG_HOME=" + work + "/config", "KV_ZENITY_ANSWER=" + answer,
                       "PATH=" + source + "/testing/standins:" + std::string(std::getenv("PATH"))};
  kvtest::LiveReceiver rx("obs-setup-panel", options);
  if (!rx.start()) return fail("Korvanel did not start");
  if (!rx.wait_for("panel: http://127.0.0.1:", 20000)) return fail("no panel");
  kvtest::PanelClient panel(rx.data_dir());
  if (!panel.wait_for_files() || !panel.visit()) return fail("the panel cannot be visited");

  std::vector<std::string> env = rx.environment();
  env.push_back("DISPLAY=:" + display);
  env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
  env.push_back("OBS_PLUGINS_PATH=" + work + "/plugins/bin");
  env.push_back("OBS_PLUGINS_DATA_PATH=" + work + "/plugins/data");
  env.push_back("KORVANEL_NO_AUTOSETUP=1");
  const auto start_obs = [&] {
    return std::make_unique<kvtest::Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec obs --multi --disable-shutdown-check --disable-updater >\"$0/obs-stdout.txt\" 2>&1",
                                 work},
        env);
  };
  auto obs = start_obs();
  if (!obs->started()) return fail("obs-studio did not start");

  // 1. On, then a preview.
  int status = 0;
  if (setup(panel, R"({"action":"enable","on":true})", &status) != R"({"ok":true})") return fail("enable was refused");
  std::string reply = setup(panel);
  if (!has(reply, "\"enabled\":true")) return fail("GET does not show it on: " + reply);
  // The plug-in answers once OBS has loaded: until then the preview ends in an error; try again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    if (setup(panel, R"({"action":"preview"})", &status) != R"({"ok":true})") return fail("preview was refused");
    if (!wait_setup(panel, [](const std::string& s) { return !has(s, "\"state\":\"picking\""); }, 60000, &reply))
      return fail("the picker never ended: " + reply);
    if (has(reply, "\"state\":\"preview\"")) break;
    if (std::chrono::steady_clock::now() > until) return fail("no preview: " + reply);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (!has(reply, "\"blocked\":true") || has(reply, "\"id\":")) return fail("the canvases bundle: " + reply);
  if (stage_count(obs_config) != 1) return fail("a blocked preview wrote a stage");
  reply = setup(panel, R"({"action":"import","id":""})", &status);
  if (status != 409 || !has(reply, "Preview the setup again before importing.")) return fail("import of a blocked preview");
  say("a bundle with extra canvases previews blocked");
  kvtest::write_file(answer, "pick " + bundle + "/korvanel-setup.json\n");
  if (setup(panel, R"({"action":"preview"})", &status) != R"({"ok":true})") return fail("preview was refused");
  if (!wait_setup(panel, [](const std::string& s) { return !has(s, "\"state\":\"picking\""); }, 60000, &reply) ||
      !has(reply, "\"state\":\"preview\""))
    return fail("no preview: " + reply);
  const std::string id = member(reply, "id");
  if (id.empty() || !has(reply, "\"todo\":[")) return fail("the preview has no id or to-do list: " + reply);
  const std::string stage = obs_config + "/korvanel-setup/" + id;
  const std::string journal = stage + "/undo.json";
  if (kvobsimport::setup_undo_load(journal).state != "pending") return fail("the journal is not pending");
  if (kvtest::read_file(stage + "/collection.new") != kvtest::read_file(stage + "/collection.expected"))
    return fail("collection.new differs from collection.expected");
  if (!kvtest::exists(stage + "/todo.txt")) return fail("no todo.txt");
  if (kvtest::read_file(stage + "/profile.new/basic.ini").empty() ||
      kvtest::read_file(stage + "/profile.new/basic.ini") != kvtest::read_file(stage + "/profile.expected/basic.ini"))
    return fail("profile.new differs from profile.expected");
  if (kvtest::read_file(stage + "/media/logo.png") != std::string(10, 'l')) return fail("the media copy is missing");
  if (kvtest::read_file(stage + "/live.ready") != kvtest::read_file(obs_config + "/korvanel-setup/inventory.json"))
    return fail("live.ready differs from inventory.json");
  say("preview " + id + " staged");

  // 2. The import: refused while OBS streams, then taken with the same id.
  {
    kvtest::Child listener({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-listen", "1", "-i",
                            "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x", "-c", "copy", "-f", "flv",
                            work + "/received.flv"});
    if (!listener.started()) return fail("the RTMP listener did not start");
    const auto up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!listening(port)) {
      if (std::chrono::steady_clock::now() > up) return fail("the RTMP listener does not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string state;
    const auto streaming = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!has(control(work, source, key, {"ticket", "golive:0"}), "\"t\":\"ok\"")) {
      if (std::chrono::steady_clock::now() > streaming) return fail("OBS did not take the stream start");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (!wait_state(panel, "\"live\":\"yes\"", 30000, &state)) return fail("OBS did not stream: " + state);
    if (setup(panel, R"({"action":"import","id":")" + id + "\"}", &status) != R"({"ok":true})")
      return fail("import was refused");
    if (!wait_setup(panel, [](const std::string& s) { return !has(s, "\"state\":\"applying\""); }, 60000, &reply) ||
        member(reply, "state") != "preview" || member(reply, "note") != "Stop OBS outputs before importing the setup." ||
        member(reply, "id") != id)
      return fail("an import while streaming: " + reply);
    say("an import while streaming comes back to the preview");
    control(work, source, key, {R"(send:{"t":"stream.set","on":0})"});
    if (!wait_state(panel, "\"live\":\"no\"", 30000, &state)) return fail("OBS did not stop streaming: " + state);
    listener.wait(15000);
  }
  if (setup(panel, R"({"action":"import","id":")" + id + "\"}", &status) != R"({"ok":true})")
    return fail("import was refused");
  if (!wait_setup(panel, [](const std::string& s) { return !has(s, "\"state\":\"applying\""); }, 60000, &reply) ||
      !has(reply, "\"state\":\"imported\""))
    return fail("the import did not end imported: " + reply);
  const kvobsimport::SetupJournal done = kvobsimport::setup_undo_load(journal);
  if (done.state != "done" || done.entries.empty() || !kvtest::exists(done.entries[0].path))
    return fail("the journal is " + done.state + " or the collection was not placed");
  const std::string placed = done.entries[0].path;
  std::string profile;
  for (const kvobsimport::SetupJournalEntry& e : done.entries)
    if (e.kind == "profile") profile = e.path;
  if (profile.empty() || !kvtest::exists(profile + "/basic.ini")) return fail("the profile was not placed");
  if (!has(kvtest::read_file(rx.data_dir() + "/obs-setup-last.json"), journal))
    return fail("obs-setup-last.json does not name the journal");
  say("imported into " + placed);

  // 3. OBS again, on the new collection.
  obs->kill_now();
  obs.reset();
  const std::string file = fs::path(placed).stem().string();
  select_collection(obs_config, done.entries[0].name, file);
  fs::remove_all(obs_config + "/logs");
  obs = start_obs();
  if (!obs->started()) return fail("obs-studio did not start again");
  const auto loaded = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!obs_logged(obs_config, "- scene 'Bundled Main':")) {
    if (std::chrono::steady_clock::now() > loaded) return fail("obs-studio did not load the imported scene");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  say("obs-studio loaded the imported collection");

  // 4. Korvanel again, then Undo.
  if (rx.stop() != 0) return fail("Korvanel did not stop cleanly");
  if (!rx.start()) return fail("Korvanel did not start again");
  if (!rx.wait_for("panel: http://127.0.0.1:", 20000)) return fail("no panel after the restart");
  kvtest::PanelClient panel2(rx.data_dir());
  if (!panel2.wait_for_files() || !panel2.visit()) return fail("the panel cannot be visited after the restart");
  reply = setup(panel2);
  if (member(reply, "undo") != id || member(reply, "state") != "idle") return fail("after the restart: " + reply);
  const std::string undo = R"({"action":"undo","id":")" + id + "\"}";
  reply = setup(panel2, undo, &status);
  if (status != 409 || !has(reply, "Switch back to your previous collection and profile, then close OBS."))
    return fail("undo with OBS running was not refused");
  obs->kill_now();
  obs.reset();
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    reply = setup(panel2, undo, &status);
    if (status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } while (std::chrono::steady_clock::now() < gone && has(reply, "Switch back"));
  if (status != 409 || !has(member(reply, "error"), "OBS still has \"" + done.entries[0].name + "\" selected."))
    return fail("undo with the import still selected was not refused");
  select_collection(obs_config, "KorvanelTest", "KorvanelTest");
  reply = setup(panel2, undo, &status);
  if (status != 200) return fail("undo with OBS closed was refused");
  reply = setup(panel2);
  if (member(reply, "note") != "Setup undone. The imported files were moved out of OBS.")
    return fail("after undo: " + reply);
  if (kvobsimport::setup_undo_load(journal).state != "undone" || kvtest::exists(placed) ||
      !kvtest::exists(stage + "/undone/collections/" + fs::path(placed).filename().string()) ||
      kvtest::exists(profile) || !kvtest::exists(stage + "/undone/profiles/" + fs::path(profile).filename().string()))
    return fail("the collection and profile were not moved to undone/");
  reply = setup(panel2, undo, &status);
  if (status != 409 || !has(reply, "That import is unavailable for Undo.")) return fail("a second undo was not refused");
  say("undone");
  rx.stop();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <work folder> <display> <source folder> <control key> <rtmp port>\n", argv[0]);
    return 2;
  }
  const bool ok = run(argv[1], argv[2], argv[3], argv[4], std::atoi(argv[5]));
  say(ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
