#include "plugin/audio/audio_items.h"

#include <obs-audio-controls.h>
#include <util/platform.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/core/ctl_lines.h"
#include "plugin/core/event_log.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/srt_shared.h"

namespace kvaudio {
namespace {

constexpr char kReturnKey[] = "kv_return";
constexpr char kWhichSound[] = "{\"t\":\"error\",\"why\":\"which sound?\"}";
constexpr char kSoundGone[] = "{\"t\":\"error\",\"why\":\"That sound is no longer in OBS on the streaming PC.\"}";
constexpr char kUnknownChan[] = "Unknown channel command";
constexpr char kLevelRange[] = "Level must be -60 to 0 dB";
constexpr char kTrackGone[] = "That track is no longer in OBS on this PC.";
constexpr char kNotOwnTrack[] = "Only Korvanel's own tracks can be changed here.";

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view unversioned_id(obs_source_t* source) {
  const char* id = obs_source_get_unversioned_id(source);
  return id ? std::string_view(id) : std::string_view();
}

int int_setting(obs_source_t* source, const char* key) {
  obs_data_t* settings = obs_source_get_settings(source);
  const long long v = settings ? obs_data_get_int(settings, key) : 0;
  obs_data_release(settings);
  return static_cast<int>(std::clamp<long long>(v, -1, 1 << 20));
}

std::string source_name(obs_source_t* source) {
  const char* name = obs_source_get_name(source);
  return name ? name : "";
}

// The meter table. The audio thread stores peaks without the lock (one aligned float a slot).
struct MeterSlot {
  obs_volmeter_t* meter = nullptr;
  char uuid[40] = {};
  std::atomic<float> peak{static_cast<float>(kNoLevelDb)};
};
struct Meters {
  std::mutex lock;
  MeterSlot slots[kLevelMeters];
  std::uint64_t watch_until = 0;
};
Meters& meters() {
  static Meters m;
  return m;
}

void volmeter_level(void* param, const float*, const float peak[MAX_AUDIO_CHANNELS], const float*) {
  kvplugin::from_obs("a sound channel's meter", [&] {
    const auto slot = reinterpret_cast<std::intptr_t>(param);
    if (slot < 0 || slot >= kLevelMeters) return;
    meters().slots[slot].peak.store(std::max(peak[0], peak[1]), std::memory_order_relaxed);
  });
}

// With the meter lock held.
void release_slot(int i) {
  MeterSlot& s = meters().slots[i];
  if (s.meter) {
    obs_volmeter_remove_callback(s.meter, volmeter_level, reinterpret_cast<void*>(static_cast<std::intptr_t>(i)));
    obs_volmeter_detach_source(s.meter);
    obs_volmeter_destroy(s.meter);
    s.meter = nullptr;
  }
  std::memset(s.uuid, 0, sizeof s.uuid);
  s.peak.store(static_cast<float>(kNoLevelDb), std::memory_order_relaxed);
}

// The slot that meters the source, made when a slot is free; -1 when none. With the lock held.
int level_meter_slot(obs_source_t* source) {
  const std::string uuid = kvcompat::source_uuid(source);
  if (uuid.empty()) return -1;
  Meters& m = meters();
  int free_slot = -1;
  for (int i = 0; i < kLevelMeters; ++i) {
    if (!m.slots[i].meter) {
      if (free_slot < 0) free_slot = i;
      continue;
    }
    if (uuid == m.slots[i].uuid) return i;
  }
  if (free_slot < 0) return -1;
  obs_volmeter_t* meter = obs_volmeter_create(OBS_FADER_LOG);
  if (!meter) return -1;
  MeterSlot& s = m.slots[free_slot];
  s.meter = meter;
  std::memset(s.uuid, 0, sizeof s.uuid);
  uuid.copy(s.uuid, sizeof s.uuid - 1);
  s.peak.store(static_cast<float>(kNoLevelDb), std::memory_order_relaxed);
  obs_volmeter_add_callback(meter, volmeter_level, reinterpret_cast<void*>(static_cast<std::intptr_t>(free_slot)));
  obs_volmeter_attach_source(meter, source);
  return free_slot;
}

// The peak a listed source shows: its meter's when it is active and a meter could be had.
double listed_peak(obs_source_t* source) {
  if (!obs_source_active(source)) return kNoLevelDb;
  const int slot = level_meter_slot(source);
  return slot < 0 ? kNoLevelDb : clamp_db(meters().slots[slot].peak.load(std::memory_order_relaxed));
}

void append_printf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_printf(std::string* out, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) out->append(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

int role_rank(std::string_view role) {
  static constexpr std::string_view kRanked[] = {"Game", "System", "Chat", "Music", "Alerts", "Mic"};
  for (int i = 0; i < 6; ++i)
    if (same_ignoring_case(role, kRanked[i])) return i;
  return 50;
}

std::string channel_label(const std::string& role) {
  if (same_ignoring_case(role, "Alerts") || same_ignoring_case(role, "Aux")) return "Other";
  if (same_ignoring_case(role, "Game")) return "Game and apps";
  return role;
}

const char* channel_type(std::string_view role) {
  static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {"Game", "game"},   {"Mic", "mic"},      {"System", "system"}, {"Chat", "chat"},
      {"Music", "music"}, {"Alerts", "other"}, {"Aux", "other"},
  };
  for (const auto& t : kTypes)
    if (role == t.first) return t.second;
  return "app";
}

std::string chan_error(std::string_view why) {
  std::string out = "{\"t\":\"chan.error\",\"why\":";
  append_quoted(&out, why);
  out += '}';
  return out;
}

std::atomic<LsTask> g_ls_task{nullptr};
std::atomic<std::uint32_t> g_ls_asks{0};

}  // namespace

void AudioSourceSet::clear() {
  for (obs_source_t* s : list) obs_source_release(s);
  list.clear();
}

bool skip_in_audio_list(obs_source_t* source) {
  if (!source || !(obs_source_get_output_flags(source) & OBS_SOURCE_AUDIO)) return true;
  // A source the user removed is gone from OBS even while something still holds a reference.
  if (obs_source_removed(source)) return true;
  const std::string_view id = unversioned_id(source);
  if (id.empty() || id == "scene" || id == "group") return true;
  return id == "korvanel_source" && int_setting(source, "track") < 1;
}

void audio_sources_collect(AudioSourceSet* set) {
  set->clear();
  const auto add = [set](obs_source_t* source) {
    if (!source || skip_in_audio_list(source) || set->list.size() >= kMaxAudioSources) return;
    if (std::find(set->list.begin(), set->list.end(), source) != set->list.end()) return;
    if (obs_source_t* ref = obs_source_get_ref(source)) set->list.push_back(ref);
  };
  for (std::uint32_t channel = 1; channel <= 6; ++channel) {
    obs_source_t* s = obs_get_output_source(channel);
    add(s);
    obs_source_release(s);
  }
  obs_enum_sources(
      [](void* param, obs_source_t* source) {
        return kvplugin::from_obs_or<bool>(false, "listing the sound sources", [&]() -> bool {
          (*static_cast<decltype(add)*>(param))(source);
          return true;
        });
      },
      const_cast<void*>(static_cast<const void*>(&add)));
  std::stable_partition(set->list.begin(), set->list.end(), [](obs_source_t* s) { return obs_source_active(s); });
}

obs_source_t* audio_source_by_uuid(std::string_view uuid) {
  AudioSourceSet set;
  audio_sources_collect(&set);
  for (obs_source_t* s : set.list)
    if (kvcompat::source_uuid(s) == uuid) return obs_source_get_ref(s);
  return nullptr;
}

std::string own_source_role(obs_source_t* source) {
  const std::string_view id = unversioned_id(source);
  if (id == "korvanel_dorezo") return "Game";
  if (id == "korvanel_dorezo_mic") return "Mic";
  if (id != "korvanel_dorezo_app") return {};
  obs_data_t* settings = obs_source_get_settings(source);
  const char* app = settings ? obs_data_get_string(settings, "app") : nullptr;
  std::string role = app ? app : "";
  obs_data_release(settings);
  if (role.size() > 47) role.resize(47);
  return role;
}

int own_track_number(obs_source_t* source) {
  const std::string_view id = unversioned_id(source);
  if (id != "korvanel_audio_track" && id != "korvanel_source") return 0;
  const int track = int_setting(source, "track");
  return track >= 1 ? track : 0;
}

const char* audio_kind_for_id(std::string_view id) {
  // Linux's capture kinds stand where OBS on Windows has its WASAPI and DirectShow ones.
  static constexpr std::pair<std::string_view, const char*> kKinds[] = {
      {"pulse_input_capture", "mic"},  {"wasapi_input_capture", "mic"},
      {"pulse_output_capture", "desktop"}, {"wasapi_output_capture", "desktop"},
      {"v4l2_input", "cam"},           {"dshow_input", "cam"},
      {"browser_source", "alerts"},    {"ffmpeg_source", "media"},
      {"vlc_source", "media"},         {"wasapi_process_output_capture", "app"},
  };
  for (const auto& k : kKinds)
    if (id == k.first) return k.second;
  return "other";
}

const char* audio_kind_text(obs_source_t* source) { return audio_kind_for_id(unversioned_id(source)); }

bool return_flag(obs_source_t* source) {
  obs_data_t* ps = obs_source_get_private_settings(source);
  const bool on = ps && obs_data_get_bool(ps, kReturnKey);
  obs_data_release(ps);
  return on;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() < 8 || text.size() > 40) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || c == '-' || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

void append_quoted(std::string* out, std::string_view text) {
  *out += '"';
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 32) continue;
    if (c == '"' || c == '\\') *out += '\\';
    *out += c;
  }
  *out += '"';
}

