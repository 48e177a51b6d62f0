/*
 * Answers two separate questions: where the current profile sends its sound, and which source
 * plays the music. For the first, profile_output_snapshot copies the raw settings out of OBS and
 * output_settings_classify works from that copy alone, so it needs no OBS objects. For the second,
 * music_candidates_scan walks a list of sources, notes why each candidate qualifies and folds the
 * inputs of the choice into a fingerprint. No state is kept between calls; results go to the
 * caller's structures.
 */
#include "plugin/music/output_settings.h"

#include <cstring>
#include <strings.h>

#include "plugin/core/fnv.h"
#include "receiver/core/text.h"

namespace kvmusic {
namespace {

bool ieq(std::string_view a, std::string_view b) { return kvcore::ascii_lower(a) == kvcore::ascii_lower(b); }

// Writes no terminator and leaves the rest of dst as it was, so dst must be zeroed beforehand; the
// snapshot's memset and the scan's Candidates{} see to that.
template <std::size_t N>
void put(char (&dst)[N], const char* src) {
  if (!src) return;
  const std::string cut = kvcore::clip_utf8(src, N - 1);
  std::memcpy(dst, cut.data(), cut.size());
}

const char* str(config_t* c, const char* section, const char* name) {
  const char* v = config_get_string(c, section, name);
  return v ? v : "";
}
// Tells a key that is absent, with no default either, from one that is set to 0 or false.
bool has(config_t* c, const char* section, const char* name) { return config_has_user_value(c, section, name) || config_has_default_value(c, section, name); }
bool flag(config_t* c, const char* section, const char* name) { return has(c, section, name) && config_get_bool(c, section, name); }
std::int64_t num(config_t* c, const char* section, const char* name, std::int64_t otherwise) {
  return has(c, section, name) ? config_get_int(c, section, name) : otherwise;
}

// Closes each text after hashing it, so that the pairs "ab", "c" and "a", "bc" do not run
// together.
std::uint32_t step(std::uint32_t h, std::string_view text) {
  return kvplugin::fnv_separate(kvplugin::fnv1a(h, text));
}

// Where a reason makes the classification unverified, the first reason stays.
void unverified(OutputClass& c, const char* reason) {
  if (c.verified) c.reason = reason;
  c.verified = false;
}

enum class FormatClass { none, single, multi, stream, other };
// The comparison is exact: "MKV" in capitals counts as other, not as multi.
FormatClass format_class(std::string_view f) {
  if (f.empty()) return FormatClass::none;
  if (f == "flv") return FormatClass::single;
  for (const char* m : {"mkv", "mp4", "mov", "hybrid_mp4", "hybrid_mov", "fragmented_mp4", "fragmented_mov"})
    if (f == m) return FormatClass::multi;
  if (f == "mpegts" || f == "hls") return FormatClass::stream;
  return FormatClass::other;
}

bool uuid_chars_ok(std::string_view u) {
  if (u.size() < 8 || u.size() > 40) return false;
  for (char c : u)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
  return true;
}

}  // namespace

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be local to this file.
const char* const kAppCaptureId = "wasapi_process_output_capture";

void profile_output_snapshot(config_t* p, obs_service_t* service, OutputSnapshot* out) {
  std::memset(out, 0, sizeof *out);
  OutputSnapshot& s = *out;
  if (p) {
    s.has_profile = 1;
    put(s.mode, str(p, "Output", "Mode"));
    s.multitrack_video = flag(p, "Stream1", "EnableMultitrackVideo");
    s.simple_use_advanced = flag(p, "SimpleOutput", "UseAdvanced");
    s.simple_vod_enabled = flag(p, "SimpleOutput", "VodTrackEnabled");
    put(s.simple_quality, str(p, "SimpleOutput", "RecQuality"));
    put(s.simple_format, str(p, "SimpleOutput", "RecFormat2"));
    s.simple_rec_tracks = static_cast<std::uint32_t>(num(p, "SimpleOutput", "RecTracks", 0));
    // A missing index becomes 0, which lies outside 1-6 and so is classified as bad_track instead
    // of passing for a real track.
    s.live_track_index = static_cast<std::int32_t>(num(p, "AdvOut", "TrackIndex", 0));
    s.adv_vod_enabled = flag(p, "AdvOut", "VodTrackEnabled");
    s.vod_track_index = static_cast<std::int32_t>(num(p, "AdvOut", "VodTrackIndex", 0));
    s.adv_rec_tracks = static_cast<std::uint32_t>(num(p, "AdvOut", "RecTracks", 0));
    s.flv_track = static_cast<std::int32_t>(num(p, "AdvOut", "FLVTrack", 0));
    put(s.adv_format, str(p, "AdvOut", "RecFormat2"));
    put(s.rec_type, str(p, "AdvOut", "RecType"));
    put(s.rec_encoder, str(p, "AdvOut", "RecEncoder"));
  }
  if (service) {
    s.has_service = 1;
    const char* id = obs_service_get_id(service);
    put(s.service_id, id);
    if (id && std::strcmp(id, "rtmp_common") == 0) {
      // This call returns a counted reference, so it is released below, after put has copied the
      // name out of it.
      obs_data_t* settings = obs_service_get_settings(service);
      put(s.service_name, settings ? obs_data_get_string(settings, "service") : "");
      obs_data_release(settings);
    }
  }
}

bool snapshot_equal(const OutputSnapshot& a, const OutputSnapshot& b) { return a == b; }

// The order matters: the service is settled first because the VOD rules depend on it, then the
// mode, then the recording, and multitrack video last because it overrides earlier results. The
// early returns leave the remaining fields at their defaults.
OutputClass output_settings_classify(const OutputSnapshot& s) {
  OutputClass c;
  if (s.has_service && s.service_id[0]) {
    const std::string_view id = s.service_id;
    c.service = id == "rtmp_common"   ? (ieq(s.service_name, "Twitch") ? Service::twitch : Service::platform)
                : id == "rtmp_custom" ? Service::custom
                : id == "whip_custom" ? Service::whip
                                      : Service::unknown;
  }
  if (!s.has_profile) {
    c.vod = Vod::unverified;
    c.rec = Rec::unverified;
    unverified(c, "no_profile");
    return c;
  }
  c.pending |= kPendingRecTracks;
  const std::string_view mode = s.mode;
  // A profile without a stored mode is treated as Simple.
  if (mode.empty() || ieq(mode, "Simple")) {
    c.mode = OutMode::simple;
  } else if (ieq(mode, "Advanced")) {
    c.mode = OutMode::advanced;
  } else {
    c.vod = Vod::unverified;
    c.rec = Rec::unverified;
    unverified(c, "unknown_mode");
    return c;
  }
  const char* format = c.mode == OutMode::simple ? s.simple_format : s.adv_format;
  FormatClass fc = format_class(format);
  if (fc != FormatClass::none) {
    // Cleared because the default text "other" is longer than some formats: "mkv" copied over it
    // would read "mkver".
    std::memset(c.rec_format, 0, sizeof c.rec_format);
    std::memcpy(c.rec_format, format, std::min(std::strlen(format), sizeof c.rec_format - 1));
  }
  c.rec_format_clean = fc == FormatClass::multi;

  if (c.mode == OutMode::simple) {
    c.live_track = 1;
    // A custom service needs just the VOD flag; for the others the flag counts only together with
    // UseAdvanced.
    const bool vod_wanted = s.simple_vod_enabled && (c.service == Service::custom || s.simple_use_advanced);
    if (c.service == Service::twitch) {
      c.pending |= kPendingSimpleVod | kPendingServiceRead;
      if (vod_wanted) {
        c.vod = Vod::on;
        c.vod_track = 2;
      }
    } else if (c.service == Service::platform) {
      c.pending |= kPendingServiceRead;
      c.vod_flag_stale = vod_wanted;
    } else {
      c.vod = Vod::not_checked;
      if (c.service == Service::custom) c.vod_flag_custom = vod_wanted;
    }
    const std::string_view quality = s.simple_quality[0] ? std::string_view(s.simple_quality) : "Stream";
    // Tested before the quality, so an flv recording is single even at Stream quality.
    if (fc == FormatClass::single) {
      c.rec = Rec::single;
      c.rec_tracks = 1;
    } else if (quality == "Stream") {
      c.rec = Rec::same_as_stream;
      c.rec_tracks = 1;
    } else if (quality == "Lossless") {
      c.rec = Rec::unverified;
      unverified(c, "lossless_preset");
    } else if (s.simple_rec_tracks & 0x3Fu) {
      c.rec = Rec::tracks;
      c.rec_tracks = s.simple_rec_tracks & 0x3Fu;
      // Simple mode streams track 1, so bit 0 is taken out: RecTracks=5 (tracks 1 and 3) with mp4
      // leaves 4, track 3.
      c.clean_tracks = c.rec_format_clean ? c.rec_tracks & ~1u : 0;
    } else {
      c.rec = Rec::unverified;
      unverified(c, "no_rec_tracks");
    }
  } else {
    // Without a valid live track neither the VOD nor the recording masks can be derived, so both
    // are given up here.
    if (s.live_track_index < 1 || s.live_track_index > 6) {
      c.vod = Vod::unverified;
      c.rec = Rec::unverified;
      unverified(c, "bad_track");
      return c;
    }
    c.live_track = s.live_track_index;
    if (c.service == Service::twitch) {
      c.pending |= kPendingServiceRead;
      if (s.adv_vod_enabled) {
        if (s.vod_track_index < 1 || s.vod_track_index > 6) {
          c.vod = Vod::unverified;
          // Unlike a bad live track, this does not end the classification; the recording is still
          // worked out below.
          unverified(c, "bad_track");
        } else if (s.vod_track_index == c.live_track) {
          // The VOD state stays off with track 0, since a VOD track equal to the live track
          // carries no separate sound.
          c.vod_same_as_live = true;
        } else {
          c.vod = Vod::on;
          c.vod_track = s.vod_track_index;
        }
      }
    } else if (c.service == Service::platform) {
      c.pending |= kPendingServiceRead;
      c.vod_flag_stale = s.adv_vod_enabled;
    } else {
      c.vod = Vod::not_checked;
      if (c.service == Service::custom) c.vod_flag_custom = s.adv_vod_enabled;
    }
    c.rec_stream_encoder = s.rec_encoder[0] == 0 || ieq(s.rec_encoder, "none");
    if (ieq(s.rec_type, "FFmpeg")) {
      c.rec = Rec::unverified;
      unverified(c, "custom_output");
    } else if (fc == FormatClass::single) {
      if (s.flv_track == 0) {
        c.rec = Rec::single;
        // FLVTrack 0 selects track 1, whatever the live track is.
        c.rec_tracks = 1;
      } else if (s.flv_track >= 1 && s.flv_track <= 6) {
        c.rec = Rec::single;
        c.rec_tracks = 1u << (s.flv_track - 1);
      } else {
        c.rec = Rec::unverified;
        unverified(c, "bad_track");
      }
    } else {
      c.rec = Rec::tracks;
      // With no valid bit set, the live track is recorded. For RecTracks=3 and live track 1, the
      // clean mask below is 3 & ~1 = 2.
      c.rec_tracks = (s.adv_rec_tracks & 0x3Fu) ? s.adv_rec_tracks & 0x3Fu : c.live_bit();
      c.clean_tracks = c.rec_format_clean ? c.rec_tracks & ~c.live_bit() : 0;
    }
  }
  // Runs after the recording masks are computed, since those use live_bit(), which gives 0 from
  // here on. An earlier reason, such as custom_output, is kept.
  if (s.multitrack_video) {
    c.live_track = 0;
    c.vod = Vod::unverified;
    c.vod_track = 0;
    unverified(c, "enhanced_broadcasting");
  }
  return c;
}

const char* mode_text(OutMode m) {
  switch (m) {
    case OutMode::simple: return "simple";
    case OutMode::advanced: return "advanced";
    default: return "unknown";
  }
}
const char* service_text(Service s) {
  // The texts follow the order of the enumerators; a new enumerator needs an entry here and a
  // higher bound below.
  static const char* const t[] = {"none", "twitch", "platform", "custom", "whip", "unknown"};
  const auto i = static_cast<unsigned>(s);
  return i < 6 ? t[i] : "unknown";
}
const char* vod_text(Vod v) {
  static const char* const t[] = {"off", "on", "not_checked", "unverified"};
  const auto i = static_cast<unsigned>(v);
  return i < 4 ? t[i] : "unverified";
}
const char* rec_text(Rec r) {
  static const char* const t[] = {"tracks", "same_as_stream", "single", "unverified"};
  const auto i = static_cast<unsigned>(r);
  return i < 4 ? t[i] : "unverified";
}

// Finds the words anywhere in the name, not just as whole words, so "xbgmx" matches. A name
// shorter than the word skips the inner loop.
bool music_name_words(std::string_view name) {
  for (std::string_view word : {"music", "spotify", "song", "bgm"})
    for (std::size_t i = 0; i + word.size() <= name.size(); ++i)
      if (ieq(name.substr(i, word.size()), word)) return true;
  return false;
}

bool known_music_app(std::string_view exe) {
  static constexpr std::string_view kApps[] = {
      "Spotify.exe",    "AppleMusic.exe", "iTunes.exe", "TIDAL.exe",       "Deezer.exe", "Music.UI.exe",
      "foobar2000.exe", "Winamp.exe",     "AIMP.exe",   "MusicBee.exe",    "Amazon Music.exe",
      "Qobuz.exe",      "YouTube Music.exe"};
  for (std::string_view app : kApps)
    if (ieq(exe, app)) return true;
  return false;
}

// The fingerprint depends on the order of the sources as well as on their contents, because each
// step continues from the previous hash.
int music_candidates_scan(const std::vector<ScanSource>& sources, std::string_view saved, Candidates* out) {
  Candidates& c = *out;
  c = Candidates{};
  c.saved_choice = !saved.empty();
  c.fingerprint = step(kvplugin::kFnvBasis, saved);
  int saved_index = -1;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const ScanSource& s = sources[i];
    if (!s.audible || !s.active || !s.enabled || s.skipped || !uuid_chars_ok(s.uuid)) continue;
    const char* reason = nullptr;
    const bool is_saved = c.saved_choice && s.uuid == saved;
    // rfind with position 0 is a prefix test. These sources qualify by their label alone, and
    // being the saved choice does not change their reason.
    if (s.unversioned_id.rfind("korvanel_", 0) == 0) {
      if (!ieq(s.gaming_pc_label, "Music") || !s.dorezo_name_ok) continue;
      reason = "korvanel_music";
    } else {
      if (s.unversioned_id == kAppCaptureId) {
        // The window reads title:class:executable, and everything after the second colon is the
        // executable: "x:y:spotify.exe" gives "spotify.exe". With fewer than two colons there is
        // no match.
        const std::size_t first = s.window.find(':');
        const std::size_t second = first == std::string::npos ? first : s.window.find(':', first + 1);
        const bool app = second != std::string::npos && known_music_app(std::string_view(s.window).substr(second + 1));
        if (app) reason = "app_capture";
        // The window is hashed only where it can matter, so an unrelated capture switching to
        // another unrelated window leaves the fingerprint alone.
        if (app || is_saved || music_name_words(s.name)) c.fingerprint = step(c.fingerprint, s.window);
      }
      if (is_saved) reason = "chosen_source";
      if (!reason && music_name_words(s.name)) reason = "source_name";
      if (!reason) continue;
    }
    if (c.count >= kMaxCandidates) continue;
    Candidate& k = c.list[c.count];
    put(k.uuid, s.uuid.c_str());
    put(k.name, s.name.c_str());
    k.reason = reason;
    k.source_index = static_cast<int>(i);
    c.fingerprint = step(step(step(c.fingerprint, s.uuid), s.name), reason);
    if (c.count == 0) c.fallback = static_cast<int>(i);
    // Of the four reasons only chosen_source starts with 'c', so a saved uuid that belongs to a
    // labelled source is listed but not chosen.
    if (is_saved && reason[0] == 'c') {
      c.chosen = c.count;
      saved_index = static_cast<int>(i);
    }
    c.count++;
  }
  // A saved choice that was not found gives -1, even if exactly one other candidate exists;
  // without a saved choice, two or more candidates also give -1.
  if (c.saved_choice) return saved_index;
  if (c.count == 1) {
    c.chosen = 0;
    return c.list[0].source_index;
  }
  return -1;
}

}  // namespace kvmusic
