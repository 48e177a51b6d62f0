/*
 * Carries an update from the offer on a control line to a started installer.
 * update_offer_refusal() vets the offer, update_download() stores the file while hashing it, and
 * update_after_answer() acts on the user's choice, checking the file again before starting it.
 * Functions that can refuse return the reason as text, and an empty string means go ahead. The
 * outcome is kept in one UpdateState for the whole process, guarded by its mutex, from which
 * update_state_json() reports.
 */
#include "plugin/core/update_offer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "platform/file.h"
#include "platform/registry.h"
#include "plugin/core/ctl_lines.h"
#include "plugin/core/ctl_session.h"
#include "plugin/core/event_log.h"
#include "plugin/core/program_info.h"
#include "receiver/core/crypto.h"
#include "receiver/core/pe_image.h"
#include "receiver/core/secrets.h"

namespace kvplugin {
namespace {

// Three integers of at most 9 digits each, joined by dots, nothing before or after.
std::array<long, 3> version_parts(std::string_view v) {
  // Text that does not fit the form gives 0.0.0, so "1.2" and "1.2.3b" both count as the lowest
  // version. The limit of 9 digits keeps each part within a 32-bit long; a tenth digit is left
  // unread and fails the test for a dot or the end.
  std::array<long, 3> out{};
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t start = i;
    long n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i - start < 9) n = n * 10 + (v[i++] - '0');
    if (i == start) return {};
    out[part] = n;
    if (part < 2) {
      if (i >= v.size() || v[i] != '.') return {};
      ++i;
    }
  }
  return i == v.size() ? out : std::array<long, 3>{};
}

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The finished digest against 64 hex digits of either case, in constant time.
bool digest_is(kvcore::CngHash& hash, std::string_view hex) {
  std::string want(hex);
  for (char& c : want)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  const std::string got = kvcore::sha256_finish_hex_quiet(hash);
  // Both lengths are checked first because the comparison reads 64 bytes from each string.
  return want.size() == 64 && got.size() == 64 && kvcore::ct_equal(got.data(), want.data(), 64);
}

}  // namespace

