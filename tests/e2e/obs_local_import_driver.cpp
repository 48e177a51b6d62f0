// The local import from the panel, end to end: the real Korvanel (with its panel) beside a real
// obs-studio that loaded korvanel-receiver; the collection picked through the zenity stand-in.
//
//   obs_local_import_driver <work folder> <display> <source folder>
//
// The work folder holds OBS's configuration ("config/obs-studio", from the script), OBS's plug-in
// folders ("plugins/bin", "plugins/data") and the collection to import ("show/Show.json": a
// picture, a local page with its style sheet, a missing clip and a screen capture).
// Steps, one line each:
// 1. POST /api/obs-import/local: "working", then "staged"; GET /api/obs-import offers it with one
//    file missing; the staged folder holds the copies under korvanel-cache/.
// 2. Before OBS runs, POST with the id and Yes: 503, the offer stays.
// 3. obs-studio started; POST with the id and Yes: "Imported and opened your Korvanel scenes.";
//    OBS's scenes folder holds "Show (Korvanel)" with korvanel_dorezo in place of the screen
//    capture and its picture reading the copy; OBS's log shows the collection loaded; applied.txt
//    names it; GET no longer offers it; a second POST: "These scenes are already imported."; a PUT
//    is refused with the router's 405. OBS ended by SIGTERM saves its current collection: the file
//    still reads the copy and shows korvanel_dorezo.
// Exit 0 when every step held, 1 otherwise.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "receiver/core/json.h"
#include "testing/child.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#include "testing/temp_dir.h"
#include "tests/e2e/driver_lines.h"

