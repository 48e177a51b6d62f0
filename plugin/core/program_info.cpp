/*
 * Appends one JSON object to the caller's string in a fixed order: scene, render window, encoder,
 * then the sources. program_info_json drives this with the list and record that live_state_compose
 * filled, and reads the profile from disk again on each call through encoder_settings. RenderStats
 * alone keeps state between calls, so its window needs the same object each time and reset() to
 * start over. The size limit is checked while sources are added, and "complete" says whether the
 * list is whole.
 */
#include "plugin/core/program_info.h"

#include <obs-module.h>
#include <util/config-file.h>
#include <util/dstr.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "plugin/core/obs_compat.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_block.h"

namespace kvplugin {
namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

std::string config_text(config_t* c, const char* section, const char* name) {
  const char* v = config_get_string(c, section, name);
  return v ? v : "";
}

bool gaming_kind(std::string_view kind) {
  return kind == kGamingPcKind || kind == kGamingPcCameraKind || kind == kGamingPcMicKind || kind == kGamingPcAppKind;
}

// The sound members of a source object.
void append_audio(std::string& text, obs_source_t* source, std::string_view kind) {
  const std::uint32_t flags = obs_source_get_output_flags(source);
  // Groups and scenes get no audio member even when flagged for audio; the scan lists the sources
  // inside them as entries of their own.
  if (!(flags & OBS_SOURCE_AUDIO) || obs_group_or_scene_from_source(source)) return;
  char buf[160];
  std::snprintf(buf, sizeof buf, ",\"audio\":{\"muted\":%s,\"fader_zero\":%s,\"monitor\":%d,\"mixers\":%u}",
                flag(obs_source_muted(source)), flag(obs_source_get_volume(source) <= 0.0f),
                static_cast<int>(obs_source_get_monitoring_type(source)), obs_source_get_audio_mixers(source));
  text += buf;
  if (!gaming_kind(kind)) return;
  obs_data_t* settings = obs_source_get_settings(source);
  const char* name = settings ? obs_data_get_string(settings, "name") : "";
  text += ",\"bound_feed\":";
  text += flag(name && astrcmpi(name, kvbridge::kDefaultReceiverName) == 0);
  if (kind == kGamingPcAppKind) {
    const char* app = settings ? obs_data_get_string(settings, "app") : "";
    text += ",\"wire_app\":";
    append_json_string(text, app && std::strlen(app) < 48 ? app : "");
  }
  obs_data_release(settings);
}

}  // namespace

