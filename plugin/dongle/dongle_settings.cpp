// The per-device settings file "dongle.txt" and the status object of the dongle.get reply.
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/file.h"
#include "plugin/dongle/dongle_commands.h"
#include "plugin/dongle/dongle_util.h"

namespace kvdongle {
namespace {

// A hand-edited file is small; anything beyond this is not a settings file.
constexpr std::size_t kMaxFileBytes = 4u << 20;

// False when the file can't be opened, a read fails or the text grows beyond 4 MiB (exactly 4 MiB
// still passes). After a failed read `out` may hold the part read so far, so a caller must not use
// it then.
bool read_file(const std::string& path, std::string* out) {
  kvos::OpenOptions o;
  o.read = true;
  kvos::File f = kvos::File::open(path, o);
  if (!f) return false;
  out->clear();
  char buf[8192];
  for (;;) {
    const std::int64_t n = f.read(buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
    if (out->size() > kMaxFileBytes) return false;
  }
  return true;
}

// JSON needs the words; appending a bool to a std::string would add a character with code 0 or 1.
const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// With `readable` back at 0, check_text reports that no pattern is seen until a frame can be read
// again.
void KvdFrameCheck::restart(bool switch_on) {
  on = switch_on;
  frames = readable = repeats = skips = unreadable = 0;
  last_code = -1;
  for (Slot& s : slots) s.frame_id = -1;
}

// The device id, a tab, a JSON object and a newline. "range" holds the user's choice, not the
// detection's result: a detected limited range is still saved as "auto", so the next load detects
// afresh.
std::string kvd_settings_line(const KvdEngine& e) {
  const char* range = e.range.by_hand ? (e.range.limited ? "limited" : "full") : "auto";
  std::string line = e.device_id;
  line += "\t{\"offset_ms\":" + kvd_fixed(e.sound_offset_ms, 1) + ",\"range\":\"" + range +
          "\",\"buffer\":" + std::to_string(e.buffer_frames) + ",\"done\":" + flag(e.done) +
          ",\"in_scene\":" + flag(e.in_scene) + ",\"synced\":" + flag(e.test_state == "done") + "}\n";
  return line;
}

bool kvd_settings_save(KvdEngine& e) {
  if (e.settings_path.empty() || e.device_id.empty()) return true;
  std::string old_text;
  // Clearing drops a partly read text, which could end in the middle of a line.
  if (!read_file(e.settings_path, &old_text)) old_text.clear();
  const std::string text = kvd_settings_kept(old_text, e.device_id) + kvd_settings_line(e);

  const std::string tmp = e.settings_path + ".tmp";
  kvos::ErrorCode error = kvos::err::none;
  const char* step = "write";
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_always;
  kvos::File f = kvos::File::open(tmp, o, &error);
  bool ok = f && f.write_all(text.data(), text.size(), &error);
  // close runs even after a failed write, hence its place before `&& ok`. It gets no error pointer
  // then, so the log shows the write's error and not a later one from close.
  if (f) ok = f.close(ok ? &error : nullptr) && ok;
  if (ok) {
    step = "replace";
    ok = kvos::move_replace(tmp, e.settings_path, false, &error);
  }
  if (!ok) {
    kvos::remove_file(tmp);  // no stray .tmp beside the old file
    dongle_log("couldn't save dongle.txt: %s %s failed (%s); the change holds until OBS closes", step,
               (step[0] == 'w' ? tmp : e.settings_path).c_str(), kvos::error_text(error));
  }
  return ok;
}

// `saved` starts from the engine's present values, so a value the parse leaves alone is written
// back unchanged. "synced" is not taken over here.
void kvd_settings_apply(KvdEngine& e, std::string_view text, const std::string& id) {
  KvdSavedSettings saved;
  saved.offset_ms = e.sound_offset_ms;
  saved.buffer = e.buffer_frames;
  saved.done = e.done;
  saved.in_scene = e.in_scene;
  kvd_settings_parse(text, id, saved);
  e.sound_offset_ms = saved.offset_ms;
  e.buffer_frames = saved.buffer;
  e.done = saved.done;
  e.in_scene = saved.in_scene;
  // 0 leaves the range to detection; 2 is limited and other values are full.
  if (saved.range != 0) {
    // As dongle.set does: set by hand.
    range_set_by_hand(e.range, saved.range == 2);
  }
}

// The defaults come first, so a device without saved settings doesn't inherit those of the device
// before it. The whole range record is replaced, and with it the range in force, unlike
// range_clear_keep_limited.
void kvd_settings_load(KvdEngine& e, const std::string& id) {
  e.sound_offset_ms = 0;
  e.buffer_frames = 1;
  e.done = false;
  e.in_scene = false;
  e.range = KvdRangeRecord{};
  std::string text;
  if (!e.settings_path.empty() && read_file(e.settings_path, &text)) kvd_settings_apply(e, text, id);
}

namespace {

// One repeat and two skips in 600 readable frames give "1 repeat, 2 skips in 600 frames".
std::string check_text(const KvdFrameCheck& c) {
  if (!c.on) return "";
  if (c.readable == 0) return "Not seeing the test pattern";
  char buf[160];
  if (c.repeats == 0 && c.skips == 0) {
    std::snprintf(buf, sizeof buf, "Smooth: %lld frames, no repeats or skips", static_cast<long long>(c.readable));
  } else {
    std::snprintf(buf, sizeof buf, "%lld repeat%s, %lld skip%s in %lld frames", static_cast<long long>(c.repeats),
                  c.repeats == 1 ? "" : "s", static_cast<long long>(c.skips), c.skips == 1 ? "" : "s",
                  static_cast<long long>(c.readable));
  }
  return buf;
}

std::string status_text(const KvdEngine& e) {
  if (e.device_id.empty()) return "";
  if (e.state == "no_signal")
    return "No picture from the dongle. Is the console on, and its HDMI plugged into the splitter? Viewers see Be "
           "Right Back.";
  if (e.state == "unplugged")
    return "The dongle was unplugged. Plug it back in (any USB port): Korvanel picks it up by itself. Viewers see Be "
           "Right Back.";
  if (e.state == "no_picture")
    return "The dongle sends a black or frozen picture and no sound. Is the console on? If it's black only in some "
           "apps (films, streaming apps), turn HDCP off in the console's settings.";
  return e.moved_port ? "Found the dongle in another USB port: same settings." : "";
}

// The order matters: a choice by hand hides everything else, and `changed` is asked before
// `decided` because it is raised while a decision stands; the other way round the re-check hint
// would stay hidden.
std::string range_text(const KvdRangeRecord& r) {
  if (r.by_hand) return r.limited ? "Colour: limited \xE2\x86\x92 fixed (set by hand)" : "Colour: full range (set by hand)";
  if (r.changed) return "Colours look different now: re-check?";
  if (r.decided) {
    if (r.limited) return r.how == 2 ? "Colour: limited \xE2\x86\x92 fixed (test pattern)" : "Colour: limited \xE2\x86\x92 fixed";
    return r.how == 2 ? "Colour: full range, correct (test pattern)" : "Colour: full range, correct";
  }
  // Limited without a decision happens after range_clear_keep_limited: the correction stays on
  // while detection runs again.
  return r.limited ? "Colour: limited \xE2\x86\x92 fixed (checking...)" : "Colour: checking...";
}

std::string quoted(std::string_view text) { return "\"" + dongle_json_escape(text) + "\""; }

}  // namespace

std::string kvd_pace_text(const KvdPacerStats& p, int depth) {
  const std::int64_t missed = p.missing + p.late;
  char text[192];
  if (missed == 0) {
    std::snprintf(text, sizeof text, "%.2f fps steady \xC2\xB7 %d frame buffer", p.measured_fps, depth);
  } else {
    std::snprintf(text, sizeof text, "%.2f fps \xC2\xB7 %lld missed frames \xC2\xB7 %d frame buffer%s", p.measured_fps,
                  static_cast<long long>(missed), depth, p.stability > depth ? " (2 recommended)" : "");
  }
  return text;
}

// The caller holds state_mutex. The object is put together by hand, so free text has to go through
// quoted or dongle_json_escape.
std::string dongle_status_json(KvdEngine& e, std::int64_t now_ns) {
  const KvdFrameCheck& c = e.check;
  const bool chosen = !e.device_id.empty();
  std::string j = "{\"check\":{\"on\":";
  j += flag(c.on);
  j += ",\"text\":" + quoted(check_text(c));
  j += ",\"frames\":" + std::to_string(c.frames) + ",\"repeats\":" + std::to_string(c.repeats) +
       ",\"skips\":" + std::to_string(c.skips) + ",\"unreadable\":" + std::to_string(c.unreadable) + "}";
  j += ",\"status\":\"" + (chosen ? dongle_json_escape(e.state) : std::string("none")) + "\"";
  j += ",\"status_text\":" + quoted(status_text(e));
  j += ",\"reconnects\":" + std::to_string(e.reconnects);
  j += ",\"signal\":";
  // A signal means the newest frame is less than 1.5 s old: 1.4 s gives true, exactly 1.5 s false.
  j += flag(chosen && now_ns - e.frame_ns < 1'500'000'000ll);
  j += ",\"fps\":" + kvd_fixed(e.fps, 2);
  j += ",\"audio_ok\":";
  j += flag(e.sound_flowing.load());
  j += ",\"audio_db\":" + kvd_fixed(e.sound_level_db, 1);
  j += ",\"decode\":" + quoted(e.decode_text);
  j += ",\"buffer\":" + std::to_string(e.buffer_frames);
  j += ",\"offset_ms\":" + kvd_fixed(e.sound_offset_ms, 1);
  // A negative lateness is shown as 0.0; 16,700,000 ns becomes 16.7.
  j += ",\"display_delay_ms\":" + kvd_fixed(e.lateness_ns < 0 ? 0.0 : e.lateness_ns / 1e6, 1);
  const KvdRangeRecord& r = e.range;
  j += ",\"range\":{\"mode\":\"";
  // "mode" is what the user chose, "range" what is in force: a detected limited range gives "auto"
  // and "limited".
  j += r.by_hand ? (r.limited ? "limited" : "full") : "auto";
  j += "\",\"range\":\"";
  j += r.limited ? "limited" : "full";
  j += "\",\"text\":" + quoted(range_text(r)) + "}";
  // test_state goes in unescaped, so its values must stay plain words. It also decides which
  // further keys follow: the offset and spread when done, the reason when failed.
  j += ",\"sync\":{\"state\":\"" + e.test_state + "\"";
  if (e.test_state == "done") {
    j += ",\"offset_ms\":" + kvd_fixed(e.test_offset_ms, 2) + ",\"spread_ms\":" + kvd_fixed(e.test_spread_ms, 2);
  } else if (e.test_state == "failed") {
    j += ",\"why\":" + quoted(e.test_error);
  }
  j += "}";
  // One snapshot serves both the text and the numbers, so they agree with each other.
  const KvdPacerStats p = e.pacer.snapshot();
  j += ",\"pace\":{\"text\":" + quoted(kvd_pace_text(p, e.pacer.depth()));
  j += ",\"in_fps\":" + kvd_fixed(p.measured_fps, 3) + ",\"jitter_ms\":" + kvd_fixed(p.jitter_p95, 2) +
       ",\"missing\":" + std::to_string(p.missing) + ",\"late\":" + std::to_string(p.late) +
       ",\"dups\":" + std::to_string(p.cadence) + ",\"buffer_ms\":" + kvd_fixed(p.buffer_ms, 1) +
       ",\"recommend\":" + std::to_string(p.stability) + "}}";
  return j;
}

}  // namespace kvdongle