// Compares the parts as numbers from left to right, so 1.10.0 is above 1.9.9, which a plain text
// comparison would get wrong.
int version_compare(std::string_view a, std::string_view b) {
  const auto x = version_parts(a), y = version_parts(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Returns the first reason that applies, going from the offer itself to the state of this PC.
// *offer is written only when nothing is refused.
std::string update_offer_refusal(std::string_view line, std::string_view this_version, bool live_or_recording,
                                 bool has_data_dir, UpdateOffer* offer) {
  UpdateOffer o;
  if (!ctl_member_string(line, "ver", kUpdateVersionMax, &o.version)) o.version.clear();
  if (!ctl_member_string(line, "sha256", 69, &o.sha256)) o.sha256.clear();
  ctl_member_int(line, "len", &o.length);
  // A missing or malformed version compares equal to 0.0.0 and is turned away here, so an accepted
  // version consists of digits and two dots only.
  if (version_compare(o.version, "0.0.0") <= 0 || !hex64(o.sha256) || o.length < 1 || o.length > kUpdateMaxBytes)
    return kUpdateNotValid;
  if (version_compare(o.version, this_version) <= 0) return kUpdateNotNewer;
  if (live_or_recording) return kUpdateLive;
  {
    UpdateState& s = update_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only one offer can wait for an answer at a time.
    if (s.state == "offered") return kUpdateWaiting;
  }
  if (!has_data_dir) return kUpdateNoPlace;
  *offer = std::move(o);
  return {};
}

// Set by the build (a program that can run the installer on this system); none by default.
#ifndef KV_INSTALLER_RUNNER
#define KV_INSTALLER_RUNNER ""
#endif

std::string installer_runner() { return KV_INSTALLER_RUNNER; }

// The publisher an installer must come from: set by the build; with no root pinned no installer
// passes the check.
#ifndef KV_UPDATE_PUBLISHER
#define KV_UPDATE_PUBLISHER "Korvanel"
#endif
#ifndef KV_UPDATE_ROOT_SHA1
#define KV_UPDATE_ROOT_SHA1 ""
#endif
#ifndef KV_UPDATE_TRUST_STORE
#define KV_UPDATE_TRUST_STORE ""
#endif

UpdateConfig update_config() {
  UpdateConfig c;
  c.pins.organisation = KV_UPDATE_PUBLISHER;
  c.pins.root_sha1 = KV_UPDATE_ROOT_SHA1;
  c.pins.trust_store = KV_UPDATE_TRUST_STORE;
  c.runner = installer_runner();
  return c;
}

// Needs both halves: a pinned root, without which no installer passes the check, and a way to run
// it, either a runner or a system that runs Windows programs itself.
bool update_installs(const UpdateConfig& config) {
  return !config.pins.root_sha1.empty() && (!config.runner.empty() || kvos::runs_windows_programs());
}

// Starts the installer from the file handle that the caller has already checked. *started is
// filled only when a runner is used; opening through the shell gives no process back.
std::string installer_start(const kvos::CheckedFile& file, const std::string& runner, bool autostart,
                            kvos::Process* started) {
  if (!file.valid()) return kInstallerNotStarted;
  // The autostart flag prints as a single digit, so the 8 spare bytes are enough.
  char switches[sizeof kInstallerSwitches + 8];
  std::snprintf(switches, sizeof switches, kInstallerSwitches, autostart ? 1 : 0);
  if (runner.empty()) {
    // A system that runs the installer itself opens it as the user would, so that Windows asks
    // for the administrator rights it needs; the open handle keeps it from being swapped meanwhile.
    if (!kvos::runs_windows_programs()) return kInstallerNotStarted;
    kvos::ErrorCode error = 0;
    if (file.open_through_shell(switches, &error)) return {};
    // Saying no to the permission prompt gets its own reason, apart from a real failure to start.
    return error == kvos::err::cancelled ? kInstallerNoPermission : kInstallerNotStarted;
  }
  // A runner takes its arguments one by one, so the switches are cut at each space: "/A /B=1"
  // becomes "/A" and "/B=1". Quotes are not understood, so no single switch may contain a space.
  std::vector<std::string> args;
  std::string_view rest = switches;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    args.emplace_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  kvos::Process p = file.start_with(runner, args);
  if (!p.valid()) return kInstallerNotStarted;
  if (started) *started = std::move(p);
  return {};
}

// recv returns how many bytes it put into the buffer; 0 or less ends the download as failed. True
// means that exactly `length` bytes with the given digest are in the file at `path`.
bool update_download(const std::function<std::int64_t(void*, std::size_t)>& recv, std::int64_t length,
                     const std::string& path, std::string_view sha256_hex) {
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_always;
  // Whatever was at the path is replaced, but a link there is not followed, so the bytes cannot
  // land in some other file.
  o.no_follow = true;
  bool ok = false;
  {
    // Lives in an inner block so that it is closed before remove_file() below; Windows may refuse
    // to delete a file that is open.
    kvos::File file = kvos::File::open(path, o);
    kvcore::CngHash hash = kvcore::sha256_open_nothrow();
    std::vector<std::uint8_t> piece(kUpdatePiece);
    std::int64_t left = length;
    while (file.valid() && left > 0) {
      // Never asks for more than is left, so bytes that follow the file on the connection stay
      // unread.
      const std::int64_t got = recv(piece.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, kUpdatePiece)));
      if (got <= 0 || !file.write_all(piece.data(), static_cast<std::size_t>(got))) break;
      kvcore::sha256_update_quiet(hash, piece.data(), static_cast<std::size_t>(got));
      left -= got;
    }
    ok = file.valid() && left == 0 && digest_is(hash, sha256_hex);
  }
  if (!ok) kvos::remove_file(path);
  return ok;
}

// The version goes into the path unchanged, so it must have passed update_offer_refusal(), which
// lets no path separators through.
std::string update_file_path(const std::string& data_dir, const std::string& version) {
  return data_dir + "/update/Korvanel-Setup-" + version + ".exe";
}

std::string update_body(const std::string& version, const std::string& this_version) {
  char text[sizeof kUpdateBody + 2 * kUpdateVersionMax];
  std::snprintf(text, sizeof text, kUpdateBody, version.c_str(), this_version.c_str());
  return text;
}

