/*
 * Writes one media file through FFmpeg's muxer, from an exclusively created part file to its final
 * name. Opening builds the streams, takes the part file and writes the header. Each write then
 * shifts a cloned packet to the file's own zero, and finish, fail or discard ends the file. A
 * part_path that is set means this object still owns a part file on disk: discard, which the
 * destructor also runs, deletes it, so a rename that keeps the file must clear the path. When
 * opening, writing or finishing fails, the path stays as it is, so the caller can still choose
 * between fail and discard.
 */
#include "receiver/capture/media_writer.h"

#include <cstdio>

#include "platform/file.h"
#include "receiver/core/log.h"
#include "receiver/core/secrets.h"
#include "receiver/core/text.h"

namespace kvcapture {

namespace {

bool move_file(MediaFile& f, const std::string& from, const std::string& to, kvos::ErrorCode* error) {
  if (f.move) return f.move(from, to, true, error);
  return kvos::move_no_replace(from, to, true, error);
}

// Ends the muxer without a trailer. The I/O context goes first, because it is reached through the
// output context freed next. A second call does nothing, since output is then null.
void close_output(MediaFile& f) {
  if (!f.output || !f.table) return;
  if (f.output->pb) f.table->avio_closep(&f.output->pb);
  f.table->avformat_free_context(f.output);
  f.output = nullptr;
}

std::string guid_text() {
  std::uint8_t b[16] = {};
  kvcore::random_bytes(b, sizeof b);
  // Sets the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF. The text is 38 characters plus the terminator, which fits in out.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char out[40];
  std::snprintf(out, sizeof out, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// name.ext -> name.failed.ext
std::string failed_path_of(const std::string& final_path) {
  const std::size_t slash = final_path.find_last_of('/');
  const std::size_t dot = final_path.find_last_of('.');
  // A dot counts only behind the last slash: /a.b/clip becomes /a.b/clip.failed, while /a/clip.mkv
  // becomes /a/clip.failed.mkv.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return final_path + ".failed";
  return final_path.substr(0, dot) + ".failed" + final_path.substr(dot);
}

}  // namespace

std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

MediaFile::~MediaFile() { media_file_discard(*this); }

std::string media_file_name(const std::string& kind, bool mp4, std::int64_t unix_ms) {
  const kvcore::CivilTime t = kvcore::civil_from_unix(unix_ms / 1000);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04u%02u%02u-%02u%02u%02u", static_cast<unsigned>(t.year), t.month, t.day, t.hour,
                t.minute, t.second);
  // Files started in the same second share the stamp; the GUID keeps their names apart.
  return kind + "-" + stamp + "-" + guid_text() + (mp4 ? ".mp4" : ".mkv");
}

bool media_file_open(MediaFile& f, const FF& ff, const std::string& folder, const std::string& kind, bool mp4,
                     const Session& session, std::int64_t start, kvos::Clock& clock) {
  media_file_discard(f);
  if (!kvos::make_dirs(folder)) return false;
  return media_file_open_at(f, ff, folder + "/" + media_file_name(kind, mp4, clock.unix_ms()), mp4, session, start);
}

bool media_file_open_at(MediaFile& f, const FF& ff, const std::string& final_path, bool mp4, const Session& session,
                        std::int64_t start) {
  // A reused object first drops its previous file, and deletes it if it was neither finished nor
  // kept.
  media_file_discard(f);
  f.table = &ff;
  f.start = start;
  f.written = false;
  if (!ff.complete()) return false;
  const std::string part_path = final_path + ".part";
  if (ff.avformat_alloc_output_context2(&f.output, nullptr, mp4 ? "mp4" : "matroska", nullptr) < 0 || !f.output) {
    f.output = nullptr;
    return false;
  }
  // In microseconds, so 1 s: how far the muxer buffers while waiting for a track that has no
  // packets.
  f.output->max_interleave_delta = 1'000'000;
  for (const Track& t : session.tracks) {
    AVStream* st = ff.avformat_new_stream(f.output, nullptr);
    if (!st || !t.codecpar || ff.avcodec_parameters_copy(st->codecpar, t.codecpar.get()) < 0) return false;
    // A tag from the source container may not suit this one; 0 lets the muxer choose its own.
    st->codecpar->codec_tag = 0;
    st->time_base = t.time_base;
    if (!t.name.empty() && ff.av_dict_set(&st->metadata, mp4 ? "handler_name" : "title", t.name.c_str(), 0) < 0) {
      return false;
    }
  }
  kvos::OpenOptions create;
  create.write = true;
  create.create = kvos::Create::create_new;
  // FFmpeg opens the file a second time to write it: on Windows a handle that shares nothing would
  // refuse that open. Held with sharing, the handle still keeps recovery off the file, whose open
  // without sharing fails while any other handle is open (and, on Linux, any other lock is held).
  create.share = kvos::Share::all;
  f.part_lock = kvos::File::open(part_path, create);
  if (!f.part_lock) return false;
  // Set only after create_new has succeeded. Set earlier, a name collision would make discard
  // delete a file that belongs to someone else.
  f.final_path = final_path;
  f.part_path = part_path;
  if (ff.avio_open(&f.output->pb, part_path.c_str(), AVIO_FLAG_WRITE) < 0) return false;
  return ff.avformat_write_header(f.output, nullptr) >= 0;
}

bool media_file_write(MediaFile& f, const Sample& s, const Session& session) {
  if (!f.output || !f.table || !s.packet) return false;
  if (s.dts_us < f.start || s.pts_us < f.start) return true;
  // The index must exist both in the session passed now and among the streams made at opening.
  if (s.track >= session.tracks.size() || s.track >= f.output->nb_streams) return false;
  const FF& ff = *f.table;
  // The clone shares the payload but has its own fields, so the changes below leave the caller's
  // sample untouched.
  AVPacket* p = ff.av_packet_clone(s.packet.get());
  if (!p) return false;
  const AVStream* st = f.output->streams[s.track];
  const AVRational us{1, 1'000'000};
  p->stream_index = static_cast<int>(s.track);
  // Uses the stream's time base, which writing the header may have changed from the track's. With
  // start 5,000,000 and a time base of 1/1000, a dts of 5,040,000 us becomes 40.
  p->dts = ff.av_rescale_q(s.dts_us - f.start, us, st->time_base);
  p->pts = ff.av_rescale_q(s.pts_us - f.start, us, st->time_base);
  // Unlike the two stamps, the duration is still in the track's time base, not in microseconds.
  p->duration = ff.av_rescale_q(p->duration, session.tracks[s.track].time_base, st->time_base);
  p->pos = -1;
  const int r = ff.av_interleaved_write_frame(f.output, p);
  ff.av_packet_free(&p);
  if (r < 0) return false;
  f.written = true;
  return true;
}

std::string media_file_finish(MediaFile& f) {
  if (!f.written || !f.output || !f.table) return std::string();
  const FF& ff = *f.table;
  const bool trailer = ff.av_write_trailer(f.output) >= 0;
  // Read after the trailer, whose writes can fail too, and before the close, which frees pb.
  const bool io = f.output->pb && f.output->pb->error >= 0;
  const bool closed = ff.avio_closep(&f.output->pb) >= 0;
  ff.avformat_free_context(f.output);
  f.output = nullptr;
  // The output is already gone here but part_path is still set, so media_file_fail can still keep
  // the file.
  if (!trailer || !io || !closed) return std::string();
  if (!move_file(f, f.part_path, f.final_path, nullptr)) return std::string();
  f.part_path.clear();
  // Released only after the rename, so the part name is never without its lock while the file
  // still has it.
  f.part_lock.reset();
  return file_name_of(f.final_path);
}

std::string media_file_fail(MediaFile& f) {
  if (f.part_path.empty()) return std::string();
  close_output(f);
  // With no packet written there is nothing to keep; part_path stays set, so the next discard
  // deletes the file.
  if (!f.written) return std::string();
  const std::string failed = failed_path_of(f.final_path);
  std::string kept;
  kvos::ErrorCode code = kvos::err::none;
  if (move_file(f, f.part_path, failed, &code)) {
    kept = file_name_of(failed);
  } else {
    kvlog::out("Recording: warning: could not rename %s to %s (error %lu); it is kept as is and recovered at the next start\n",
               file_name_of(f.part_path).c_str(), file_name_of(failed).c_str(), static_cast<unsigned long>(code));
    kept = file_name_of(f.part_path);
  }
  // Cleared even when the rename failed, or the destructor would delete the file just reported as
  // kept.
  f.part_path.clear();
  f.part_lock.reset();
  return kept;
}

void media_file_discard(MediaFile& f) {
  close_output(f);
  if (!f.part_path.empty()) {
    kvos::remove_file(f.part_path);
    f.part_path.clear();
  }
  f.part_lock.reset();
}

}  // namespace kvcapture