double clamp_db(double db) { return std::isfinite(db) && db >= kNoLevelDb ? db : kNoLevelDb; }

double level_db(float multiplier) {
  return multiplier > 0 ? clamp_db(20.0 * std::log10(static_cast<double>(multiplier))) : kNoLevelDb;
}

float multiplier_of_db(double db) {
  db = std::min(db, 6.0);
  return db <= -60.0 ? 0.0f : static_cast<float>(std::pow(10.0, db / 20.0));
}

void audio_item_fill(obs_source_t* source, AudioItem* item) {
  *item = AudioItem{};
  kvcompat::source_uuid(source).copy(item->uuid, sizeof item->uuid - 1);
  const std::string role = own_source_role(source);
  role.copy(item->role, sizeof item->role - 1);
  item->kind = audio_kind_text(source);
  item->mixers = obs_source_get_audio_mixers(source);
  item->monitoring = static_cast<std::int32_t>(obs_source_get_monitoring_type(source));
  item->track = own_track_number(source);
  item->muted = obs_source_muted(source);
  item->silent = !(obs_source_get_volume(source) > 0);
  item->active = obs_source_active(source);
  item->music = !role.empty() && same_ignoring_case(role, "Music");
}

void audio_item_json(std::string* out, obs_source_t* source) {
  *out += "\"uuid\":";
  append_quoted(out, kvcompat::source_uuid(source));
  *out += ",\"name\":";
  append_quoted(out, source_name(source));
  append_printf(out, ",\"kind\":\"%s\",\"vol_db\":%.1f,\"muted\":%s,\"monitor\":%d,\"live\":%s",
                audio_kind_text(source), level_db(obs_source_get_volume(source)),
                obs_source_muted(source) ? "true" : "false", static_cast<int>(obs_source_get_monitoring_type(source)),
                obs_source_active(source) ? "true" : "false");
  const std::string role = own_source_role(source);
  if (!role.empty()) {
    *out += ",\"role\":";
    append_quoted(out, role);
  }
  const int track = own_track_number(source);
  if (track >= 1)
    append_printf(out, ",\"track\":%d", track);
  else
    append_printf(out, ",\"ret\":%s", return_flag(source) ? "true" : "false");
}

