#include "plugin/core/update_offer.h"

#include <array>
#include <cstdio>
#include <vector>

#include "plugin/core/ctl_lines.h"
#include "plugin/core/program_info.h"

namespace kvplugin {
namespace {

// Three integers of at most 9 digits each, joined by dots, nothing before or after.
std::array<long, 3> version_parts(std::string_view v) {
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

}  // namespace

int version_compare(std::string_view a, std::string_view b) {
  const auto x = version_parts(a), y = version_parts(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

std::string update_offer_refusal(std::string_view line, std::string_view this_version, bool live_or_recording,
                                 bool has_data_dir, UpdateOffer* offer) {
  UpdateOffer o;
  if (!ctl_member_string(line, "ver", kUpdateVersionMax, &o.version)) o.version.clear();
  if (!ctl_member_string(line, "sha256", 69, &o.sha256)) o.sha256.clear();
  ctl_member_int(line, "len", &o.length);
  if (version_compare(o.version, "0.0.0") <= 0 || !hex64(o.sha256) || o.length < 1 || o.length > kUpdateMaxBytes)
    return kUpdateNotValid;
  if (version_compare(o.version, this_version) <= 0) return kUpdateNotNewer;
  if (live_or_recording) return kUpdateLive;
  {
    UpdateState& s = update_state();
    std::lock_guard<std::mutex> lock(s.mutex);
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

std::string installer_start(const kvos::CheckedFile& file, const std::string& runner, bool autostart,
                            kvos::Process* started) {
  if (runner.empty() || !file.valid()) return kInstallerNotStarted;
  char switches[sizeof kInstallerSwitches + 8];
  std::snprintf(switches, sizeof switches, kInstallerSwitches, autostart ? 1 : 0);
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

UpdateState& update_state() {
  static UpdateState* s = new UpdateState;  // read by connection threads until the process ends
  return *s;
}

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