namespace {

namespace fs = std::filesystem;
using kvobsimport::Json;
using kvtest::fail;
using kvtest::say;

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

Json parsed(const std::string& text) {
  try {
    return kvobsimport::json_parse(text);
  } catch (const std::exception&) {
    return Json();
  }
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool obs_logged(const std::string& obs_config, const std::string& text) {
  std::error_code e;
  for (const auto& f : fs::directory_iterator(obs_config + "/logs", e))
    if (has(kvtest::read_file(f.path().string()), text)) return true;
  return false;
}

// The collection file in OBS's scenes folder whose "name" is the text; empty when none.
std::string collection_named(const std::string& obs_config, const std::string& name) {
  std::error_code e;
  for (const auto& f : fs::directory_iterator(obs_config + "/basic/scenes", e)) {
    if (f.path().extension() != ".json") continue;
    const Json c = parsed(kvtest::read_file(f.path().string()));
    if (c.member("name").as_string() == name) return f.path().string();
  }
  return "";
}

const Json* source_named(const Json& collection, const std::string& name) {
  for (const Json& s : collection.member("sources").values)
    if (s.member("name").as_string() == name) return &s;
  return nullptr;
}

bool run(const std::string& work, const std::string& display, const std::string& source) {
  const std::string obs_config = work + "/config/obs-studio";
  const std::string answer = work + "/zenity-answer";
  kvtest::write_file(answer, "pick " + work + "/show/Show.json\n");
  kvtest::LiveReceiverOptions options;
  options.name = "DoreZO";  // the receiver name the plug-in looks for
  options.extra_args = {"--ui"};
  options.extra_env = {"XDG_CONFIG_HOME=" + work + "/config", "KV_ZENITY_ANSWER=" + answer,
                       "PATH=" + source + "/testing/standins:" + std::string(std::getenv("PATH"))};
  kvtest::LiveReceiver rx("obs-local-import", options);
  if (!rx.start()) return fail("Korvanel did not start");
  if (!rx.wait_for("panel: http://127.0.0.1:", 20000)) return fail("no panel");
  kvtest::PanelClient panel(rx.data_dir());
  if (!panel.wait_for_files() || !panel.visit()) return fail("the panel cannot be visited");

  // 1. The run.
  kvtest::HttpReply r = panel.api("GET", "/api/obs-import/local");
  if (r.body != R"({"state":"idle"})") return fail("before any run: " + r.body);
  r = panel.api("POST", "/api/obs-import/local", "{}");
  if (r.status != 200 || r.body != R"({"state":"working"})") return fail("POST /api/obs-import/local: " + r.body);
  std::string state;
  if (!wait_until([&] { return (state = panel.api("GET", "/api/obs-import/local").body) != R"({"state":"working"})"; },
                  120000) ||
      state != R"({"state":"staged"})")
    return fail("the run ended " + state);
  r = panel.api("GET", "/api/obs-import");
  const Json offer = parsed(r.body);
  const std::string id = offer.member("id").as_string();
  if (id.size() != 32 ||
      r.body != R"({"offer":true,"applied":false,"id":")" + id + R"(","missing":1,"fonts":0,"scripts":0,"apps":0,"local":true})")
    return fail("the offer: " + r.body);
  const std::string folder = rx.data_dir() + "/obs-import/94de04ef77fb65fe-" + id;
  const Json staged = parsed(kvtest::read_file(folder + "/collection.json"));
  const Json* pic = source_named(staged, "Pic");
  const std::string pic_path = pic ? pic->member("settings").member("file").as_string() : "";
  if (!pic_path.starts_with(folder + "/korvanel-cache/") ||
      kvtest::read_file(pic_path) != kvtest::read_file(work + "/show/pic.png"))
    return fail("the picture's copy: " + pic_path);
  const Json* page = source_named(staged, "Page");
  const std::string page_path = page ? page->member("settings").member("local_file").as_string() : "";
  if (!page_path.starts_with(folder + "/korvanel-cache/") ||
      kvtest::read_file(fs::path(page_path).parent_path().string() + "/style.css") !=
          kvtest::read_file(work + "/show/page/style.css"))
    return fail("the page's copy with its style sheet: " + page_path);
  say("staged " + id + ": " + r.body);

  // 2. No OBS yet: nothing can be posted, the offer stays.
  kvtest::write_file(answer, "yes\n");
  const std::string body = R"({"id":")" + id + "\"}";
  r = panel.api("POST", "/api/obs-import", body);
  if (r.status != 503 || r.body != R"({"error":"The streaming PC or its active link changed"})")
    return fail("without OBS: " + std::to_string(r.status) + " " + r.body);
  if (!has(panel.api("GET", "/api/obs-import").body, "\"offer\":true")) return fail("the offer went without OBS");
  say("without OBS: 503, the offer stays");

  // 3. OBS opens it.
  std::vector<std::string> env = rx.environment();
  env.push_back("DISPLAY=:" + display);
  env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
  env.push_back("OBS_PLUGINS_PATH=" + work + "/plugins/bin");
  env.push_back("OBS_PLUGINS_DATA_PATH=" + work + "/plugins/data");
  env.push_back("KORVANEL_NO_AUTOSETUP=1");
  kvtest::Child obs({"/bin/sh", "-c", "exec obs --multi --disable-shutdown-check --disable-updater >\"$0/obs-stdout.txt\" 2>&1",
                     work},
                    env);
  if (!obs.started()) return fail("obs-studio did not start");
  // The plug-in takes requests once OBS has loaded: until then the post is refused (503) or not answered (504).
  if (!wait_until(
          [&] {
            r = panel.api("POST", "/api/obs-import", body);
            return r.status != 503 && r.status != 504;
          },
          180000))
    return fail("OBS never took the request: " + r.body);
  if (r.status != 200 || r.body != R"({"ok":1,"text":"Imported and opened your Korvanel scenes."})")
    return fail("the import: " + std::to_string(r.status) + " " + r.body);
  say("opened: " + r.body);
  const std::string name = "Show (Korvanel)";
  if (kvtest::read_file(folder + "/applied.txt") != name) return fail("applied.txt: " + kvtest::read_file(folder + "/applied.txt"));
  std::string file;
  if (!wait_until([&] { return !(file = collection_named(obs_config, name)).empty(); }, 30000))
    return fail("OBS's scenes folder has no \"" + name + "\"");
  const Json saved = parsed(kvtest::read_file(file));
  const Json* screen = source_named(saved, "Screen");
  const Json* saved_pic = source_named(saved, "Pic");
  if (!screen || screen->member("id").as_string() != "korvanel_dorezo")
    return fail("the screen capture was not replaced: " + kvtest::read_file(file));
  if (!saved_pic || saved_pic->member("settings").member("file").as_string() != pic_path)
    return fail("OBS's picture does not read the copy: " + kvtest::read_file(file));
  if (!wait_until([&] { return obs_logged(obs_config, "Switched to scene collection '" + name + "'"); }, 60000) ||
      !obs_logged(obs_config, "- scene 'Main':") || !obs_logged(obs_config, "- source: 'Screen' (korvanel_dorezo)"))
    return fail("OBS's log does not show the imported collection loaded");
  say("OBS's \"" + name + "\" (" + file + ") reads the copy and shows korvanel_dorezo");
  r = panel.api("GET", "/api/obs-import");
  if (r.body != R"({"offer":false,"applied":true,"id":")" + id + R"(","missing":1,"fonts":0,"scripts":0,"apps":0,"local":true})")
    return fail("after the import: " + r.body);
  r = panel.api("POST", "/api/obs-import", body);
  if (r.status != 200 || r.body != R"({"ok":1,"text":"These scenes are already imported."})")
    return fail("a second POST: " + r.body);
  say("a second POST: already imported");
  // The panel serves only GET and POST: a PUT is refused by the router before the route runs.
  r = panel.api("PUT", "/api/obs-import", body);
  if (r.status != 405 || r.body != R"({"error":"method"})")
    return fail("PUT answered " + std::to_string(r.status) + " " + r.body);
  // OBS ends as on the user's Quit (SIGTERM) and saves the current collection itself.
  const std::string written = kvtest::read_file(file);
  if (kvtest::run_program({"/bin/kill", "-TERM", std::to_string(obs.pid())}) != 0) return fail("kill -TERM failed");
  if (obs.wait(60000) < 0) return fail("obs-studio did not end on SIGTERM");
  const std::string resaved = kvtest::read_file(file);
  say(std::string("after OBS's own save at its end the collection file is ") + (resaved != written ? "rewritten" : "the same"));
  const Json final_copy = parsed(resaved);
  const Json* final_pic = source_named(final_copy, "Pic");
  const Json* final_screen = source_named(final_copy, "Screen");
  if (!final_pic || final_pic->member("settings").member("file").as_string() != pic_path || !final_screen ||
      final_screen->member("id").as_string() != "korvanel_dorezo")
    return fail("the collection OBS saved: " + resaved);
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