void channel_item_json(std::string* out, obs_source_t* source, std::string_view role, double peak_db) {
  *out += "{\"uuid\":";
  append_quoted(out, kvcompat::source_uuid(source));
  *out += ",\"name\":";
  append_quoted(out, source_name(source));
  *out += ",\"role\":";
  append_quoted(out, role);
  *out += ",\"label\":";
  append_quoted(out, channel_label(std::string(role)));
  append_printf(out, ",\"type\":\"%s\"", channel_type(role));
  append_printf(out, ",\"vol_db\":%.1f,\"muted\":%s,\"live\":%s,\"peak_db\":%.1f,\"monitor\":null}",
                level_db(obs_source_get_volume(source)), obs_source_muted(source) ? "true" : "false",
                obs_source_active(source) ? "true" : "false", clamp_db(peak_db));
}

std::string audio_list_reply() {
  AudioSourceSet set;
  audio_sources_collect(&set);
  Meters& m = meters();
  std::string out = "{\"t\":\"audio.list\",\"items\":[";
  {
    std::lock_guard<std::mutex> lock(m.lock);
    m.watch_until = os_gettime_ns() + kMeterWatchNs;
    for (int i = 0; i < kLevelMeters; ++i) {
      if (!m.slots[i].meter) continue;
      const bool keep = std::any_of(set.list.begin(), set.list.end(), [&](obs_source_t* s) {
        return obs_source_active(s) && kvcompat::source_uuid(s) == m.slots[i].uuid;
      });
      if (!keep) release_slot(i);
    }
    bool first = true;
    for (obs_source_t* s : set.list) {
      out += first ? "{" : ",{";
      first = false;
      audio_item_json(&out, s);
      append_printf(&out, ",\"peak_db\":%.1f}", listed_peak(s));
    }
  }
  out += "]}";
  return out;
}

