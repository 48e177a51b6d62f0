#pragma once
// One recording or clip file. It is written under its final name + ".part" and renamed only when
// complete, so an interrupted file is never taken for a finished one; a file that cannot be
// finished is kept as name.failed.ext. Packets are copied as they are, never re-encoded.
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"
#include "receiver/capture/capture.h"

namespace kvcapture {

struct MediaFile {
  MediaFile() = default;
  ~MediaFile();
  MediaFile(const MediaFile&) = delete;
  MediaFile& operator=(const MediaFile&) = delete;

  const FF* table = nullptr;
  AVFormatContext* output = nullptr;
  std::string final_path;
  std::string part_path;  // deleted with the object while still set
  std::int64_t start = 0;  // decode time of the first sample, us
  bool written = false;
  MoveFn move = nullptr;  // kvos::move_no_replace when not set
  // Held open for the file's whole life, so that start-up recovery in another receiver (which
  // opens a part file without sharing) leaves a file that is still being written alone.
  kvos::File part_lock;
};

// kind + "-YYYYMMDD-HHMMSS-{GUID}.mkv" (or .mp4) for the UTC time of `unix_ms`.
std::string media_file_name(const std::string& kind, bool mp4, std::int64_t unix_ms);

bool media_file_open(MediaFile& file, const FF& table, const std::string& folder, const std::string& kind, bool mp4,
                     const Session& session, std::int64_t start, kvos::Clock& clock = kvos::system_clock());
// The same with the final path chosen by the caller; the folder must exist.
bool media_file_open_at(MediaFile& file, const FF& table, const std::string& final_path, bool mp4,
                        const Session& session, std::int64_t start);
// Samples before the file's start are skipped (true).
bool media_file_write(MediaFile& file, const Sample& sample, const Session& session);
// The finished file's name without folder, or empty on any failure or when nothing was written.
std::string media_file_finish(MediaFile& file);
// Gives the file up: the name it is kept under (name.failed.ext, or the .part name when even that
// rename fails), or empty when nothing was written.
std::string media_file_fail(MediaFile& file);
void media_file_discard(MediaFile& file);

// The name of `path` without its folder.
std::string file_name_of(const std::string& path);

}  // namespace kvcapture