void append_json_string(std::string& text, std::string_view value) {
  text += '"';
  for (char c : value) {
    // The cast matters where char is signed: UTF-8 bytes from 128 up would be negative there and
    // be dropped as control characters.
    if (static_cast<unsigned char>(c) < 32) continue;
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  text += '"';
}

EncoderSettings encoder_settings(const std::string& profile_dir) {
  EncoderSettings e;
  if (profile_dir.empty()) return e;
  config_t* c = nullptr;
  if (config_open(&c, (profile_dir + "/basic.ini").c_str(), CONFIG_OPEN_EXISTING) != CONFIG_SUCCESS) return e;
  e.advanced = config_text(c, "Output", "Mode") == "Advanced";
  if (!e.advanced) {
    e.id = config_text(c, "SimpleOutput", "StreamEncoder").substr(0, 63);
    e.x264 = e.id == "x264" || e.id == "x264_lowcpu";
    e.rate_control = "CBR";
    const std::uint64_t rate = config_get_uint(c, "SimpleOutput", "VBitrate");
    // Checked before the cast to 32 bits: 1000000 is kept, 1000001 becomes 0, the value for
    // unknown.
    e.bitrate = rate <= 1'000'000 ? static_cast<std::uint32_t>(rate) : 0;
  } else {
    e.id = config_text(c, "AdvOut", "Encoder").substr(0, 63);
    e.x264 = e.id == "obs_x264";
    unsigned w = 0, h = 0;
    const std::string res = config_text(c, "AdvOut", "RescaleRes");
    const bool rescale = config_get_int(c, "AdvOut", "RescaleFilter") != 0 || config_get_bool(c, "AdvOut", "Rescale");
    // A size counts only with a rescale switched on by either key and both sides in 1 to 16384.
    // "1280x720" gives 1280 and 720; "0x720" leaves both at 0, so a half-set size can't result.
    if (rescale && std::sscanf(res.c_str(), "%ux%u", &w, &h) == 2 && w >= 1 && w <= 16384 && h >= 1 && h <= 16384) {
      e.rescale_width = w;
      e.rescale_height = h;
    }
    obs_data_t* enc = obs_data_create_from_json_file_safe((profile_dir + "/streamEncoder.json").c_str(), "bak");
    if (enc) {
      const char* rc = obs_data_get_string(enc, "rate_control");
      e.rate_control = std::string(rc ? rc : "").substr(0, 15);
      const long long rate = obs_data_get_int(enc, "bitrate");
      e.bitrate = rate >= 1 && rate <= 1'000'000 ? static_cast<std::uint32_t>(rate) : 0;
      obs_data_release(enc);
    }
  }
  config_close(c);
  // Rests on the id alone: an advanced profile with no streamEncoder.json is still known, only
  // without rate control and bitrate.
  e.known = !e.id.empty();
  return e;
}

// The window is shut, open, or open and changed. Opening takes the counters' present values as the
// start; after that each call compares with the one before, and a single difference spoils the
// window until reset(). A change that is undone between two calls goes unseen.
void RenderStats::update(std::string* text, std::int64_t binding_ns) {
  const std::int64_t now = static_cast<std::int64_t>(clock_.mono_ns());
  obs_video_info ovi{};
  const bool video = obs_get_video_info(&ovi);
  const std::uint32_t total = obs_get_total_frames(), lagged = obs_get_lagged_frames();
  if (!video) {
    if (open_) changed_ = true;
  } else if (!open_) {
    // With a binding time the window stays shut until 43 s before it: for a binding at 100 s it
    // opens from 57 s on. The default of 0 lets it open at once.
    if (now >= binding_ns - 43'000'000'000ll) {
      open_ = true;
      changed_ = false;
      start_ns_ = now;
      video_ = ovi;
      total_start_ = total_ = total;
      lagged_start_ = lagged_ = lagged;
    }
  } else {
    // A counter below its last value has started over, so its distance from the window's start
    // means nothing any more. A new size or frame rate ends the window as well.
    if (total < total_ || lagged < lagged_ || ovi.fps_num != video_.fps_num || ovi.fps_den != video_.fps_den ||
        ovi.base_width != video_.base_width || ovi.base_height != video_.base_height ||
        ovi.output_width != video_.output_width || ovi.output_height != video_.output_height)
      changed_ = true;
    total_ = total;
    lagged_ = lagged;
  }
  if (!text) return;
  // After a counter went backwards these differences can wrap; changed_ is set then, so measured
  // is false and they aren't written.
  const std::uint32_t frames = total_ - total_start_, lag = lagged_ - lagged_start_;
  // Time alone isn't enough: OBS must also have rendered a frame since the start, and fewer frames
  // must have lagged than were rendered.
  const bool measured = video && open_ && !changed_ && now - start_ns_ >= kRenderMeasuredNs && total_ > total_start_ &&
                        lag < frames;
  *text += ",\"render\":{\"state\":";
  *text += measured ? "\"measured\"" : "\"unverified\"";
  char buf[256];
  if (video) {
    std::snprintf(buf, sizeof buf,
                  ",\"base_width\":%u,\"base_height\":%u,\"output_width\":%u,\"output_height\":%u,\"fps_num\":%u,"
                  "\"fps_den\":%u",
                  ovi.base_width, ovi.base_height, ovi.output_width, ovi.output_height, ovi.fps_num, ovi.fps_den);
    *text += buf;
  }
  const double fps = obs_get_active_fps();
  if (fps > 0.0 && fps < 10000.0) {
    std::snprintf(buf, sizeof buf, ",\"active_fps_milli\":%u", static_cast<unsigned>(std::lround(fps * 1000.0)));
    *text += buf;
  }
  if (measured) {
    std::snprintf(buf, sizeof buf, ",\"window_ms\":%lld,\"total_frames\":%u,\"lagged_frames\":%u,\"average_frame_ns\":%llu",
                  static_cast<long long>((now - start_ns_) / 1'000'000), frames, lag,
                  static_cast<unsigned long long>(obs_get_average_frame_time_ns()));
    *text += buf;
  }
  *text += "}";
}

void program_info_json(std::string& text, obs_source_t* scene_source, const SourceList& list,
                       const ProgramRecord& record, std::uint32_t context, std::uint32_t feed,
                       const CardSelection& card, RenderStats& stats, const std::string& profile_dir) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "{\"program_id\":%u,\"context\":%u,\"feed\":%u,\"card_picture\":%s,\"program_uuid\":",
                record.hash, context, feed, flag(record.flags & 4u));
  text += buf;
  append_json_string(text, scene_source ? kvcompat::source_uuid(scene_source) : std::string());
  text += ",\"program_name\":";
  const char* name = scene_source ? obs_source_get_name(scene_source) : nullptr;
  append_json_string(text, name && std::strlen(name) <= 256 ? name : "");

  // Cut to the same lengths as in live_state_compose, so that selected_card below and the record's
  // card_visible go by the same id and name.
  const std::string card_name = card.name.substr(0, 127), card_id = card.id.substr(0, 63);
  stats.update(&text);

  const EncoderSettings e = encoder_settings(profile_dir);
  const int n = std::snprintf(buf, sizeof buf,
                              ",\"encoder\":{\"known\":%s,\"advanced\":%s,\"x264\":%s,\"id\":\"%s\",\"rate_control\":"
                              "\"%s\",\"bitrate\":%u,\"rescale_width\":%u,\"rescale_height\":%u}",
                              flag(e.known), flag(e.advanced), flag(e.x264), e.id.c_str(), e.rate_control.c_str(),
                              e.bitrate, e.rescale_width, e.rescale_height);
  if (n > 0 && n < 320) text += buf;

  // The two marks differ: the list's also covers sources it had no room for, the record's only a
  // walk that was cut short.
  bool complete = !list.incomplete && !(record.flags & kvbridge::kProgramIncomplete);
  text += ",\"sources\":[";
  bool first = true;
  for (const SourceList::Entry& entry : list.entries) {
    obs_source_t* source = entry.source;
    const std::string uuid = kvcompat::source_uuid(source);
    const char* kind = obs_source_get_unversioned_id(source);
    const char* source_name = obs_source_get_name(source);
    if (uuid.empty() || !kind || std::strlen(kind) > 128 || !source_name || std::strlen(source_name) > 256) {
      complete = false;
      continue;
    }
    std::string object = "{\"uuid\":";
    append_json_string(object, uuid);
    object += ",\"kind\":";
    append_json_string(object, kind);
    object += ",\"name\":";
    append_json_string(object, source_name);
    const bool selected = !card_id.empty() ? card_id == uuid : (!card_name.empty() && card_name == source_name);
    std::snprintf(buf, sizeof buf,
                  ",\"in_scene\":%s,\"visible\":%s,\"global\":%s,\"active\":%s,\"enabled\":%s,\"selected_card\":%s",
                  flag(entry.in_scene), flag(entry.visible), flag(entry.global), flag(obs_source_active(source)),
                  flag(obs_source_enabled(source)), flag(selected));
    object += buf;
    append_audio(object, source, kind);
    object += "}";
    // The 32 bytes keep room for the closing text, which takes 19 with "complete":false. The
    // object is built apart first, so one that doesn't fit leaves no half-written entry; the loop
    // then ends even if a later, shorter source would fit.
    if (text.size() + (first ? 0 : 1) + object.size() + 32 > kProgramInfoMax) {
      complete = false;
      break;
    }
    if (!first) text += ',';
    text += object;
    first = false;
  }
  text += "],\"complete\":";
  text += flag(complete);
  text += "}";
}

}  // namespace kvplugin
