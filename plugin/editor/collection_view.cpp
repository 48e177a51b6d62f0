/*
 * Finds scenes and sources in a CollectionView, sorts OBS source types into kinds, and writes a
 * scene as JSON text. scene_body_json has item_json write each item in order and source_json each
 * distinct source once; the kind then decides whether a source is written with its editable fields
 * or with the reason it is locked. scene_fp hashes that same text, so a change to what these
 * writers put out also changes the fingerprints. Nothing is kept between calls: the functions work
 * from the view and the values they are given.
 */
#include "plugin/editor/collection_view.h"

#include <algorithm>
#include <set>

#include "plugin/editor/edit_json.h"

namespace kvedit {
namespace {

struct KindRow {
  const char* id;
  SourceKind kind;
};
// Ids are compared whole, so each version such as text_gdiplus_v3 needs a row of its own; an id
// with neither a row nor the korvanel_ prefix becomes SourceKind::other, which is locked.
constexpr KindRow kKinds[] = {
    {"text_gdiplus", SourceKind::text},
    {"text_gdiplus_v2", SourceKind::text},
    {"text_gdiplus_v3", SourceKind::text},
    {"text_ft2_source", SourceKind::text},
    {"text_ft2_source_v2", SourceKind::text},
    {"color_source", SourceKind::color},
    {"color_source_v2", SourceKind::color},
    {"color_source_v3", SourceKind::color},
    {"browser_source", SourceKind::browser},
    {"image_source", SourceKind::image},
    {"scene", SourceKind::scene},
    {"group", SourceKind::group},
    {"dshow_input", SourceKind::device},
    {"av_capture_input", SourceKind::device},
    {"av_capture_input_v2", SourceKind::device},
    {"macos-avcapture", SourceKind::device},
    {"v4l2_input", SourceKind::device},
    {"decklink-input", SourceKind::device},
    {"aja_source", SourceKind::device},
    {"game_capture", SourceKind::capture},
    {"window_capture", SourceKind::capture},
    {"monitor_capture", SourceKind::capture},
    {"screen_capture", SourceKind::capture},
    {"display_capture", SourceKind::capture},
    {"xcomposite_input", SourceKind::capture},
    {"xshm_input", SourceKind::capture},
    {"pipewire-desktop-capture-source", SourceKind::capture},
    {"pipewire-window-capture-source", SourceKind::capture},
    {"syphon-input", SourceKind::capture},
    {"wasapi_input_capture", SourceKind::audio},
    {"wasapi_output_capture", SourceKind::audio},
    {"wasapi_process_output_capture", SourceKind::audio},
    {"coreaudio_input_capture", SourceKind::audio},
    {"coreaudio_output_capture", SourceKind::audio},
    {"pulse_input_capture", SourceKind::audio},
    {"pulse_output_capture", SourceKind::audio},
    {"alsa_input_capture", SourceKind::audio},
    {"jack_output_capture", SourceKind::audio},
    {"sck_audio_capture", SourceKind::audio},
    {"ffmpeg_source", SourceKind::media},
    {"vlc_source", SourceKind::media},
    {"slideshow", SourceKind::media},
    {"slideshow_v2", SourceKind::media},
};
// Adding or removing a row needs this count changed too, which catches a row lost by accident.
static_assert(sizeof kKinds / sizeof kKinds[0] == 43);

// The fingerprint's start value (any fixed value; fingerprints are only compared with each other).
constexpr std::uint64_t kFpStart = 0x6b76656469746670ull;

// The type is the position in the list, so 2 gives "inner"; 7 and above fall back to "none"
// instead of reading past the end.
const char* bounds_name(std::uint32_t type) {
  static const char* const kNames[] = {"none", "stretch", "inner", "outer", "width", "height", "max"};
  return type < 7 ? kNames[type] : "none";
}

void append_xy(std::string& out, const char* key, double x, double y) {
  json_append_key(out, key);
  out += "{\"x\":";
  json_append_real(out, x);
  out += ",\"y\":";
  json_append_real(out, y);
  out.push_back('}');
}

}  // namespace

SourceKind source_kind_of(std::string_view obs_id) {
  // The prefix has nine characters and something must follow it: "korvanel_" alone goes on to the
  // table and ends as other.
  if (obs_id.size() > 9 && obs_id.substr(0, 9) == "korvanel_") return SourceKind::korvanel;
  for (const KindRow& row : kKinds)
    if (obs_id == row.id) return row.kind;
  return SourceKind::other;
}

const char* source_kind_name(SourceKind kind) {
  // Indexed by the enum's value, so the names must stay in the order of SourceKind and the limit
  // below must grow with it.
  static const char* const kNames[] = {"text",  "color",   "browser", "image", "scene",    "group",
                                       "device", "capture", "audio",  "media", "korvanel", "other"};
  const auto i = static_cast<unsigned>(kind);
  return i < 12 ? kNames[i] : "other";
}

bool source_kind_editable(SourceKind kind) {
  return kind == SourceKind::text || kind == SourceKind::color || kind == SourceKind::browser ||
         kind == SourceKind::image;
}

// source_json takes a null here as leave to write an "edit" object, so the four null kinds must
// match source_kind_editable and have their fields written there. Media and unknown types share
// the default, "plugin".
const char* locked_reason(SourceKind kind) {
  switch (kind) {
    case SourceKind::text:
    case SourceKind::color:
    case SourceKind::browser:
    case SourceKind::image: return nullptr;
    case SourceKind::scene: return "scene";
    case SourceKind::group: return "group";
    case SourceKind::device: return "device";
    case SourceKind::capture: return "capture";
    case SourceKind::audio: return "audio";
    case SourceKind::korvanel: return "korvanel";
    default: return "plugin";
  }
}

// The pointer leads into view.scenes and is good only as long as that vector's contents, so look
// the scene up again after the view is refreshed.
const SceneRec* view_find_scene(const CollectionView& view, std::string_view uuid) {
  for (const SceneRec& s : view.scenes)
    if (s.uuid == uuid) return &s;
  return nullptr;
}

const SourceRec* view_find_source(const CollectionView& view, std::string_view uuid) {
  for (const SourceRec& s : view.sources)
    if (s.uuid == uuid) return &s;
  return nullptr;
}

int view_scene_index(const CollectionView& view, std::string_view uuid) {
  for (std::size_t i = 0; i < view.scenes.size(); ++i)
    if (view.scenes[i].uuid == uuid) return static_cast<int>(i);
  return -1;
}

std::string context_token(const CollectionView& view) {
  return view.host_id + "." + std::to_string(view.change_count);
}

bool host_id_ok(std::string_view host_id) {
  if (host_id.size() != 16) return false;
  return std::all_of(host_id.begin(), host_id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void item_json(std::string& out, const CollectionView& view, const ItemRec& item, std::size_t index) {
  out += "{\"id\":";
  json_append_int(out, item.id);
  out += ",\"source\":";
  json_append_string(out, item.source);
  out += item.is_group ? ",\"is_group\":true" : ",\"is_group\":false";
  out += item.visible ? ",\"visible\":true" : ",\"visible\":false";
  out += item.locked ? ",\"locked\":true" : ",\"locked\":false";
  out += ",\"index\":";
  json_append_int(out, static_cast<std::int64_t>(index));
  append_xy(out, "pos", item.pos_x, item.pos_y);
  append_xy(out, "scale", item.scale_x, item.scale_y);
  out += ",\"rot\":";
  json_append_real(out, item.rot);
  out += ",\"crop\":{\"l\":";
  json_append_int(out, item.crop_l);
  out += ",\"t\":";
  json_append_int(out, item.crop_t);
  out += ",\"r\":";
  json_append_int(out, item.crop_r);
  out += ",\"b\":";
  json_append_int(out, item.crop_b);
  out += "},\"bounds\":{\"type\":";
  json_append_string(out, bounds_name(item.bounds_type));
  out += ",\"w\":";
  json_append_real(out, item.bounds_w);
  out += ",\"h\":";
  json_append_real(out, item.bounds_h);
  out += "},\"align\":";
  json_append_int(out, item.align);
  // A nested scene has no width of its own in the view and reports the canvas size; a source found
  // in neither list stays 0 by 0.
  std::int64_t w = 0, h = 0;
  if (view_find_scene(view, item.source)) {
    w = view.base_w;
    h = view.base_h;
  } else if (const SourceRec* s = view_find_source(view, item.source)) {
    w = static_cast<std::int64_t>(s->width);
    h = static_cast<std::int64_t>(s->height);
  }
  out += ",\"w\":";
  json_append_int(out, w);
  out += ",\"h\":";
  json_append_int(out, h);
  out.push_back('}');
}

void source_json(std::string& out, const CollectionView& view, std::string_view uuid) {
  out += "{\"uuid\":";
  json_append_string(out, uuid);
  if (const SceneRec* scene = view_find_scene(view, uuid)) {
    out += ",\"name\":";
    json_append_string(out, scene->name);
    out += ",\"kind\":\"scene\",\"w\":";
    json_append_int(out, view.base_w);
    out += ",\"h\":";
    json_append_int(out, view.base_h);
    out += ",\"locked\":\"scene\"}";
    return;
  }
  const SourceRec* s = view_find_source(view, uuid);
  // An item may name a uuid the view has no record of; the entry is then still complete JSON, but
  // without name, w and h.
  if (!s) {
    out += ",\"kind\":\"other\",\"locked\":\"plugin\"}";
    return;
  }
  const SourceKind kind = source_kind_of(s->id);
  out += ",\"name\":";
  json_append_string(out, s->name);
  out += ",\"kind\":";
  json_append_string(out, source_kind_name(kind));
  out += ",\"w\":";
  json_append_int(out, static_cast<std::int64_t>(s->width));
  out += ",\"h\":";
  json_append_int(out, static_cast<std::int64_t>(s->height));
  if (const char* why = locked_reason(kind)) {
    out += ",\"locked\":";
    json_append_string(out, why);
    out.push_back('}');
    return;
  }
  out += ",\"edit\":{";
  // Only text, color, browser and image get past the lock above, which lets the default case mean
  // image. A newly editable kind without its own case would be written as a file name.
  switch (kind) {
    case SourceKind::text:
      out += "\"text\":";
      json_append_string(out, s->text);
      out += ",\"size\":";
      json_append_int(out, s->font_size);
      out += ",\"color\":";
      json_append_string(out, color_text(s->color));
      break;
    case SourceKind::color:
      out += "\"color\":";
      json_append_string(out, color_text(s->color));
      out += ",\"w\":";
      json_append_int(out, s->set_w);
      out += ",\"h\":";
      json_append_int(out, s->set_h);
      break;
    case SourceKind::browser:
      out += "\"w\":";
      json_append_int(out, s->set_w);
      out += ",\"h\":";
      json_append_int(out, s->set_h);
      out += s->link_set ? ",\"link_set\":true" : ",\"link_set\":false";
      break;
    default:  // image
      out += "\"file_name\":";
      // The directory part is cut off here, so the reader gets the file's name and not its place
      // on the disk.
      json_append_string(out, file_base_name(s->file));
      break;
  }
  out += "}}";
}

std::string scene_body_json(const CollectionView& view, const SceneRec& scene) {
  std::string out = "\"scene\":{\"uuid\":";
  json_append_string(out, scene.uuid);
  out += ",\"name\":";
  json_append_string(out, scene.name);
  out += ",\"items\":[";
  // Two items showing the same source give one entry, and the set's sorting puts the entries in
  // uuid order whatever the order of the items.
  std::set<std::string> sources;
  for (std::size_t i = 0; i < scene.items.size(); ++i) {
    if (i) out.push_back(',');
    item_json(out, view, scene.items[i], i);
    sources.insert(scene.items[i].source);
  }
  out += "]},\"sources\":[";
  bool first = true;
  for (const std::string& uuid : sources) {
    if (!first) out.push_back(',');
    first = false;
    source_json(out, view, uuid);
  }
  out.push_back(']');
  return out;
}

std::string scene_fp(const CollectionView& view, const SceneRec& scene) {
  const std::string body = scene_body_json(view, scene);
  std::uint64_t h = kFpStart;
  for (char c : body) {
    // Without the cast a signed char would turn bytes from 0x80 up into negative numbers and flip
    // the high bits too, so the result would depend on the platform.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the right, starting with the lowest four bits, so a small value keeps its leading
  // zeros and the length stays 16.
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kHex[h & 15];
  return out;
}

std::string color_text(std::uint32_t rgba) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "#";
  // Eight digits from the top four bits down, alpha last: 0xff800040 becomes "#ff800040".
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(rgba >> shift) & 15]);
  return out;
}

std::string_view file_base_name(std::string_view path) {
  // Both slash kinds and the drive colon count on every platform: "C:\pics\a.png" and "C:a.png"
  // give "a.png", and a path ending in a separator gives an empty name. The result points into the
  // argument.
  const std::size_t cut = path.find_last_of("/\\:");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace kvedit