namespace {

// Takes the state's mutex itself, so a caller must not hold it. The reason is cut to its maximum
// length and the version is left alone.
void state_set(std::string_view state, std::string_view reason) {
  UpdateState& s = update_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.state = std::string(state);
  s.reason = std::string(reason.substr(0, kUpdateReasonMax));
}

// The setup switch: whether OBS starts at sign-in through our own Run value.
bool obs_autostart() {
  // Only the presence of the value counts; what it contains is not looked at.
  kvos::RegistryValue v;
  return kvos::Registry::get("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Korvanel (OBS)", &v);
}

}  // namespace

// The three checks answer different questions. The digest ties the file to the offer, the
// signature ties it to the pinned publisher, and the version inside the file catches an old signed
// installer offered under a higher number: with 1.5.0 running, a file that says 1.4.0 is refused
// even if the offer said 2.0.0.
std::string update_file_verify(const kvos::CheckedFile& file, std::string_view sha256_hex,
                               const kvcore::AuthenticodePins& pins, std::string_view this_version) {
  kvcore::CngHash hash = kvcore::sha256_open_nothrow();
  const bool read = file.read_all([&](const std::uint8_t* d, std::size_t n) {
    kvcore::sha256_update_quiet(hash, d, n);
    return true;
  });
  if (!read || !digest_is(hash, sha256_hex)) return kUpdateChanged;
  const kvcore::PeSource source = kvcore::pe_source_of(file);
  const kvcore::Authenticode signature = kvcore::authenticode_check_file(file, pins);
  if (signature != kvcore::Authenticode::trusted) {
    plugin_log("update file check: %s", kvcore::authenticode_text(signature));
    return kUpdateUnsigned;
  }
  const std::optional<kvcore::PeVersion> version = kvcore::pe_version(source);
  if (!version || version_compare(version->product_text(), this_version) <= 0) return kUpdateNotNewerFile;
  return {};
}

// With nobody to ask, the state is not touched and the offer goes on waiting. Each other answer
// ends in "declined", "failed" or "accepted".
void update_after_answer(const UpdateHandOver& offer, UpdateAnswer answer,
                         const std::function<bool()>& live_or_recording, const UpdateConfig& config) {
  const char* ver = offer.version.c_str();
  if (answer == UpdateAnswer::nobody) {
    plugin_log("update %s: no window to ask on this PC; it waits", ver);
    return;
  }
  if (answer == UpdateAnswer::later) {
    state_set("declined", kUpdateLater);
    plugin_log("update %s: not now", ver);
    return;
  }
  // Asked again because a stream or recording may have begun while the question was open.
  if (live_or_recording()) {
    state_set("failed", kUpdateWentLive);
    return;
  }
  std::string why;
  // One open handle serves both the check and the start, so the file that was checked is the one
  // that runs.
  kvos::CheckedFile file = kvos::CheckedFile::open(offer.path);
  const bool autostart = obs_autostart();
  why = file.valid() ? update_file_verify(file, offer.sha256, config.pins, kCtlVersion) : kUpdateGone;
  if (why.empty()) {
    why = installer_start(file, config.runner, autostart, nullptr);
    if (why.empty()) {
      state_set("accepted", {});
      plugin_log("update %s: installer started (setup closes and reopens OBS)", ver);
      return;
    }
    // The file passed its checks and only the start failed, so it stays on disk, unlike a refused
    // one below.
    state_set("failed", why);
    return;
  }
  // Lets go of the handle first, as an open file may not be removable.
  file = kvos::CheckedFile();
  kvos::remove_file(offer.path);
  state_set("failed", why);
  plugin_log("update %s refused at \"Update now\": %s", ver, why.c_str());
}

UpdateState& update_state() {
  static UpdateState* s = new UpdateState;  // read by connection threads until the process ends
  return *s;
}

// Returns a fragment that begins with a comma, to be appended after another member inside an open
// JSON object. It locks the state's mutex, so the caller must not hold it.
std::string update_state_json() {
  UpdateState& s = update_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string out = ",\"update\":{\"state\":";
  append_json_string(out, s.state);
  out += ",\"ver\":";
  append_json_string(out, s.version);
  out += ",\"why\":";
  append_json_string(out, s.reason);
  out += '}';
  return out;
}

}  // namespace kvplugin
