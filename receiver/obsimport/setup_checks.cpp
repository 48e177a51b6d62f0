/*
 * Gathers the messages of a setup preview and turns them into JSON, and answers questions about
 * OBS module names, source type ids and version texts from fixed tables. The message list is the
 * one thing that changes; the tables are function-local statics, built on first use and constant
 * from then on. known_modules looks up what plugin_family returns, and version_compare reads its
 * numbers through read_run. The source type table holds ids without a version suffix, so an id
 * goes through unversioned_id before it is looked up there.
 */
#include "receiver/obsimport/setup_checks.h"

#include <stdexcept>

#include "receiver/core/text.h"

namespace kvobsimport {

// Severity takes no part in the comparison: when the same code and text come again with another
// severity, the first one stands.
void SetupChecks::add(std::string severity, std::string code, std::string text) {
  for (const SetupCheck& c : entries_)
    if (c.code == code && c.text == text) return;
  entries_.push_back({std::move(severity), std::move(code), std::move(text)});
}

bool SetupChecks::any_blocking() const {
  for (const SetupCheck& c : entries_)
    if (c.severity == "blocking") return true;
  return false;
}

// Messages without the placeholder stay as they are. The duplicate test of add is not run again,
// so two entries can end up with equal text.
void SetupChecks::fill_placeholder(std::string_view code, std::string_view placeholder, std::string_view value) {
  for (SetupCheck& c : entries_) {
    if (c.code != code) continue;
    const std::size_t at = c.text.find(placeholder);
    if (at != std::string::npos) c.text.replace(at, placeholder.size(), value);
  }
}

Json setup_checks_json(const SetupChecks& checks) {
  Json list;
  // Set before the loop so that an empty list still gives an array, "[]".
  list.kind = Json::k_array;
  for (const SetupCheck& c : checks.entries()) {
    Json item = json_make_object();
    item.set("severity", json_make_string(c.severity));
    item.set("code", json_make_string(c.code));
    item.set("text", json_make_string(c.text));
    list.values.push_back(std::move(item));
  }
  return list;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digit run at pos as a number (0 when there is none); false when none was read.
bool read_run(std::string_view s, std::size_t& pos, std::uint64_t& value) {
  value = 0;
  const std::size_t start = pos;
  while (pos < s.size() && is_digit(s[pos])) {
    const std::uint64_t d = static_cast<std::uint64_t>(s[pos] - '0');
    // Tested before the multiplication, because an unsigned overflow would wrap silently. With
    // value 1844674407370955161 a next digit 5 gives exactly UINT64_MAX and passes; a 6 lowers the
    // limit to 1844674407370955160 and throws.
    if (value > (UINT64_MAX - d) / 10) throw std::runtime_error("Invalid version number.");
    value = value * 10 + d;
    ++pos;
  }
  return pos > start;
}

// A text that is a prefix of the other sorts first, which is why "" comes before "-beta".
int byte_order(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int version_compare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    if (i >= a.size() && j >= b.size()) return 0;
    // A side that has run out reads as 0, so "1.2" equals "1.2.0" but is older than "1.2.1".
    std::uint64_t na = 0, nb = 0;
    const bool read_a = read_run(a, i, na);
    const bool read_b = read_run(b, j, nb);
    // With no digits on either side neither position would move, so the loop has to end here.
    if (!read_a && !read_b) return byte_order(a.substr(i), b.substr(j));
    if (na != nb) return na < nb ? -1 : 1;
    if (i < a.size() && a[i] == '.') ++i;
    if (j < b.size() && b[j] == '.') ++j;
    // Looked at after the dots are skipped: "32.0.0" against "32.0.0-beta" has equal runs, then
    // compares "" with "-beta" and gives -1.
    if ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j])))
      return byte_order(a.substr(i), b.substr(j));
  }
}

std::string plugin_family(std::string_view module) {
  std::string lower = kvcore::ascii_lower(module);
  if (lower.size() > 3 && lower.ends_with(".dll")) lower.resize(lower.size() - 4);
  std::string f;
  for (char c : lower)
    if ((c >= 'a' && c <= 'z') || is_digit(c)) f.push_back(c);
  // The prefix goes only when at least four characters remain: obsx264 becomes x264, while obsvst,
  // with six characters, stays whole.
  if (f.size() >= 7 && f.starts_with("obs")) f.erase(0, 3);
  if (f.size() >= 5 && f.starts_with("aitum")) f.erase(0, 5);
  return f;
}

