// The setup import from the panel, end to end: the real Korvanel (with its panel) beside a real
// obs-studio that loaded korvanel-receiver; the bundle picked through the zenity stand-in.
//
//   obs_setup_panel_driver <work folder> <display> <source folder>
//
// The work folder holds OBS's configuration ("config/obs-studio", from the script) and its plug-in
// folders ("plugins/bin", "plugins/data"). Steps, one line each:
// 1. enable, then GET shows it on; preview of a bundle written here: "picking", then "preview" with
//    "todo" and "id"; the stage holds the journal "pending", collection.new equal to
//    collection.expected, todo.txt and live.ready equal to inventory.json's bytes.
// 2. import: "applying", then "imported"; OBS's scenes folder holds the new collection and
//    obs-setup-last.json names the journal.
// 3. Korvanel restarted: GET shows "undo" with the id. Undo while obs-studio runs is refused; with
//    obs-studio ended the collection moves to the stage's undone/ and the journal says "undone";
//    a second undo is refused.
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

void write_bundle(const std::string& folder) {
  fs::create_directories(folder);
  kvtest::write_file(folder + "/korvanel-setup.json",
                     R"({"format":"korvanel-obs-setup","version":1,"created_utc":"2026-12-01T10:00:00Z",)"
                     R"("obs_version":"29.0.2","collection":{"name":"Bundled Show","file":"collection.json"},"media":[]})");
  kvtest::write_file(folder + "/collection.json",
                     R"({"name":"Bundled Show","current_scene":"Bundled Main","current_program_scene":"Bundled Main",)"
                     R"("scene_order":[{"name":"Bundled Main"}],"sources":[{"id":"scene","versioned_id":"scene",)"
                     R"("name":"Bundled Main","settings":{"items":[],"id_counter":0}}]})");
}

bool run(const std::string& work, const std::string& display, const std::string& source) {
  const std::string obs_config = work + "/config/obs-studio";
  const std::string answer = work + "/zenity-answer";
  const std::string bundle = work + "/bundle";
  write_bundle(bundle);
  kvtest::write_file(answer, "pick " + bundle + "/korvanel-setup.json\n");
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
  auto obs = std::make_unique<kvtest::Child>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "exec obs --multi --disable-shutdown-check --disable-updater >\"$0/obs-stdout.txt\" 2>&1",
                               work},
      env);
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
  const std::string id = member(reply, "id");
  if (id.empty() || !has(reply, "\"todo\":[")) return fail("the preview has no id or to-do list: " + reply);
  const std::string stage = obs_config + "/korvanel-setup/" + id;
  const std::string journal = stage + "/undo.json";
  if (kvobsimport::setup_undo_load(journal).state != "pending") return fail("the journal is not pending");
  if (kvtest::read_file(stage + "/collection.new") != kvtest::read_file(stage + "/collection.expected"))
    return fail("collection.new differs from collection.expected");
  if (!kvtest::exists(stage + "/todo.txt")) return fail("no todo.txt");
  if (kvtest::read_file(stage + "/live.ready") != kvtest::read_file(obs_config + "/korvanel-setup/inventory.json"))
    return fail("live.ready differs from inventory.json");
  say("preview " + id + " staged");

  // 2. The import.
  if (setup(panel, R"({"action":"import","id":")" + id + "\"}", &status) != R"({"ok":true})")
    return fail("import was refused");
  if (!wait_setup(panel, [](const std::string& s) { return !has(s, "\"state\":\"applying\""); }, 60000, &reply) ||
      !has(reply, "\"state\":\"imported\""))
    return fail("the import did not end imported: " + reply);
  const kvobsimport::SetupJournal done = kvobsimport::setup_undo_load(journal);
  if (done.state != "done" || done.entries.empty() || !kvtest::exists(done.entries[0].path))
    return fail("the journal is " + done.state + " or the collection was not placed");
  const std::string placed = done.entries[0].path;
  if (!has(kvtest::read_file(rx.data_dir() + "/obs-setup-last.json"), journal))
    return fail("obs-setup-last.json does not name the journal");
  say("imported into " + placed);

  // 3. Korvanel again, then Undo.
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
  if (status != 200) return fail("undo with OBS closed was refused");
  reply = setup(panel2);
  if (member(reply, "note") != "Setup undone. The imported files were moved out of OBS.")
    return fail("after undo: " + reply);
  if (kvobsimport::setup_undo_load(journal).state != "undone" || kvtest::exists(placed) ||
      !kvtest::exists(stage + "/undone/collections/" + fs::path(placed).filename().string()))
    return fail("the collection was not moved to undone/");
  reply = setup(panel2, undo, &status);
  if (status != 409 || !has(reply, "That import is unavailable for Undo.")) return fail("a second undo was not refused");
  say("undone");
  rx.stop();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <work folder> <display> <source folder>\n", argv[0]);
    return 2;
  }
  const bool ok = run(argv[1], argv[2], argv[3]);
  say(ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
