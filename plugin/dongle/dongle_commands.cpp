/*
 * Answers the JSON request lines of the control path. dongle_dispatch refreshes the live flag
 * where a request depends on it, then dongle_command picks the handler by kind and hands settings
 * to dongle_set. Everything shared with the engine is read and written under state_mutex, which is
 * not recursive: it is released before a device is opened, a picture is encoded or the scene
 * callback runs. A setting changes in the engine first and is saved afterwards, so a failed save
 * leaves it in force and only adds a note to the reply.
 */
#include "plugin/dongle/dongle_commands.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "plugin/dongle/dongle_util.h"
#include "receiver/core/jpeg.h"

namespace kvdongle {
namespace {

constexpr std::int64_t kPreviewEveryNs = 200'000'000;
// The dongle.preview reply spells this size out as text, so width and height have to change there
// as well.
constexpr std::uint32_t kPreviewWidth = 640;
constexpr std::uint32_t kPreviewHeight = 360;
constexpr float kPreviewQuality = 0.8f;

// Starts with a comma because the ok reply puts its extra text straight after its own members.
const char* kNotSaved = ",\"saved\":false";

// The ok reply, telling the gaming PC when the change could not be written to disk.
std::string saved_reply(bool saved) { return dongle_ok_reply(saved ? "" : kNotSaved); }

bool contains(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

}  // namespace

bool kvd_preview_encode(const std::uint8_t* jpeg, std::size_t n, std::uint32_t width, std::uint32_t height,
                        float quality, std::vector<std::uint8_t>& out) {
  if (!jpeg || n == 0 || width == 0 || height == 0) return false;
  static const std::uint8_t kBlack[3] = {0, 0, 0};
  kvcore::DecodedImage img;
  std::uint32_t w = 0, h = 0;
  if (!kvcore::wic_decode_image(jpeg, n, 8192, 8192, false, kBlack, img, w, h)) return false;
  // Stretched to the size (the aspect ratio is not kept); every source pixel counts once, in the
  // cell its position falls in, so a downscale stays free of aliasing.
  std::vector<std::uint8_t> bgr(static_cast<std::size_t>(width) * height * 3);
  for (std::uint32_t oy = 0; oy < height; ++oy) {
    // Each output row averages source rows y0 up to but not including y1. From 480 to 360 rows,
    // output row 2 covers rows 2 and 3. The product is taken in 64 bits so that it cannot wrap.
    const std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t{oy} * h / height);
    const std::uint32_t y1 = std::max(y0 + 1, static_cast<std::uint32_t>(std::uint64_t{oy + 1} * h / height));
    for (std::uint32_t ox = 0; ox < width; ++ox) {
      const std::uint32_t x0 = static_cast<std::uint32_t>(std::uint64_t{ox} * w / width);
      // At least one column is taken even when the source is narrower than the output: from 2 to 4
      // columns, output column 1 would otherwise span 0 to 0 and average nothing.
      const std::uint32_t x1 = std::max(x0 + 1, static_cast<std::uint32_t>(std::uint64_t{ox + 1} * w / width));
      std::uint64_t sum[3] = {0, 0, 0}, count = 0;
      for (std::uint32_t y = y0; y < y1 && y < h; ++y) {
        const std::uint8_t* row = img.pixels.data() + static_cast<std::size_t>(y) * w * 4;
        for (std::uint32_t x = x0; x < x1 && x < w; ++x) {
          for (int k = 0; k < 3; ++k) sum[k] += row[x * 4 + k];
          ++count;
        }
      }
      std::uint8_t* o = bgr.data() + (static_cast<std::size_t>(oy) * width + ox) * 3;
      // Half the count is added before dividing, so the mean is rounded to nearest instead of cut
      // down.
      for (int k = 0; k < 3; ++k) o[k] = static_cast<std::uint8_t>(count ? (sum[k] + count / 2) / count : 0);
    }
  }
  return kvcore::wic_jpeg_encode(bgr.data(), width, height, quality, out);
}

// Takes state_mutex itself, so a caller that already holds it would deadlock.
std::string dongle_selected_id(KvdEngine& e) {
  std::lock_guard<std::mutex> lock(e.state_mutex);
  return e.device_id;
}

std::string dongle_list_reply(KvdEngine& e) {
  std::string r = "{\"t\":\"dongle\",\"devices\":[";
  bool first = true;
  // Works on a copy of the list, and the info callbacks run before state_mutex is taken below.
  for (const KvdDeviceSpec& d : e.devices_copy()) {
    const kvd_info info = d.info ? d.info() : kvd_info{};
    // The length is bounded by the array, so a name that fills it without a terminator is not read
    // past its end.
    const std::string_view info_name(info.name, ::strnlen(info.name, sizeof info.name));
    const std::string_view chip(info.chip, ::strnlen(info.chip, sizeof info.chip));
    if (!first) r += ',';
    first = false;
    r += "{\"id\":\"" + dongle_json_escape(d.id) + "\",\"name\":\"" +
         dongle_json_escape(d.display_name.empty() ? info_name : std::string_view(d.display_name)) +
         "\",\"chip\":\"" + dongle_json_escape(chip) + "\",\"usb\":" + std::to_string(info.usb) +
         ",\"max_fps\":" + (info.usb == 2 ? "30" : "60") + "}";
  }
  // Held to the end because dongle_status_json needs its caller to own the lock, and so that the
  // selection, the flags and the status belong to one moment.
  std::lock_guard<std::mutex> lock(e.state_mutex);
  r += "],\"sel\":";
  r += e.device_id.empty() ? std::string("null") : "\"" + dongle_json_escape(e.device_id) + "\"";
  r += std::string(",\"done\":") + (e.done ? "true" : "false");
  r += std::string(",\"in_scene\":") + (e.in_scene ? "true" : "false");
  r += ",\"state\":" + dongle_status_json(e, KvdEngine::now_ns()) + "}";
  return r;
}

std::string dongle_set(KvdEngine& e, std::string_view line) {
  const KvdSetRequest r = kvd_parse_set(line);
  switch (r.field) {
    case KvdSetRequest::sel: {
      KvdDeviceSpec chosen;
      bool found = false;
      for (KvdDeviceSpec& d : e.devices_copy()) {
        if (d.id == r.text) {
          chosen = std::move(d);
          found = true;
          break;
        }
      }
      if (!found) return dongle_error_reply("That dongle isn't plugged in any more.");
      // Called without state_mutex. The spec was moved out of the copied list, so it does not
      // depend on the engine's own list staying the same.
      return e.start(chosen) ? dongle_ok_reply("") : dongle_error_reply("Couldn't open that dongle.");
    }
    case KvdSetRequest::range: {
      std::lock_guard<std::mutex> lock(e.state_mutex);
      KvdRangeRecord& range = e.range;
      if (r.text == "auto") {
        range_clear_keep_limited(range);
      } else if (r.text == "full" || r.text == "limited") {
        range_set_by_hand(range, r.text == "limited");
      } else {
        return dongle_error_reply("Unknown colour range.");
      }
      return saved_reply(kvd_settings_save(e));
    }
    case KvdSetRequest::buffer: {
      if (e.live.load()) return dongle_error_reply("Not while you're live: the picture would skip.");
      // Compared before the cast to an integer, so 1.5 is refused and not cut down to 1.
      if (r.value != 1 && r.value != 2) return dongle_error_reply("The buffer is 1 or 2 frames.");
      std::lock_guard<std::mutex> lock(e.state_mutex);
      e.buffer_frames = static_cast<std::int32_t>(r.value);
      // The pacer is set up again for the new depth, at 60 fps while no frame rate is known, and
      // the lateness is reset with it.
      e.pacer.setup(e.fps > 0 ? e.fps : 60, e.buffer_frames);
      e.lateness_ns = -1;
      return saved_reply(kvd_settings_save(e));
    }
    case KvdSetRequest::offset: {
      // Not-a-number would pass a plain "more than 500" test and poison the sound clock.
      if (!(std::fabs(r.value) <= 500)) return dongle_error_reply("That's more than half a second.");
      std::lock_guard<std::mutex> lock(e.state_mutex);
      e.sound_offset_ms = r.value;
      return saved_reply(kvd_settings_save(e));
    }
    case KvdSetRequest::check: {
      std::lock_guard<std::mutex> lock(e.state_mutex);
      e.check.restart(r.value != 0);
      return dongle_ok_reply("");
    }
    case KvdSetRequest::flags:
      break;
  }
  bool saved = true;
  // Done is applied and saved before the scene is tried, so it stays set even when add_to_scene
  // ends in an error reply.
  if (r.has_done) {
    std::lock_guard<std::mutex> lock(e.state_mutex);
    e.done = r.done;
    saved = kvd_settings_save(e);
  }
  std::string extra;
  if (r.add_to_scene) {
    if (dongle_selected_id(e).empty()) return dongle_error_reply("Pick a dongle first.");
    // The scene callback runs with no lock held; an empty name, or no callback, counts as failure.
    const std::string scene = e.add_to_scene ? e.add_to_scene() : std::string();
    if (scene.empty())
      return dongle_error_reply("Couldn't add it to your scene. Add \"Korvanel Dongle\" in OBS by hand.");
    std::lock_guard<std::mutex> lock(e.state_mutex);
    e.in_scene = true;
    // The save stands on the left so that it runs even if the earlier one failed; either failure
    // leaves saved false.
    saved = kvd_settings_save(e) && saved;
    extra = ",\"scene\":\"" + dongle_json_escape(scene) + "\"";
  }
  if (!saved) extra += kNotSaved;
  return dongle_ok_reply(extra);
}

std::string dongle_command(KvdEngine& e, std::string_view line, std::vector<std::uint8_t>* picture) {
  const std::string kind = kvd_command_kind(line);
  if (kind == "dongle.get") return dongle_list_reply(e);
  if (kind == "dongle.live") {
    double on = 0;
    const bool present = kvd_json_number(line, "on", on);
    // A line without a readable "on" switches the flag off.
    e.live.store(present && on != 0);
    return dongle_ok_reply("");
  }
  if (kind == "dongle.preview") {
    std::vector<std::uint8_t> work;
    {
      std::lock_guard<std::mutex> lock(e.state_mutex);
      const std::int64_t now = KvdEngine::now_ns();
      // The JPEG is copied under the lock and encoded after it, so the slow work does not hold up
      // other users of state_mutex. A new preview is due if there is none yet or the last is more
      // than 200 ms old.
      if (!e.last_jpeg.empty() && (e.preview_jpeg.empty() || now - e.preview_ns > kPreviewEveryNs)) work = e.last_jpeg;
    }
    std::vector<std::uint8_t> made;
    // If the encode fails, the previous preview and its time stay, and the reply below serves that
    // older picture.
    if (!work.empty() && kvd_preview_encode(work.data(), work.size(), kPreviewWidth, kPreviewHeight, kPreviewQuality, made)) {
      std::lock_guard<std::mutex> lock(e.state_mutex);
      e.preview_jpeg = std::move(made);
      e.preview_ns = KvdEngine::now_ns();
    }
    std::lock_guard<std::mutex> lock(e.state_mutex);
    std::size_t n = 0;
    if (picture) {
      *picture = e.preview_jpeg;
      // The length is that of the copy handed out, so header and bytes agree; without a place for
      // the bytes it is 0.
      n = picture->size();
    }
    return "{\"t\":\"dongle.preview\",\"len\":" + std::to_string(n) + ",\"w\":640,\"h\":360}";
  }
  if (kind == "dongle.sync") return dongle_sync_start(e);
  if (kind == "dongle.set") {
    ++e.set_lines;
    return dongle_set(e, line);
  }
  return kDongleUnknownReply;
}

std::string dongle_dispatch(KvdEngine& e, std::string_view line, std::vector<std::uint8_t>* picture,
                            bool (*is_live)()) {
  if (contains(line, "dongle.set") || contains(line, "dongle.sync")) {
    // Without a callback the flag is set to not live, whatever was stored before.
    const bool on = is_live && is_live();
    dongle_command(e, on ? "{\"t\":\"dongle.live\",\"on\":true}" : "{\"t\":\"dongle.live\",\"on\":false}", nullptr);
  }
  return dongle_command(e, line, picture);
}

}  // namespace kvdongle
