/*
 * Turns the panel's requests about sound channels and Live Studio into short word commands for the
 * OBS plug-in, and the plug-in's replies into JSON answers. channels_api and livestudio_api check
 * the request, build the command and wait for its reply through obs_request_wait. Both return the
 * body and set `status`; failures pass through api_error_answer. A plug-in that doesn't know a
 * command word is recognised by its exact error text and answered with advice to update or
 * restart.
 */
#include "receiver/app/obs_features.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "receiver/app/request_channel.h"
#include "receiver/core/json.h"
#include "receiver/link/rx_state.h"

namespace kvrx {

namespace {

using kvobsimport::Json;

constexpr char kUnknownCommand[] = "Unknown card command";
constexpr std::size_t kMaxCommand = 58;  // "chan " and the command fit the 63-byte argument

// Changes ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Checks length and characters, not the dash layout. As no space gets through, an id can't add
// words to the command it is put into.
bool uuid_ok(const std::string& s) {
  if (s.size() < 8 || s.size() > 40) return false;
  for (char c : s)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The channels' answer to a failed command: an old plug-in's refusal of the word is an update.
std::string chan_failure(int& status, int failed_status, const std::string& error) {
  if (error == kUnknownCommand)
    return api_error_answer(status, 502, "Restart OBS to finish updating Korvanel, then try again.", "update");
  return api_error_answer(status, failed_status, error);
}

bool chan_request(const std::string& words, std::string& reply, std::string& error, int& result) {
  return obs_request_wait("chan " + words, reply, error, result);
}

}  // namespace

std::string api_error_answer(int& status, int code, std::string_view text, std::string_view error_code) {
  status = code;
  std::string out = "{\"error\":";
  kvobsimport::json_append_quoted(out, text);
  if (!error_code.empty()) {
    out += ",\"code\":";
    kvobsimport::json_append_quoted(out, error_code);
  }
  return out + "}";
}

// The match ignores case, but an unlisted role comes back in its own spelling: "GAME" gives "Game
// and apps", "Music" stays "Music".
std::string track_role_label(std::string_view role) {
  const std::string r = lower(role);
  if (r == "alerts" || r == "aux") return "Other";
  if (r == "game") return "Game and apps";
  return std::string(role);
}

// False means the reply isn't a channel list; `out` is written only after those checks, so it is
// then unchanged.
bool chan_list_json(std::string_view reply, const std::vector<std::string>& arriving, std::string& out) {
  Json root = kvobsimport::json_try_parse(reply);
  if (root.kind != Json::k_object || root.member("t").kind != Json::k_string || root.member("t").as_string() != "chan.list")
    return false;
  // Found by index because the tracks are changed in place: each with a text role gains a "label",
  // and all else the plug-in sent is kept.
  const std::ptrdiff_t at = root.index_of("tracks");
  if (at < 0 || root.values[static_cast<std::size_t>(at)].kind != Json::k_array) return false;
  Json& tracks = root.values[static_cast<std::size_t>(at)];
  for (Json& t : tracks.values) {
    if (t.kind != Json::k_object) continue;
    const Json& role = t.member("role");
    if (role.kind == Json::k_string) t.set("label", kvobsimport::json_make_string(track_role_label(role.as_string())));
  }
  out = "{\"channels\":1,\"arriving\":[";
  for (std::size_t i = 0; i < arriving.size(); ++i) {
    if (i) out += ',';
    kvobsimport::json_append_quoted(out, arriving[i]);
  }
  out += "],\"tracks\":";
  tracks.dump(out);
  out += "}";
  return true;
}

// All or nothing: any bad field empties `commands`, so a valid mute is never sent beside a refused
// level. Muted true with vol_db -12.34 gives two commands, ending in " m1" and " v-12.3".
bool api_track_volume(std::string_view body, std::vector<std::string>& commands, int& status, std::string& error) {
  commands.clear();
  auto refuse = [&](const char* text) {
    commands.clear();
    status = 400;
    error = text;
    return false;
  };
  const Json root = kvobsimport::json_try_parse(body);
  if (root.kind != Json::k_object) return refuse("Expected a JSON object.");
  for (const std::string& key : root.keys) {
    if (key == "monitor") return refuse("Hearing a track yourself is set on your gaming PC (coming in a later build).");
    if (key != "uuid" && key != "muted" && key != "vol_db") {
      commands.clear();
      status = 400;
      error = "Unknown field: " + key;
      return false;
    }
  }
  const Json& uuid = root.member("uuid");
  if (uuid.kind != Json::k_string || !uuid_ok(uuid.as_string())) return refuse("Which track?");
  const std::string id = uuid.as_string();
  if (root.has("muted")) {
    const Json& m = root.member("muted");
    if (m.kind != Json::k_bool) return refuse("muted must be true or false.");
    commands.push_back("set " + id + (m.as_bool() ? " m1" : " m0"));
  }
  if (root.has("vol_db")) {
    const Json& v = root.member("vol_db");
    char* end = nullptr;
    const double db = v.kind == Json::k_number ? std::strtod(v.text.c_str(), &end) : NAN;
    // strtod must have used up the whole number text; the range is checked before rounding to one
    // decimal.
    if (v.kind != Json::k_number || !end || *end != '\0' || !std::isfinite(db) || db < -60.0 || db > 0.0)
      return refuse("Level must be -60 to 0 dB.");
    char text[32];
    std::snprintf(text, sizeof text, " v%.1f", db);
    commands.push_back("set " + id + text);
  }
  if (commands.empty()) return refuse("Nothing to change: send muted or vol_db.");
  // The longest command the checks above allow is 4 + 40 + 7 = 51 characters ("set ", the id, "
  // v-60.0"). This keeps the limit if those checks are ever widened.
  for (const std::string& c : commands)
    if (c.size() > kMaxCommand) return refuse("Which track?");
  return true;
}

// Any method other than POST reads the list.
std::string channels_api(std::string_view method, std::string_view arg, int& status) {
  std::string reply, error;
  int result = 200;
  if (method != "POST") {
    if (!chan_request("list", reply, error, result)) return chan_failure(status, result, error);
    std::vector<std::string> arriving;
    {
      // Locked only after the plug-in has replied, and just for copying the names, so the wait
      // doesn't hold up other users of the state.
      State& st = state();
      std::lock_guard<std::mutex> l(st.mutex);
      if (st.feed_state == 1) {
        arriving.push_back("Game");
        arriving.insert(arriving.end(), st.app_names.begin(), st.app_names.end());
      }
    }
    std::string out;
    if (!chan_list_json(reply, arriving, out))
      return api_error_answer(status, 502, "Restart OBS to finish updating Korvanel, then try again.", "update");
    status = 200;
    return out;
  }
  std::vector<std::string> commands;
  if (!api_track_volume(arg, commands, result, error)) return api_error_answer(status, result, error);
  // Sent in order, stopping at the first failure. A mute that went through stays in force when the
  // level after it fails, and on success the last command's reply is returned.
  for (const std::string& c : commands)
    if (!chan_request(c, reply, error, result)) return chan_failure(status, result, error);
  status = 200;
  return reply;
}

std::string livestudio_api(std::string_view method, std::string_view arg, int& status) {
  std::string command = "state";
  if (method == "POST") {
    if (arg.size() > 160) return api_error_answer(status, 413, "Request too large.");
    // Text that is no JSON reads as null, which has no "do" either.
    const Json body = kvobsimport::json_try_parse(arg);
    const std::string what = body.member("do").as_string();
    if (what == "off" || what == "check") {
      command = what;
    } else if (what == "on") {
      const Json& dev = body.member("dev");
      const Json& gen = body.member("gen");
      std::uint64_t d = 0, g = 0;
      // The limits are the largest 8-bit and 32-bit values. Device 3, generation 7 and vcam true
      // become "on 3 7 1".
      if (!dev.as_int(d) || !gen.as_int(g) || d > 255 || g > 4294967295ull)
        return api_error_answer(status, 400, "Pick a device first.");
      command = "on " + std::to_string(d) + " " + std::to_string(g) + (body.member("vcam").as_bool() ? " 1" : " 0");
    } else {
      return api_error_answer(status, 400, "Bad request.");
    }
  }
  std::string reply, error;
  int result = 200;
  if (obs_request_wait("ls " + command, reply, error, result)) {
    status = 200;
    return reply;
  }
  if (error == kUnknownCommand) return api_error_answer(status, 409, "Update Korvanel in OBS on this PC first.");
  // The plug-in's own refusal, as its reply or as its result text.
  const Json answer = kvobsimport::json_try_parse(reply.empty() ? error : reply);
  if (answer.kind == Json::k_object && answer.member("t").as_string() == "ls.error" &&
      answer.member("why").kind == Json::k_string && !answer.member("why").as_string().empty())
    return api_error_answer(status, 409, answer.member("why").as_string());
  // A failure that left `result` at 200 becomes 409, so an error never goes out with a success
  // status.
  return api_error_answer(status, result == 200 ? 409 : result, error == "busy" ? "Korvanel is busy. Try again." : error);
}

}  // namespace kvrx
