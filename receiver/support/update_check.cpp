#include "receiver/support/update_check.h"

#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/process.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/json.h"
#include "receiver/core/json_flat.h"
#include "receiver/core/log.h"
#include "receiver/core/paths.h"

namespace kvsupport {
namespace {

constexpr std::int64_t kBackoff[4] = {900, 3600, 14400, 86400};
constexpr std::size_t kStateReadMax = 524287;

std::int64_t unix_now() {
  // 100-ns units since 1601 to seconds since 1970.
  return kvos::system_time_100ns() / 10000000 - 11644473600LL;
}

void set3(UpdateChecker& c, std::string_view state, std::string_view reason, std::string_view message) {
  c.state = state;
  c.reason = reason;
  c.message = message;
}

std::int64_t clamp_time(std::int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

UpdateChecker::UpdateChecker() {
  now = [] { return unix_now(); };
  random = [] { return std::rand(); };
  spawn = [](void (*body)(UpdateChecker*), UpdateChecker* c) { std::thread(body, c).detach(); };
}

UpdateChecker& update_checker() {
  static UpdateChecker* c = new UpdateChecker;  // worker threads are detached and may outlive main
  return *c;
}

void update_checker_setup(UpdateChecker& c, const std::string& data_dir, SafetyHook safety) {
  c.data_dir = data_dir;
  if (safety) c.safety = std::move(safety);
  std::srand(kvos::current_process_id() ^ static_cast<unsigned>(kvos::system_clock().mono_ns() / 1000000));
  std::lock_guard<std::mutex> lock(c.mutex);
  update_state_load(c);
  if (c.state == "idle" && !c.latest_version.empty()) c.state = "available";
}

std::string update_state_path(const UpdateChecker& c) { return kvcore::path_join(c.data_dir, k_state_file); }

void update_status_set(UpdateChecker& c, std::string_view state, std::string_view reason, std::string_view message) {
  std::lock_guard<std::mutex> lock(c.mutex);
  set3(c, state, reason, message);
}

void update_state_load(UpdateChecker& c) {
  kvos::OpenOptions o;
  o.read = true;
  o.share = kvos::Share::read;
  kvos::ErrorCode err = 0;
  kvos::File f = kvos::File::open(update_state_path(c), o, &err);
  auto unreadable = [&c] {
    set3(c, "untrusted", "state_unreadable", "");
    c.state_unreadable = true;
  };
  if (!f.valid()) {
    if (err == kvos::err::file_not_found || err == kvos::err::path_not_found) return;
    unreadable();
    return;
  }
  std::string text;
  char piece[65536];
  while (text.size() <= kStateReadMax) {
    const std::int64_t n = f.read(piece, sizeof piece, &err);
    if (n < 0) {
      unreadable();
      return;
    }
    if (n == 0) break;
    text.append(piece, static_cast<std::size_t>(n));
  }
  update_state_scan(c, text);
}

void update_state_scan(UpdateChecker& c, std::string_view text) {
  c.seen_seq = clamp_time(kvcore::json_scan_int(text, "seq"));
  if (c.seen_seq > k_feed_number_max) c.seen_seq = 0;
  c.seen_version = kvcore::json_scan_string_from(text, "version", 0);
  c.seen_digest = kvcore::json_scan_string_from(text, "digest", 0);
  c.last_attempt = clamp_time(kvcore::json_scan_int(text, "last_attempt"));
  c.last_checked = clamp_time(kvcore::json_scan_int(text, "last_checked"));
  c.last_verified = clamp_time(kvcore::json_scan_int(text, "last_verified"));
  c.next_check = clamp_time(kvcore::json_scan_int(text, "next_check"));
  c.fails = clamp_time(kvcore::json_scan_int(text, "fails"));
  if (c.fails > 4) c.fails = 4;
  if (!version_parse3(c.seen_version)) c.seen_version.clear();
  if (!kvcore::is_hex_lower(c.seen_digest, 64)) c.seen_digest.clear();

  std::string env;
  SignedFeed feed;
  if (kvcore::base64_decode_loose(kvcore::json_scan_string_from(text, "env", 0), env) && !env.empty())
    feed = signed_feed_check(env, 0, c.trust());
  if (feed.ok && kvcore::json_scan_int(text, "schema") == 1 && feed.seq == c.seen_seq && feed.digest == c.seen_digest) {
    c.feed_text = env;
    c.seen_version = feed.version;
    if (c.now() < feed.expires_unix && version_compare(feed.version, k_update_version) > 0) {
      c.latest_version = feed.version;
      c.notes = feed.notes;
      c.stored = feed;
    }
    return;
  }
  if (feed.ok && feed.seq >= c.seen_seq) {
    c.seen_seq = feed.seq;
    c.seen_digest = feed.digest;
    if (c.seen_version.empty() || version_compare(c.seen_version, feed.version) < 0) c.seen_version = feed.version;
  }
  // Marks without a matching feed keep protecting, but nothing says when the next check is due.
  c.last_attempt = c.next_check = c.fails = 0;
}

bool update_state_save(UpdateChecker& c) {
  if (c.state_unreadable) return false;
  std::string line = "{\"schema\":1,\"seq\":" + std::to_string(c.seen_seq) + ",\"version\":\"" +
                     kvobsimport::json_escape_space_controls(c.seen_version) + "\",\"digest\":\"" +
                     kvobsimport::json_escape_space_controls(c.seen_digest) +
                     "\",\"last_attempt\":" + std::to_string(c.last_attempt) +
                     ",\"last_checked\":" + std::to_string(c.last_checked) +
                     ",\"last_verified\":" + std::to_string(c.last_verified) +
                     ",\"next_check\":" + std::to_string(c.next_check) + ",\"fails\":" + std::to_string(c.fails) +
                     ",\"env\":\"" + kvcore::base64_encode_bits(c.feed_text) + "\"}\n";
  if (!kvos::make_dirs(c.data_dir)) return false;
  const std::string path = update_state_path(c), tmp = path + ".tmp";
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_always;
  o.share = kvos::Share::none;
  o.no_follow = true;
  kvos::File f = kvos::File::open(tmp, o);
  if (!f.valid()) return false;
  const bool written = f.write_all(line.data(), line.size()) && f.sync() && f.close();
  if (!written) {
    f.reset();
    kvos::remove_file(tmp);
    return false;
  }
  return kvos::move_replace(tmp, path, true);
}

bool update_check(UpdateChecker& c) {
  std::int64_t now = 0;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.state_unreadable) {
      set3(c, "untrusted", "state_unreadable", "");
      return false;
    }
    now = c.now();
    c.last_attempt = now;
    set3(c, "checking", "none", "");
  }
  const FeedTrust trust = c.trust();
  if (trust.pins.empty()) {
    update_status_set(c, "unconfigured", "no_pins", "");
    return false;
  }
  if (const char* why = c.safety()) {
    update_status_set(c, "deferred", why, "");
    return false;
  }
  std::string body, error;
  const std::string server = trust.download_base.empty()
                                 ? std::string()
                                 : trust.download_base.substr(0, trust.download_base.size() -
                                                                     (sizeof k_download_path - 1));
  const bool fetched = c.get(server + k_feed_path, &body, nullptr, static_cast<std::int64_t>(k_feed_max_bytes),
                             nullptr, nullptr, error, 5000);
  if (const char* why = c.safety()) {
    update_status_set(c, "deferred", why, "");
    return false;
  }
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!fetched) {
    c.fails = std::min<std::int64_t>(c.fails + 1, 4);
    c.next_check = now + (c.random() % 120) + kBackoff[c.fails - 1];
    set3(c, "offline", "network", error);
    update_state_save(c);
    return false;
  }
  SignedFeed feed = signed_feed_check(body, c.now(), trust);
  if (feed.ok) {
    const char* refused = nullptr;
    if (feed.seq < c.seen_seq)
      refused = "an older feed than one already seen";
    else if (feed.seq == c.seen_seq && !c.seen_digest.empty() && feed.digest != c.seen_digest)
      refused = "changed feed at the same seq";
    else if (!c.seen_version.empty() && version_compare(feed.version, c.seen_version) < 0)
      refused = "an older version than one already seen";
    if (refused) {
      feed.ok = false;
      feed.error = refused;
    }
  }
  c.last_checked = now;
  if (!feed.ok) {
    set3(c, "untrusted", "bad_feed", feed.error);
    update_state_save(c);
    return false;
  }
  c.seen_seq = feed.seq;
  c.seen_version = feed.version;
  c.seen_digest = feed.digest;
  c.feed_text = body;
  c.last_verified = now;
  c.fails = 0;
  c.next_check = now + 86400 + (c.random() % 3600);
  const bool newer = version_compare(feed.version, k_update_version) > 0;
  c.latest_version = newer ? feed.version : std::string();
  c.notes = newer ? feed.notes : std::string();
  set3(c, newer ? "available" : "current", "none", "");
  c.stored = feed;
  if (!update_state_save(c)) {
    set3(c, "untrusted", "state_write_failed", "couldn't save the update record");
    c.latest_version.clear();
    return false;
  }
  return newer;
}