std::string audio_set(std::string_view line) {
  std::string uuid;
  if (!kvplugin::ctl_member_string(line, "uuid", 47, &uuid)) return kWhichSound;
  obs_source_t* source = audio_source_by_uuid(uuid);
  if (!source) return kSoundGone;
  const auto has = [line](std::string_view text) { return line.find(text) != std::string_view::npos; };
  if (has("\"muted\":true"))
    obs_source_set_muted(source, true);
  else if (has("\"muted\":false"))
    obs_source_set_muted(source, false);
  const std::size_t vol = kvplugin::ctl_member_pos(line, "vol_db");
  if (vol != std::string_view::npos) {
    // Read as the C library reads a double; a value that is not finite ("nan", "inf", 1e999)
    // changes nothing rather than putting a NaN into OBS's mix.
    const std::string text(line.substr(vol, 64));
    const double db = std::strtod(text.c_str(), nullptr);
    if (std::isfinite(db)) obs_source_set_volume(source, multiplier_of_db(db));
  }
  std::int64_t monitor = -1;
  if (kvplugin::ctl_member_pos(line, "monitor") != std::string_view::npos &&
      kvplugin::ctl_member_int(line, "monitor", &monitor) && monitor >= 0 && monitor <= 2)
    obs_source_set_monitoring_type(source, static_cast<obs_monitoring_type>(monitor));
  if (own_track_number(source) < 1) {
    const bool on = has("\"ret\":true");
    if (on || has("\"ret\":false")) {
      obs_data_t* ps = obs_source_get_private_settings(source);
      if (ps) obs_data_set_bool(ps, kReturnKey, on);
      obs_data_release(ps);
    }
  }
  kvplugin::plugin_log("panel: sound \"%s\" changed", source_name(source).c_str());
  if (has("\"muted\":")) ls_task_queue();
  std::string out = "{\"t\":\"ok\",";
  audio_item_json(&out, source);
  out += '}';
  obs_source_release(source);
  return out;
}

