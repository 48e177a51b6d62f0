#pragma once
// The editor's picture of OBS's scene collection: scenes with their items, every source, the
// canvas, and the identity strings the gaming PC echoes back (context token, rev, fp).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvedit {

struct ItemRec {
  std::int64_t id = 0;
  std::string source;  // the item's source uuid
  bool is_group = false, visible = false, locked = false;
  double pos_x = 0, pos_y = 0, scale_x = 0, scale_y = 0, rot = 0;
  std::int64_t crop_l = 0, crop_t = 0, crop_r = 0, crop_b = 0;
  std::uint32_t bounds_type = 0;
  double bounds_w = 0, bounds_h = 0;
  std::int64_t align = 0;
};

struct SceneRec {
  std::string uuid, name;
  std::vector<ItemRec> items;  // bottom first
};

struct SourceRec {
  std::string uuid, name, id;
  std::uint64_t width = 0, height = 0;
  std::string text;
  std::int64_t font_size = 0;
  std::uint32_t color = 0;  // 0xRRGGBBAA
  std::int64_t set_w = 0, set_h = 0;
  bool link_set = false;
  std::string file;
};

struct CollectionView {
  std::string host_id;
  std::uint64_t change_count = 0;
  std::string collection;
  std::int64_t base_w = 0, base_h = 0, out_w = 0, out_h = 0, fps = 0;
  bool studio = false;
  std::string program_scene;
  std::vector<SceneRec> scenes;
  std::vector<SourceRec> sources;
};

enum class SourceKind : std::uint8_t { text, color, browser, image, scene, group, device, capture, audio, media,
                                       korvanel, other };

SourceKind source_kind_of(std::string_view obs_id);
const char* source_kind_name(SourceKind kind);
bool source_kind_editable(SourceKind kind);
// Why a source of that kind cannot be edited; null for the editable kinds.
const char* locked_reason(SourceKind kind);

const SceneRec* view_find_scene(const CollectionView& view, std::string_view uuid);
const SourceRec* view_find_source(const CollectionView& view, std::string_view uuid);
int view_scene_index(const CollectionView& view, std::string_view uuid);

// host_id "." change_count.
std::string context_token(const CollectionView& view);
// True when the host id is 16 characters of 0-9 a-f (anything else counts as a failed snapshot).
bool host_id_ok(std::string_view host_id);

void item_json(std::string& out, const CollectionView& view, const ItemRec& item, std::size_t index);
void source_json(std::string& out, const CollectionView& view, std::string_view uuid);
// "scene":{...},"sources":[...] without enclosing braces.
std::string scene_body_json(const CollectionView& view, const SceneRec& scene);
std::string scene_fp(const CollectionView& view, const SceneRec& scene);
std::string color_text(std::uint32_t rgba);
std::string_view file_base_name(std::string_view path);

}  // namespace kvedit
