/*
 * Opens USB video capture devices, with the sound that belongs to them, and serves them through
 * the kvd_driver function table. Listing probes the video nodes and returns specs that can open a
 * device later; KvdDeviceSpec::open then opens it, reads its modes, chooses one and sets it, which
 * has to happen before a picture can be read. Behind the table's untyped handle is a
 * CaptureHandle, which lives from the open until capture_close deletes it. Frames and sound blocks
 * are lent from that handle and hold only until the next read of the same kind.
 */
#include "plugin/dongle/devices.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "platform/clock.h"
#include "plugin/core/module_entry.h"
#include "plugin/dongle/dongle_util.h"

namespace kvdongle {
namespace {

// Null means the platform's own system. The pointers are not owned: a system set here must outlive
// the devices opened from it and the specs that refer to it.
std::atomic<kvos::VideoCaptureSystem*> g_system{nullptr};
std::atomic<kvos::SoundCaptureSystem*> g_sound_system{nullptr};

// Cuts the text to fit and always ends it with a zero: "MS2109" in a field of 4 becomes "MS2".
// `size` must be at least 1, because 0 - 1 would wrap round to a huge length.
void copy_text(char* out, std::size_t size, std::string_view text) {
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// One open device of the capture driver.
struct CaptureHandle {
  kvd_mf_device video;
  std::unique_ptr<kvos::VideoCaptureDevice> dev;
  std::vector<kvd_mode> modes;
  kvos::VideoBuffer held;  // the buffer the last read gave, queued again at the next read
  bool holding = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool mode_set = false;
  // Set from outside the reading thread, hence atomic. It is not cleared again, so an interrupted
  // handle is only good for closing.
  std::atomic<bool> interrupted{false};
  // The sound of the same USB device: its record stream, format and the stereo int16 it becomes.
  std::unique_ptr<kvos::SoundCapture> sound;
  kvos::SoundFormat sound_format;
  bool sound_usable = false;
  // Lent to the caller by capture_read_sound; it grows to the largest block seen and is then
  // reused.
  std::vector<std::int16_t> sound_buffer;
};

bool sound_supported(const kvos::SoundFormat& f) {
  // The conversion's own limits, so that a source it refuses says so at the open rather than
  // swallowing every block.
  if (!f.packed_le || f.channels < 1 || f.channels > 8) return false;
  // Float samples must have 32 bits, integers 16, 24 or 32. Thus 64-bit float and 8-bit integer
  // are refused.
  return f.is_float ? f.bits == 32 : (f.bits == 16 || f.bits == 24 || f.bits == 32);
}

// Looks for the sound source of the same USB device and opens it. Each way out leaves
// `sound_usable` false unless a supported stream is open; none of them fails the open, so the
// picture works without sound.
void open_sound(CaptureHandle& d) {
  // Nothing to pair by (a webcam, or a dongle whose listing gave neither id nor path): no sound.
  if (!kvd_known_vid(d.video.vid) || (!kvd_has_container_id(d.video.container_id) && d.video.usb_path.empty())) return;
  kvos::SoundCaptureSystem& system = dongle_sound_system();
  const std::vector<kvos::SoundSource> sources = system.capture_sources();
  const int found = kvd_choose_sound_source(sources, d.video.vid, d.video.container_id, d.video.usb_path);
  if (found < 0) return;
  d.sound = system.open_capture(sources[static_cast<std::size_t>(found)].name);
  if (!d.sound) return;
  const kvos::SoundFormat& f = d.sound->format();
  d.sound_format = f;
  d.sound_usable = sound_supported(f);
  dongle_log("dongle sound format: %d Hz, %d bit %s, %d ch%s", f.rate, f.bits, f.is_float ? "float" : "integer",
             f.channels, d.sound_usable ? "" : ": NOT SUPPORTED, no sound");
  // An unsupported stream is closed right away rather than left recording with nobody to read it.
  if (!d.sound_usable) d.sound.reset();
}

int capture_info(void* h, kvd_info* out) {
  auto* d = static_cast<CaptureHandle*>(h);
  *out = kvd_info{};
  copy_text(out->name, sizeof out->name, d->video.name);
  copy_text(out->chip, sizeof out->chip, kvd_chip_text(d->video.vid, d->video.pid));
  out->vid = d->video.vid;
  out->pid = d->video.pid;
  out->usb = 2;
  // The USB generation is inferred from the modes: MJPG with at least 1080 lines at 59 fps or more
  // counts as 3, anything less as 2. The rate is compared without dividing, in 64 bits: 60000/1001
  // passes because 60000 >= 59 * 1001 = 59059, while 30/1 fails.
  for (const kvd_mode& m : d->modes)
    if (m.is("MJPG") && m.height >= 1080 && static_cast<std::int64_t>(m.rate_num) >= 59ll * m.rate_den) out->usb = 3;
  return 0;
}

int capture_list_modes(void* h, kvd_mode* out, int max) {
  auto* d = static_cast<CaptureHandle*>(h);
  const int n = std::min<int>(max, static_cast<int>(d->modes.size()));
  for (int i = 0; i < n; ++i) out[i] = d->modes[static_cast<std::size_t>(i)];
  return n;
}

// Accepts only a mode that the device listed itself. Rates are compared as fractions by
// cross-multiplying, so 60/1 and 120/2 are the same rate, and the device is then given its own
// form of it.
int capture_set_mode(void* h, const kvd_mode* mode) {
  auto* d = static_cast<CaptureHandle*>(h);
  for (const kvd_mode& m : d->modes) {
    if (m.width != mode->width || m.height != mode->height || std::memcmp(m.code, mode->code, 4) != 0) continue;
    if (static_cast<std::int64_t>(m.rate_num) * mode->rate_den != static_cast<std::int64_t>(mode->rate_num) * m.rate_den)
      continue;
    const std::uint32_t format = m.is("MJPG") ? kvos::kFourccMjpeg : kvos::kFourccYuyv;
    // The order counts: the rate applies to the format and size chosen before it, and streaming
    // starts once both are set. The first failure skips the rest, and `mode_set` isn't raised.
    if (d->dev->set_format(format, static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height)) != 0 ||
        d->dev->set_rate(static_cast<std::uint32_t>(m.rate_num), static_cast<std::uint32_t>(m.rate_den)) != 0 ||
        d->dev->start_streaming(4) != 0)
      return -3;
    d->width = m.width;
    d->height = m.height;
    d->mode_set = true;
    return 0;
  }
  return -3;
}

int capture_read_video(void* h, kvd_frame* out) {
  auto* d = static_cast<CaptureHandle*>(h);
  if (!d->mode_set) return -3;
  // The last frame's buffer goes back to the device only now, because the caller was still using
  // its bytes until this call. `holding` is cleared first, so a failed requeue is not tried a
  // second time with the same buffer.
  if (d->holding) {
    d->holding = false;
    if (d->dev->requeue(d->held) != kvos::kCaptureOk) return -1;
  }
  for (;;) {
    // A bounded wait, so that a device that never answers and an interrupt both end the read.
    const int r = d->dev->dequeue(d->held, 200);
    if (r == kvos::kCaptureTimeout) {
      // The flag is looked at when a wait runs out, so a silent device can delay the end by one
      // wait at most.
      if (d->interrupted.load()) return -1;
      continue;
    }
    if (r != kvos::kCaptureOk) return -1;
    d->holding = true;
    out->bytes = d->held.data;
    out->size = d->held.size;
    out->time_ns = d->held.time_ns;
    std::memcpy(out->code, "MJPG", 4);
    out->width = d->width;
    out->height = d->height;
    return 0;
  }
}

int capture_read_sound(void* h, kvd_sound* out) {
  auto* d = static_cast<CaptureHandle*>(h);
  if (!d->sound_usable) {
    // No sound on this device: the picture goes on without it. The wait ends early at an interrupt
    // so that a stop is not held up.
    for (int i = 0; i < 10 && !d->interrupted.load(); ++i) kvos::sleep_ms(10);
    return -1;
  }
  const kvos::SoundFormat& f = d->sound_format;
  // One sample for every channel: 24-bit stereo gives 2 * 3 = 6 bytes. It can't be 0 in the
  // division below, because sound_supported demanded at least one channel and 16 bits.
  const std::size_t frame_bytes = static_cast<std::size_t>(f.channels) * static_cast<std::size_t>(f.bits / 8);
  for (;;) {
    kvos::SoundBlock block;
    // A bounded wait, like the picture's: an interrupt ends it either way.
    const int r = d->sound->read(block, 200);
    if (r == kvos::kSoundTimeout) {
      if (d->interrupted.load()) return -1;
      continue;
    }
    if (r != kvos::kSoundOk) {
      // A stream that ended stays ended: the sound device went away or the server stopped.
      if (r == kvos::kSoundFailed) d->sound_usable = false;
      return -1;
    }
    const std::size_t frames = block.size / frame_bytes;
    // Room for two samples per frame whatever the source's channel count: 480 bytes of 24-bit
    // stereo are 80 frames and need 160 samples.
    if (d->sound_buffer.size() < frames * 2) d->sound_buffer.resize(frames * 2);
    const int n = kvd_sound_to_stereo(block.data, block.size, f.is_float, f.bits, f.channels, d->sound_buffer.data(),
                                      static_cast<int>(frames));
    // A block that gives no frames is passed over, so a successful read always carries sound.
    if (n <= 0) continue;
    out->samples = d->sound_buffer.data();
    out->frames = n;
    out->channels = 2;
    out->rate = f.rate;
    out->time_ns = block.time_ns;
    return 0;
  }
}

// Frees the handle along with the memory lent to the caller, so reads must have ended and their
// last results must be out of use.
void capture_close(void* h) {
  auto* d = static_cast<CaptureHandle*>(h);
  if (d->dev) d->dev->stop_streaming();
  delete d;
}

// Raises the flag before waking the waits, so that a read that wakes up with a timeout already
// sees it. `sound` can be tested here while a read runs because it doesn't change after the open.
void capture_interrupt(void* h) {
  auto* d = static_cast<CaptureHandle*>(h);
  d->interrupted.store(true);
  d->dev->interrupt();
  if (d->sound) d->sound->interrupt();
}

// Expects what kvd_open_capture_device has filtered: numbers that fit in 31 bits, and one of two
// formats, since everything but MJPEG is labelled YUY2. An interval of 1001/60000 becomes the rate
// 60000/1001.
kvd_mode make_mode(std::uint32_t format, const kvos::VideoFrameSize& size, const kvos::VideoInterval& interval) {
  kvd_mode m;
  m.width = static_cast<std::int32_t>(size.width);
  m.height = static_cast<std::int32_t>(size.height);
  // Rates are frames per second, the inverse of the seam's frame interval.
  m.rate_num = static_cast<std::int32_t>(interval.denominator);
  m.rate_den = static_cast<std::int32_t>(interval.numerator);
  std::memcpy(m.code, format == kvos::kFourccMjpeg ? "MJPG" : "YUY2", 4);
  return m;
}

}  // namespace

// The entries are matched by position, so their order must follow the fields of kvd_driver.
const kvd_driver kvd_capture_driver = {kvos::kVideoCaptureDriverName, capture_info, capture_list_modes, capture_set_mode, capture_read_video,
                                    capture_read_sound, capture_close, capture_interrupt};

// The exact products come before the vendor alone; the other way round, an MS2109 would be
// reported as "MacroSilicon".
const char* kvd_chip_text(std::uint16_t vid, std::uint16_t pid) {
  if (vid == 0x534D && pid == 0x2109) return "MS2109";
  if (kvd_known_vid(vid) && pid == 0x2130) return "MS2130";
  if (vid == 0x534D) return "MacroSilicon";
  return "USB video";
}

void set_dongle_capture_system(kvos::VideoCaptureSystem* system) { g_system.store(system); }
kvos::VideoCaptureSystem& dongle_capture_system() {
  kvos::VideoCaptureSystem* s = g_system.load();
  return s ? *s : kvos::video_capture_system();
}

void set_dongle_sound_system(kvos::SoundCaptureSystem* system) { g_sound_system.store(system); }
kvos::SoundCaptureSystem& dongle_sound_system() {
  kvos::SoundCaptureSystem* s = g_sound_system.load();
  return s ? *s : kvos::sound_capture_system();
}

// Until the last step the unique_ptr owns the handle, so an early return closes everything. A
// device without usable modes still opens here; KvdDeviceSpec::open is what turns it away and
// closes it.
int kvd_open_capture_device(kvos::VideoCaptureSystem& system, const kvd_mf_device& device, kvd_device& out) {
  out = {};
  auto h = std::make_unique<CaptureHandle>();
  h->video = device;
  h->dev = device.path.empty() ? nullptr : system.open(device.path);
  kvos::VideoCaps caps;
  if (!h->dev || h->dev->query_caps(caps) != kvos::kCaptureOk || !caps.video_capture) return -3;
  for (std::uint32_t format : h->dev->formats()) {
    if (format != kvos::kFourccMjpeg && format != kvos::kFourccYuyv) continue;
    for (const kvos::VideoFrameSize& size : h->dev->frame_sizes(format))
      for (const kvos::VideoInterval& interval : h->dev->frame_intervals(format, size.width, size.height)) {
        // An interval of 0 would be a rate with denominator 0: no rate at all.
        if (interval.numerator == 0 || interval.denominator > 0x7FFFFFFFu || interval.numerator > 0x7FFFFFFFu) continue;
        h->modes.push_back(make_mode(format, size, interval));
      }
  }
  open_sound(*h);
  out.driver = &kvd_capture_driver;
  out.handle = h.release();
  return 0;
}

// Opens each node briefly to ask what it can do and leaves out those that don't open or don't
// capture video. The returned specs keep a reference to `system`, which must therefore outlive
// them.
std::vector<KvdDeviceSpec> kvd_list_capture_devices(kvos::VideoCaptureSystem& system, bool show_all) {
  std::vector<KvdDeviceSpec> out;
  std::map<std::string, int> seen;
  for (const kvos::VideoNode& node : system.nodes()) {
    if (!show_all && !kvd_known_vid(node.vid)) continue;
    auto dev = system.open(node.path);
    kvos::VideoCaps caps;
    if (!dev || dev->query_caps(caps) != kvos::kCaptureOk || !caps.video_capture) continue;
    // Closed before the spec is made, so a listed device is not kept busy by the list.
    dev.reset();
    kvd_mf_device d{caps.card, node.location, node.path, node.vid, node.pid, node.usb_path, node.container_id};
    KvdDeviceSpec spec;
    spec.id = kvd_device_id(d.link);
    spec.display_name = d.name;
    // The counter starts at 0 for a new name, so the first device keeps its plain name and the
    // second of the same name gets " #2".
    if (const int n = seen[d.name]++; n > 0) spec.display_name += " #" + std::to_string(n + 1);
    if (!kvd_known_vid(d.vid)) spec.display_name += kNotDongleSuffix;
    kvd_info info;
    copy_text(info.name, sizeof info.name, d.name);
    copy_text(info.chip, sizeof info.chip, kvd_chip_text(d.vid, d.pid));
    info.vid = d.vid;
    info.pid = d.pid;
    // The modes are not read while listing, so the USB generation can't be inferred as
    // capture_info does it: 0x534D with 0x2109 gets 2, all others 0.
    info.usb = (d.vid == 0x534D && d.pid == 0x2109) ? 2 : 0;
    // `d` is copied into the closure because the loop's own one is gone by the time the device is
    // opened.
    spec.open_device = [&system, d](kvd_device& dev_out) { return kvd_open_capture_device(system, d, dev_out); };
    spec.info = [info] { return info; };
    out.push_back(std::move(spec));
  }
  return out;
}

std::vector<KvdDeviceSpec> kvd_list_mf_devices() {
  return kvd_list_capture_devices(dongle_capture_system(), kvplugin::show_all_video());
}

// Each pass is tried only if the one before found nothing: 1080 lines above 50 fps, then 720 lines
// above 50, then 1080 at any usable rate. With 1080 at 30 and 720 at 60, the second pass picks 720
// at 60. The limit of 60.5 lets 60 through and keeps faster modes out. On equal rates the earlier
// mode wins; -1 means that nothing fits.
int kvd_choose_mode(const kvd_mode* modes, int count) {
  auto usable = [](const kvd_mode& m) { return m.is("MJPG") && m.rate() > 0 && m.rate() <= 60.5; };
  for (int pass = 1; pass <= 3; ++pass) {
    int best = -1;
    for (int i = 0; i < count; ++i) {
      const kvd_mode& m = modes[i];
      if (!usable(m)) continue;
      const bool fits = pass == 1 ? (m.height == 1080 && m.rate() > 50)
                        : pass == 2 ? (m.height == 720 && m.rate() > 50)
                                    : m.height == 1080;
      if (fits && (best < 0 || m.rate() > modes[best].rate())) best = i;
    }
    if (best >= 0) return best;
  }
  return -1;
}

bool KvdDeviceSpec::open(kvd_device& out, double& fps) const {
  // The mode table is used by one open at a time (dongle.set, or the supervisor while capture is
  // stopped); it is process-wide so that opening allocates nothing for it.
  static kvd_mode table[256];
  out = {};
  // The empty function is tested first, since calling an empty std::function throws.
  if (!open_device || open_device(out) != 0) {
    out = {};
    return false;
  }
  const int count = out.driver->list_modes(out.handle, table, 256);
  std::string all;
  for (int i = 0; i < count; ++i) {
    char one[64];
    // The code is four characters with no closing zero, so the format stops at four.
    std::snprintf(one, sizeof one, "%s%dx%d %.4s %d/%d", i ? ", " : "", table[i].width, table[i].height, table[i].code,
                  table[i].rate_num, table[i].rate_den);
    all += one;
  }
  dongle_log("dongle modes (%d): %s", count, all.c_str());
  const int chosen = kvd_choose_mode(table, count);
  if (chosen < 0) {
    dongle_log("dongle: no usable MJPEG mode");
    // From here on `out` is the only owner of the handle, so each failure has to close it before
    // clearing `out`.
    out.driver->close(out.handle);
    out = {};
    return false;
  }
  const kvd_mode& m = table[chosen];
  dongle_log("dongle mode chosen: %dx%d MJPG %d/%d = %.3f fps", m.width, m.height, m.rate_num, m.rate_den, m.rate());
  if (out.driver->set_mode(out.handle, &m) != 0) {
    out.driver->close(out.handle);
    out = {};
    return false;
  }
  // Written only on success: the real rate of the mode, such as 59.94 for 60000/1001.
  fps = m.rate();
  return true;
}

}  // namespace kvdongle