bool chan_command(std::string_view command, std::string* answer) {
  char verb[8] = {}, id[48] = {}, arg[16] = {};
  const std::string text(command);
  const int got = std::sscanf(text.c_str(), "%7s %47s %15s", verb, id, arg);
  const std::string_view v(verb);
  if (got < 1 || (v != "list" && v != "set")) {
    *answer = chan_error(kUnknownChan);
    return false;
  }
  if (v == "list") {
    AudioSourceSet set;
    audio_sources_collect(&set);
    struct Kept {
      obs_source_t* source;
      std::string role;
    };
    std::vector<Kept> kept;
    for (obs_source_t* s : set.list) {
      std::string role = own_source_role(s);
      if (!role.empty()) kept.push_back({s, std::move(role)});
    }
    for (std::size_t i = 1; i < kept.size(); ++i)
      for (std::size_t j = i; j > 0 && role_rank(kept[j].role) < role_rank(kept[j - 1].role); --j)
        std::swap(kept[j], kept[j - 1]);
    Meters& m = meters();
    std::lock_guard<std::mutex> lock(m.lock);
    m.watch_until = os_gettime_ns() + kMeterWatchNs;
    *answer = "{\"t\":\"chan.list\",\"tracks\":[";
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i) *answer += ',';
      channel_item_json(answer, kept[i].source, kept[i].role, listed_peak(kept[i].source));
    }
    *answer += "]}";
    return true;
  }
  const std::string_view a(arg);
  if (got < 3 || !is_uuid_text(id) || a.size() < 2 || (a[0] != 'm' && a[0] != 'v')) {
    *answer = chan_error(kUnknownChan);
    return false;
  }
  const bool mute_arg = a[0] == 'm';
  double db = 0;
  if (mute_arg) {
    if (a != "m0" && a != "m1") {
      *answer = chan_error(kUnknownChan);
      return false;
    }
  } else {
    char* end = nullptr;
    db = std::strtod(arg + 1, &end);
    if (end == arg + 1 || *end != '\0' || !std::isfinite(db) || db < -60.0 || db > 0.0) {
      *answer = chan_error(kLevelRange);
      return false;
    }
  }
  obs_source_t* source = audio_source_by_uuid(id);
  if (!source) {
    *answer = chan_error(kTrackGone);
    return false;
  }
  const std::string role = own_source_role(source);
  if (role.empty()) {
    obs_source_release(source);
    *answer = chan_error(kNotOwnTrack);
    return false;
  }
  const std::string name = source_name(source);
  if (mute_arg) {
    const bool mute = a == "m1";
    obs_source_set_muted(source, mute);
    kvplugin::plugin_log("dock: track \"%s\" %s", name.c_str(), mute ? "muted for viewers" : "unmuted");
    ls_task_queue();
  } else {
    obs_source_set_volume(source, db == -60.0 ? 0.0f : static_cast<float>(std::pow(10.0, db / 20.0)));
    kvplugin::plugin_log("dock: track \"%s\" %s", name.c_str(), "level changed");
  }
  *answer = "{\"t\":\"chan.ok\",\"track\":";
  channel_item_json(answer, source, role, kNoLevelDb);
  *answer += '}';
  obs_source_release(source);
  return true;
}

void level_meters_expire(std::uint64_t now_ns) {
  Meters& m = meters();
  std::lock_guard<std::mutex> lock(m.lock);
  if (m.watch_until == 0 || now_ns < m.watch_until) return;
  for (int i = 0; i < kLevelMeters; ++i) release_slot(i);
  m.watch_until = 0;
}

void level_meters_release() {
  Meters& m = meters();
  std::lock_guard<std::mutex> lock(m.lock);
  for (int i = 0; i < kLevelMeters; ++i) release_slot(i);
  m.watch_until = 0;
}