bool known_modules(std::string_view module) {
  static const std::unordered_set<std::string> names{
      "coreaudioencoder", "decklink", "decklinkcaptions", "decklinkoutputui", "frontendtools", "imagesource",
      "obsqsv11", "obstext", "obstransitions", "obsvst", "obsx264", "rtmpservices", "textfreetype2", "vlcvideo",
      "wincapture", "winwasapi", "windshow", "browser", "ffmpeg", "filters", "outputs", "websocket", "nvenc",
      "nvvideofx", "nvaudiofx", "amfencoder", "obsamfencoder", "webrtc", "aja", "ajaoutputui", "qsv11",
      "obsffmpeg", "obsfilters", "obsoutputs", "obsbrowser", "obswebrtc", "obswebsocket", "obsnvenc"};
  const std::string f = plugin_family(module);
  // The second lookup puts back the prefix that plugin_family took off: obs-text becomes text,
  // which is listed as obstext. An empty family matches neither way.
  return names.count(f) > 0 || names.count("obs" + f) > 0;
}

const std::unordered_set<std::string>& known_source_types() {
  // "decklink-input" is the source of the built-in decklink module: without it a capture card's
  // source would be treated as another maker's plug-in and lose its settings on import.
  static const std::unordered_set<std::string> ids{
      "scene", "group", "image_source", "color_source", "slideshow", "browser_source", "ffmpeg_source",
      "text_gdiplus", "text_ft2_source", "vlc_source", "monitor_capture", "window_capture", "game_capture",
      "dshow_input", "wasapi_input_capture", "wasapi_output_capture", "wasapi_process_output_capture",
      "audio_line", "coreaudio_input_capture", "obs_stinger_transition", "fade_transition", "cut_transition",
      "swipe_transition", "slide_transition", "fade_to_color_transition", "wipe_transition", "mask_filter",
      "crop_filter", "gain_filter", "color_filter", "scale_filter", "scroll_filter", "gpu_delay",
      "color_key_filter", "clut_filter", "sharpness_filter", "chroma_key_filter", "async_delay_filter",
      "noise_suppress_filter", "noise_gate_filter", "compressor_filter", "limiter_filter", "expander_filter",
      "upward_compressor_filter", "invert_polarity_filter", "luma_key_filter", "vst_filter",
      "hdr_tonemap_filter", "basic_eq_filter", "render_delay_filter", "nv_greenscreen_filter",
      "nv_denoiser_filter", "nv_dereverb_filter", "nv_ar_filter", "decklink-input"};
  return ids;
}

// The tests run in order and the first match wins, so an id holding both "streamfx" and "shader"
// gives StreamFX. Case is ignored.
std::string known_plugins(std::string_view type_id) {
  const std::string id = kvcore::ascii_lower(type_id);
  const auto has = [&](std::string_view part) { return id.find(part) != std::string::npos; };
  if (id.starts_with("korvanel")) return "Korvanel Live plugin";
  if (id.starts_with("move_")) return "Move Transition";
  if (has("streamfx")) return "StreamFX";
  if (has("shader")) return "obs-shaderfilter";
  if (has("vertical")) return "Aitum Vertical";
  if (id.starts_with("aitum")) return "Aitum Vertical";
  if (id.starts_with("advanced_scene_switcher") || id.starts_with("adv_ss")) return "Advanced Scene Switcher";
  if (id.starts_with("ndi_")) return "DistroAV (NDI)";
  if (has("composite_blur")) return "Composite Blur";
  if (id.starts_with("source_record")) return "Source Record";
  if (id.starts_with("spectralizer") || id.starts_with("waveform")) return "an audio visualiser plugin";
  return "a plugin";
}

std::string unversioned_id(std::string_view type_id) {
  // Searching from the end removes one suffix at most: a_v1_v22 gives a_v1.
  const std::size_t v = type_id.rfind("_v");
  if (v == std::string_view::npos || v + 2 >= type_id.size()) return std::string(type_id);
  for (std::size_t k = v + 2; k < type_id.size(); ++k)
    if (!is_digit(type_id[k])) return std::string(type_id);
  return std::string(type_id.substr(0, v));
}

}  // namespace kvobsimport