void update_check_thread(UpdateChecker* c) {
  try {
    update_check(*c);
  } catch (...) {
    update_status_set(*c, "offline", "network", "the update check stopped");
  }
  c->busy.store(false);
}

std::string time_or_null(std::int64_t t) { return t > 0 ? std::to_string(t) : std::string("null"); }

std::string update_state_json(UpdateChecker& c) {
  std::lock_guard<std::mutex> lock(c.mutex);
  std::string o = "{\"channel\":\"beta\",\"current_version\":\"1.1.0\",\"label\":\"Korvanel Beta 1.1\",\"latest_version\":";
  o += c.latest_version.empty() ? std::string("null")
                                : "\"" + kvobsimport::json_escape_space_controls(c.latest_version) + "\"";
  o += ",\"state\":\"" + c.state + "\",\"reason\":\"" + c.reason + "\",\"notes\":\"" +
       kvobsimport::json_escape_space_controls(c.notes) + "\",\"progress\":";
  std::int64_t progress = 0;
  if (c.state == "downloading" && c.download_total != 0) progress = c.downloaded.load() * 100 / c.download_total;
  o += std::to_string(progress) + ",\"message\":\"" + kvobsimport::json_escape_space_controls(c.message) +
       "\",\"last_checked_at\":" + time_or_null(c.last_checked) + ",\"last_verified_at\":" +
       time_or_null(c.last_verified) + ",\"next_check_at\":" + time_or_null(c.next_check) + "}";
  return o;
}

