/*
 * Sizes a small picture, publishes it in a block under a sequence word, reads its header back and
 * answers edit.frame requests about it. A request passes the grant and field checks, refreshes the
 * editor's view, settles on a scene and asks the host to show it; edit_frame_tail then ends the
 * JSON with the picture's header or with "wait". The flag editor.frame_wanted records that
 * pictures are on, so that a missing grant, a failed refresh or a failed show stops the host just
 * once.
 */
#include "plugin/editor/edit_frame.h"

#include <cstring>
#include <thread>

#include "plugin/editor/edit_json.h"
#include "receiver/bridge/rx_block.h"

namespace kvedit {
namespace {

using kvbridge::rx_fence;
using kvbridge::rx_load;
using kvbridge::rx_store;

// Rounds down to an even number, so 359 becomes 358, and lifts 0 and 1 to 2.
std::uint32_t even_at_least_2(std::uint64_t v) {
  v &= ~std::uint64_t{1};
  return static_cast<std::uint32_t>(v < 2 ? 2 : v);
}

void put_text(char* field, std::size_t room, std::string_view text) {
  std::memset(field, 0, room);
  if (text.size() < room) std::memcpy(field, text.data(), text.size());
}

std::string text_of(const char* field, std::size_t room) {
  // `room` must be 1 to 72, the size of this copy. The last byte is forced to zero, so a field
  // without a terminator still ends inside it.
  char copy[72] = {};
  std::memcpy(copy, field, room);
  copy[room - 1] = '\0';
  return copy;
}

void frame_stop(Editor& editor) {
  if (editor.frame_wanted) editor.host.stop_frame();
  editor.frame_wanted = false;
  editor.frame_not_program = false;
}

}  // namespace

FrameSize edit_frame_size(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) return {};
  // The width is filled first and the height follows; only if that is too tall is the height
  // filled instead. 1080 x 1920 gives 1920 * 640 / 1080 = 1137, over 360, so the width becomes
  // 1080 * 360 / 1920 = 202.
  const std::uint64_t th = h * kFrameMaxW / w;
  if (th <= kFrameMaxH) return {kFrameMaxW, even_at_least_2(th)};
  return {even_at_least_2(w * kFrameMaxH / h), kFrameMaxH};
}

bool edit_frame_publish(EditFrameBlock& b, const std::uint8_t* data, std::uint32_t line_size, FrameSize size,
                        std::int64_t capture_ns, std::uint32_t frame_no, std::string_view key, std::string_view label) {
  if (!data || size.w < 1 || size.w > kFrameMaxW || size.h < 1 || size.h > kFrameMaxH || line_size < size.w * 4)
    return false;
  // The result is odd and differs from the old word even if that was left odd: 2 gives 3, and 3
  // gives 5. A reader that saw the old value therefore notices the change.
  const std::uint32_t odd = (rx_load(b.seq) + 1) | 1u;
  rx_store(b.seq, odd);
  rx_fence();
  const std::size_t row = static_cast<std::size_t>(size.w) * 4;
  // Source lines may carry padding after the pixels; the block's rows are packed, so row y starts
  // at y * width * 4.
  for (std::uint32_t y = 0; y < size.h; ++y) std::memcpy(b.pixels + y * row, data + static_cast<std::size_t>(y) * line_size, row);
  rx_store(b.width, size.w);
  rx_store(b.height, size.h);
  rx_store(b.capture_ns, capture_ns);
  rx_store(b.frame_no, frame_no);
  put_text(b.key, sizeof b.key, key);
  put_text(b.label, sizeof b.label, label);
  rx_store(b.magic, kEditFrameMagic);
  rx_store(b.version, kEditFrameVersion);
  rx_fence();
  rx_store(b.seq, odd + 1);
  return true;
}

