/*
 * Describes the machine as one compact JSON object: system version, processor, memory, graphics
 * cards, network links and the OBS installation. system_info asks the platform layer for the raw
 * values and joins the pieces in a fixed order. The functions ending in _from work only on the
 * values passed in, so they can be run with made-up hardware. Names and descriptions pass through
 * info_json_field, which redacts before quoting; version strings are only quoted.
 */
#include "receiver/support/system_report.h"

#include <set>

#include "platform/known_folders.h"
#include "platform/module_files.h"
#include "platform/process.h"
#include "receiver/core/files.h"
#include "receiver/core/json.h"
#include "receiver/link/network.h"
#include "receiver/support/redact.h"

namespace kvsupport {
namespace {

// Empty text passes as well, so a missing driver version simply stays empty.
bool digits_and_dots(const std::string& text) {
  for (char c : text)
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

const char* link_type_name(std::uint32_t type) {
  switch (type) {
    case 71: return "Wi-Fi";
    case 6: return "Ethernet";
    case 131: return "Tunnel";
    default: return "Other";
  }
}

// Without this, "bin/" and "bin" would give different paths; a folder of nothing but slashes
// becomes empty and counts as not given.
std::string strip_slashes(std::string folder) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

// The first run of digits and dots holding a dot ("29.0.2" of "OBS Studio - 29.0.2-3 (linux)").
std::string version_in(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') continue;
    std::size_t j = i;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.')) ++j;
    std::string v = text.substr(i, j - i);
    while (!v.empty() && v.back() == '.') v.pop_back();
    // Trailing dots are already gone here, so "64" or "3." is passed over and the search goes on
    // behind it.
    if (v.find('.') != std::string::npos) return v;
    i = j;
  }
  return {};
}

}  // namespace

std::string info_json_field(const std::string& text) {
  std::string r = redact_report(text, false);
  // Redaction works line by line and keeps the line break it was given none of; a value has none.
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
  return kvobsimport::json_quote(r);
}

std::string windows_version_from(const std::string& release, const std::string& pretty) {
  std::string line = "Linux " + (release.empty() ? std::string("(release unknown)") : release);
  if (!pretty.empty()) line += " (" + pretty + ")";
  // Both ways of making the line keep it to 95 bytes, counted before any JSON quoting.
  if (line.size() > 95) line.resize(95);
  return line;
}

std::string windows_version() {
  std::string line = kvos::windows_version_line();
  // An empty line from the platform layer means there is no Windows version to tell, so the Linux
  // line is built instead.
  if (line.empty()) return windows_version_from(kvos::kernel_release(), kvos::os_pretty_name());
  if (line.size() > 95) line.resize(95);
  return line;
}

std::string gpu_info_from(const std::vector<kvos::GpuCard>& cards) {
  std::string out = "[";
  for (const kvos::GpuCard& c : cards) {
    // The text is longer than the opening bracket only once an object has been written, so a comma
    // never comes first, even when earlier links were skipped as below.
    if (out.size() > 1) out += ',';
    const std::string model = c.pci_id.empty() ? c.driver : c.driver + " " + c.pci_id;
    out += "{\"model\":" + info_json_field(model) + ",\"driver\":" +
           kvobsimport::json_quote(digits_and_dots(c.driver_version) ? c.driver_version : "") + "}";
  }
  return out + "]";
}

std::string nic_info_from(const std::vector<kvos::NetLink>& links, const kvnet::WlanHandle* wlan) {
  std::string out = "[";
  for (const kvos::NetLink& l : links) {
    // Loopback (type 24) and links that are down are left out.
    if (l.type == 24 || !l.up) continue;
    if (out.size() > 1) out += ',';
    // A link has one speed here, so it is reported for both directions; an unknown speed appears
    // as 0.
    const std::string speed = std::to_string(l.speed_bps);
    out += "{\"type\":\"" + std::string(link_type_name(l.type)) + "\",\"if_type\":" + std::to_string(l.type) +
           ",\"tx_bps\":" + speed + ",\"rx_bps\":" + speed;
    if (l.type == 71) out += kvnet::wifi_signal_json(wlan, l.name);
    out += '}';
  }
  return out + "]";
}

std::string obs_inventory(const std::string& obs_folder) {
  const std::string folder = strip_slashes(obs_folder);
  if (folder.empty()) return "{\"version\":\"\",\"plugins\":[]}";
  // Windows' OBS carries its version in its program's version resource; Linux's tells it.
  std::string version = kvos::file_version(folder + "/obs64.exe");
  if (version.empty()) {
    const kvos::CapturedRun run = kvos::run_capture_output(folder + "/obs", {"--version"}, 3000, 4096);
    // Output counts only from a run that finished with exit code 0; otherwise the version stays
    // empty and the plugins are still listed.
    if (run.finished && run.exit_code == 0) version = version_in(run.output);
  }
  // OBS looks for its modules beside its program folder: ../../obs-plugins/64bit (Windows and the
  // portable layout), lib/obs-plugins and lib/<triplet>/obs-plugins (distribution packages).
  std::vector<std::string> module_folders = {folder + "/../../obs-plugins/64bit", folder + "/../lib/obs-plugins",
                                             folder + "/../lib64/obs-plugins"};
  for (const char* triplet : {"x86_64-linux-gnu", "aarch64-linux-gnu"})
    module_folders.push_back(folder + "/../lib/" + triplet + "/obs-plugins");
  struct Module {
    kvcore::FileEntry entry;
    std::string version;
  };
  std::vector<Module> files;
  std::set<std::string> seen;
  for (const std::string& f : module_folders)
    for (kvcore::FileEntry& e : kvcore::list_files(f, kvos::module_file_pattern()))
      if (seen.insert(e.name).second) {
        // The version is read before the entry is moved into the list, while its name is still
        // there.
        std::string v = kvos::file_version(f + "/" + e.name);
        files.push_back({std::move(e), std::move(v)});
      }
  // Newest files come first; the stable sort keeps files with equal times in the order they were
  // found.
  std::stable_sort(files.begin(), files.end(),
                   [](const Module& a, const Module& b) { return a.entry.write_time > b.entry.write_time; });
  std::string out = "{\"version\":" + kvobsimport::json_quote(version) + ",\"plugins\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out += ',';
    // File names are redacted like other free text, as a plugin can be called anything.
    out += "{\"file\":" + info_json_field(files[i].entry.name) + ",\"version\":" +
           kvobsimport::json_quote(files[i].version) + "}";
  }
  return out + "]}";
}

std::string obs_log_dir() {
  const std::string config = kvos::known_folder(kvos::KnownFolder::user_config);
  // Without this check the result would be a path from the root, "/obs-studio/logs".
  if (config.empty()) return {};
  return config + "/obs-studio/logs";
}

std::string system_info(const std::string& obs_folder) {
  // Opened once and lent to nic_info_from, which uses it for the signal of each Wi-Fi link.
  const kvnet::WlanHandle wlan = kvnet::WlanHandle::open();
  std::string out = "{\"windows\":" + info_json_field(windows_version());
  out += ",\"cpu\":" + info_json_field(kvos::cpu_model());
  out += ",\"ram_bytes\":" + std::to_string(kvos::total_memory_bytes());
  out += ",\"gpus\":" + gpu_info_from(kvos::gpu_cards());
  out += ",\"nics\":" + nic_info_from(kvos::net_links(), &wlan);
  out += ",\"obs\":" + obs_inventory(obs_folder);
  return out + "}\n";
}

}  // namespace kvsupport