int level_meters_in_use() {
  Meters& m = meters();
  std::lock_guard<std::mutex> lock(m.lock);
  int n = 0;
  for (const MeterSlot& s : m.slots) n += s.meter ? 1 : 0;
  return n;
}

std::uint64_t level_meters_watch_until() {
  Meters& m = meters();
  std::lock_guard<std::mutex> lock(m.lock);
  return m.watch_until;
}

void set_ls_task(LsTask task) { g_ls_task.store(task); }

void ls_task_queue() {
  g_ls_asks.fetch_add(1);
  if (LsTask task = g_ls_task.load()) task();
}

std::uint32_t ls_task_asks() { return g_ls_asks.load(); }

void track_list_property(obs_properties_t* props, const std::string* learned, bool allow_none) {
  obs_property_t* list =
      obs_properties_add_list(props, "track", "Audio track from the gaming PC", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
  if (allow_none) obs_property_list_add_int(list, "None (video only)", 0);
  const std::vector<std::string> sent = kvplugin::srt_track_names();
  for (int k = 1; k <= 6; ++k) {
    std::string name = learned ? learned[k - 1] : std::string();
    if (name.empty() && static_cast<std::size_t>(k - 1) < sent.size()) name = sent[static_cast<std::size_t>(k - 1)];
    if (name.empty()) name = k == 1 ? "PC audio" : k == 2 ? "Mic" : "";
    char text[96];
    if (name.empty())
      std::snprintf(text, sizeof text, "Track %d", k);
    else
      std::snprintf(text, sizeof text, "Track %d - %s", k, name.c_str());
    obs_property_list_add_int(list, text, k);
  }
}

double sample_energy(const float* samples, int n) {
  if (n <= 0) return -120.0;
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return sum > 0 ? 10.0 * std::log10(sum / n) : -120.0;
}

void window_levels(WindowLevelsResult* result, const float* a, const float* b, int n, int max_lag) {
  *result = WindowLevelsResult{};
  if (max_lag <= 0 || n < 4 * max_lag) return;
  double ma = 0, mb = 0;
  for (int k = 0; k < n; ++k) {
    ma += a[k];
    mb += b[k];
  }
  ma /= n;
  mb /= n;
  std::vector<double> c(static_cast<std::size_t>(2 * max_lag + 1), 0.0);
  for (int i = -max_lag; i <= max_lag; ++i) {
    const int from = std::max(0, i), to = i > 0 ? n - 1 : n + i - 1;
    double sab = 0, saa = 0, sbb = 0;
    for (int k = from; k <= to; ++k) {
      const double db = b[k] - mb, da = a[k - i] - ma;
      sab += db * da;
      sbb += db * db;
      saa += da * da;
    }
    c[static_cast<std::size_t>(i + max_lag)] = (saa > 0 && sbb > 0 && from <= to) ? sab / std::sqrt(sbb * saa) : 0.0;
  }
  const auto at = [&](int lag) { return c[static_cast<std::size_t>(lag + max_lag)]; };
  int best = -max_lag;
  for (int i = -max_lag; i <= max_lag; ++i)
    if (at(i) > at(best)) best = i;
  const double peak = at(best);
  double side = 0;
  for (int j = -max_lag; j <= max_lag; ++j)
    if (std::abs(j - best) > 30) side = std::max(side, at(j));
  double offset = 0;
  if (best > -max_lag && best < max_lag) {
    const double y1 = at(best - 1), y0 = at(best), y2 = at(best + 1);
    const double w = y1 - 2 * y0 + y2;
    if (w < 0) offset = 0.5 * (y1 - y2) / w;
  }
  result->lag = best + offset;
  result->peak = peak;
  result->ratio = side > 1e-6 ? peak / side : 99.0;
  result->found = peak >= 0.5 && result->ratio >= 1.3;
}

}  // namespace kvaudio