bool edit_frame_read(const EditFrameBlock& b, std::int64_t now_ns, FrameInfo& out) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint32_t s = rx_load(b.seq);
    if (s & 1u) {
      std::this_thread::yield();
      continue;
    }
    rx_fence();
    if (rx_load(b.magic) != kEditFrameMagic || rx_load(b.version) != kEditFrameVersion) return false;
    const std::uint32_t w = rx_load(b.width), h = rx_load(b.height), n = rx_load(b.frame_no);
    const std::int64_t captured = rx_load(b.capture_ns);
    char key[sizeof b.key], label[sizeof b.label];
    // The texts go into locals first, so `out` stays untouched until the header has proved
    // consistent.
    for (std::size_t i = 0; i < sizeof key; ++i) key[i] = rx_load(b.key[i]);
    for (std::size_t i = 0; i < sizeof label; ++i) label[i] = rx_load(b.label[i]);
    rx_fence();
    if (rx_load(b.seq) != s) continue;
    // The ranges are judged only after the sequence check, since values caught in the middle of a
    // write say nothing about the picture.
    if (n == 0 || h < 1 || h > kFrameMaxH || w < 1 || w > kFrameMaxW) return false;
    out.key = text_of(key, sizeof key);
    out.label = text_of(label, sizeof label);
    out.frame_no = n;
    out.age_ms = (now_ns - captured) / 1'000'000;
    return true;
  }
  return false;
}

std::string edit_frame_tail(Editor& editor, const std::string& key) {
  FrameInfo f;
  // The unsigned casts let one comparison test both ends of the age: -1 turns into a huge number
  // and fails like 3001, while 0 to 3000 pass.
  if (editor.host.read_edit_frame(f) && f.key == key && f.frame_no != 0 &&
      static_cast<std::uint64_t>(f.age_ms) <= static_cast<std::uint64_t>(kFrameMaxAgeMs) && !f.label.empty() &&
      f.label.size() <= 64) {
    std::string out = ",\"scene\":";
    json_append_string(out, key);
    out += ",\"rev\":";
    json_append_string(out, f.label);
    out += ",\"fid\":";
    json_append_int(out, f.frame_no);
    out += ",\"age_ms\":";
    json_append_int(out, f.age_ms);
    return out + "}";
  }
  return ",\"none\":true,\"why\":\"wait\"}";
}

std::string edit_frame_request(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields) {
  // Losing the grant also switches running pictures off, whereas a malformed field below leaves
  // them as they are.
  if (!envelope.grant) {
    frame_stop(editor);
    return edit_refusal(RefusalCode::not_allowed, -1);
  }
  const EditJson* sid = fields.find("sid");
  if (sid && (sid->kind != EditJson::Kind::string || !lower_hex_text(sid->text, 16)))
    return edit_refusal(RefusalCode::bad_field, -1);
  if (!edit_view_refresh(editor)) {
    frame_stop(editor);
    return edit_refusal(RefusalCode::obs_closed, -1);
  }
  const EditJson* scene = fields.find("scene");
  if (scene && (scene->kind != EditJson::Kind::string || !is_uuid_text(scene->text)))
    return edit_refusal(RefusalCode::bad_field, -1);
  std::string target = editor.view.program_scene;
  OnAirState state = OnAirState::idle;
  // While OBS is on air only the program is shown: what the audience sees.
  if (scene && scene->text != target && editor.host.on_air_state(state)) {
    const int index = view_scene_index(editor.view, scene->text);
    if (index < 0) return edit_refusal(RefusalCode::gone, -1);
    if (index >= static_cast<int>(kListScenesMax)) return edit_refusal(RefusalCode::too_big, -1);
    target = scene->text;
  }
  const bool program = target == editor.view.program_scene;
  // The object is left open here; the "off" text or edit_frame_tail supplies its closing brace.
  std::string out = program ? "{\"t\":\"edit.frame\",\"v\":1,\"program\":true"
                            : "{\"t\":\"edit.frame\",\"v\":1,\"program\":false";
  bool shown = false;
  if (!target.empty()) {
    // The revision travels to the host as the picture's label and returns from the frame header as
    // "rev", so an answer names the revision its picture was labelled with, which may be older
    // than this one.
    const std::string rev = edit_rev(editor);
    shown = program ? editor.host.show_program_frame(target, rev) : editor.host.show_frame(target, rev);
  }
  if (!shown) {
    frame_stop(editor);
    return out + ",\"none\":true,\"why\":\"off\"}";
  }
  editor.frame_wanted = true;
  editor.frame_not_program = !program;
  return out + edit_frame_tail(editor, target);
}

}  // namespace kvedit
