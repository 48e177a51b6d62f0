/*
 * Chooses the streams of an opened input that make up a session and gives each a name.
 * source_tracks puts the main video first, then at most one camera, then the sounds in input order
 * with mics left in their place. stream_role tells camera and mic from the rest, and add_track
 * stores a copy of the codec parameters, so a session does not depend on the input staying open. A
 * feed that breaks a rule gets no session at all, not a shortened one.
 */
#include "receiver/capture/tracks.h"

#include <cstring>

namespace kvcapture {
namespace {

bool add_track(const FF& ff, const AVStream& stream, std::vector<Track>& tracks, std::string name, bool camera) {
  AVCodecParameters* copy = ff.avcodec_parameters_alloc();
  if (!copy) return false;
  // The deleter keeps the function pointer itself, so a track may outlive the `ff` table. `held`
  // owns the copy before it is filled, so a failed copy is freed as well.
  auto free_fn = ff.avcodec_parameters_free;
  std::shared_ptr<const AVCodecParameters> held(copy, [free_fn](const AVCodecParameters* p) {
    auto* q = const_cast<AVCodecParameters*>(p);
    free_fn(&q);
  });
  if (ff.avcodec_parameters_copy(copy, stream.codecpar) < 0) return false;
  Track t;
  t.stream_index = static_cast<std::uint32_t>(stream.index);
  t.time_base = stream.time_base;
  t.codecpar = std::move(held);
  t.name = std::move(name);
  t.camera = camera;
  tracks.push_back(std::move(t));
  return true;
}

bool is_audio(const AVStream& s) { return s.codecpar && s.codecpar->codec_type == AVMEDIA_TYPE_AUDIO; }
AVCodecID codec_of(const AVStream& s) { return s.codecpar ? s.codecpar->codec_id : AV_CODEC_ID_NONE; }

}  // namespace

int stream_role(const AVFormatContext& input, const AVStream& stream, decltype(&::av_dict_get) dict_get) {
  const bool matroska = input.iformat && input.iformat->name && std::strcmp(input.iformat->name, "matroska,webm") == 0;
  // In Matroska the stream id is no MPEG-TS PID, so only the tag counts, compared exactly and with
  // case.
  if (matroska) {
    const AVDictionaryEntry* e = dict_get ? dict_get(stream.metadata, "kv_role", nullptr, 0) : nullptr;
    if (!e || !e->value) return role_none;
    if (std::strcmp(e->value, "camera") == 0) return role_camera;
    if (std::strcmp(e->value, "mic") == 0) return role_mic;
    return role_none;
  }
  if (stream.id == k_camera_pid) return role_camera;
  if (stream.id == k_mic_pid) return role_mic;
  return role_none;
}

SessionPtr source_tracks(const FF& ff, const AVFormatContext& input, int video_index,
                         const std::vector<std::string>& announced) {
  if (!ff.complete() || !input.streams) return nullptr;
  const int count = static_cast<int>(input.nb_streams);
  if (video_index < 0 || video_index >= count) return nullptr;
  const AVStream& video = *input.streams[video_index];
  const AVCodecID vcodec = codec_of(video);
  if (vcodec != AV_CODEC_ID_H264 && vcodec != AV_CODEC_ID_HEVC && vcodec != AV_CODEC_ID_AV1) return nullptr;

  auto session = std::make_shared<Session>();
  auto& tracks = session->tracks;
  if (!add_track(ff, video, tracks, std::string(), false)) return nullptr;

  // Mics are left out of this count, which the limit, the announced names and the room for mics
  // all depend on.
  int sound = 0;
  for (int i = 0; i < count; ++i)
    if (is_audio(*input.streams[i]) && stream_role(input, *input.streams[i], ff.av_dict_get) != role_mic) ++sound;
  if (sound > k_max_sound_tracks) return nullptr;

  for (int i = 0; i < count; ++i) {
    const AVStream& s = *input.streams[i];
    // A camera stream in a codec other than H.264 is passed over, and the feed still qualifies.
    if (i == video_index || codec_of(s) != AV_CODEC_ID_H264) continue;
    if (stream_role(input, s, ff.av_dict_get) != role_camera) continue;
    if (!add_track(ff, s, tracks, "Camera", true)) return nullptr;
    break;
  }

  // Names announced by the sender count only when they cover every sound stream after the first.
  const bool use_announced = announced.size() + 1 == static_cast<std::size_t>(sound);
  // Only Matroska can tag several streams as mic; mics beyond the capture object's per-track slots
  // are left out, so the other tracks always keep theirs.
  std::size_t mic_room = k_max_tracks - tracks.size() - static_cast<std::size_t>(sound);
  // Counts the named sounds, not the mics, so a mic leaves no gap in the "App" numbers. The room
  // above cannot wrap below zero: at worst it is 10 - 2 - 7 = 1.
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const AVStream& s = *input.streams[i];
    if (!is_audio(s)) continue;
    // Comes before the mic check, so even a mic that would be dropped refuses the feed when it is
    // not AAC.
    if (codec_of(s) != AV_CODEC_ID_AAC) return nullptr;
    if (stream_role(input, s, ff.av_dict_get) == role_mic) {
      if (mic_room == 0) continue;
      if (!add_track(ff, s, tracks, "Mic", false)) return nullptr;
      --mic_room;
      continue;
    }
    std::string name;
    if (n == 0) {
      const AVDictionaryEntry* title = ff.av_dict_get(s.metadata, "title", nullptr, 0);
      name = (title && title->value && *title->value) ? title->value : "Game sound";
    } else if (use_announced) {
      // In range, because the names are used only when there is exactly one fewer than there are
      // sounds.
      name = announced[static_cast<std::size_t>(n - 1)];
    } else {
      name = "App " + std::to_string(n);
    }
    if (!add_track(ff, s, tracks, std::move(name), false)) return nullptr;
    ++n;
  }
  return session;
}

}  // namespace kvcapture