namespace {

std::string error_json(int& status, int code, const char* message) {
  status = code;
  return std::string("{\"error\":\"") + message + "\"}";
}

// Not a safe moment: the reason goes into the state and the answer is 409.
bool deferred(UpdateChecker& c, int& status, std::string& reply) {
  const char* why = c.safety();
  if (!why) return false;
  update_status_set(c, "deferred", why, "");
  status = 409;
  reply = update_state_json(c);
  return true;
}

// Takes busy by compare-and-swap and starts the worker. A thread that cannot start gives busy and
// the state back, so later requests do not answer 202 for a worker that never ran.
bool start_worker(UpdateChecker& c, void (*body)(UpdateChecker*), int& status, std::string& reply) {
  bool expected = false;
  if (!c.busy.compare_exchange_strong(expected, true)) {  // another request won: its worker runs
    status = 202;
    reply = update_state_json(c);
    return true;
  }
  std::string state, reason, message;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    state = c.state;
    reason = c.reason;
    message = c.message;
    set3(c, "checking", "none", "");
  }
  try {
    c.spawn(body, &c);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      set3(c, state, reason, message);
    }
    c.busy.store(false);
    reply = error_json(status, 500, "The update could not start. Try again.");
    return true;
  }
  status = 202;
  reply = update_state_json(c);
  return true;
}

}  // namespace

bool api_update(UpdateChecker& c, std::string_view method, std::string_view path, std::string_view body, int& status,
                std::string& reply) {
  const bool is_state = path == "/api/update-state", is_check = path == "/api/update-check",
             is_install = path == "/api/update-install";
  if (!is_state && !is_check && !is_install) return false;
  if (method != (is_state ? "GET" : "POST")) {
    reply = error_json(status, 405, "method");
    return true;
  }
  if (is_state) {
    reply = update_state_json(c);
    return true;
  }
  std::string compact;
  for (char ch : body)
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n' && ch != '\v' && ch != '\f') compact += ch;
  if (compact != "{}") {
    reply = error_json(status, 400, "send {}");
    return true;
  }
  if (c.busy.load()) {
    status = 202;
    reply = update_state_json(c);
    return true;
  }
  if (is_install) {
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      if (c.latest_version.empty() || (c.state != "available" && c.state != "deferred")) {
        reply = error_json(status, 409, "no update to install");
        return true;
      }
      if (c.state_unreadable) {
        reply = error_json(status, 409, "the saved update record can't be read");
        return true;
      }
    }
    if (deferred(c, status, reply)) return true;
    return start_worker(c, update_install_thread, status, reply);
  }
  if (c.trust().pins.empty()) {
    update_status_set(c, "unconfigured", "no_pins", "");
    status = 409;
    reply = update_state_json(c);
    return true;
  }
  if (deferred(c, status, reply)) return true;
  bool too_soon = false;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    const std::int64_t now = c.now();
    too_soon = now < c.last_attempt + 60 || (c.fails >= 1 && now < c.next_check);
  }
  if (too_soon) {
    status = 429;
    reply = update_state_json(c);
    return true;
  }
  return start_worker(c, update_check_thread, status, reply);
}

}  // namespace kvsupport
