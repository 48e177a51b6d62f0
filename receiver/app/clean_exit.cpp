/*
 * Tells a crash from an orderly exit by comparing the write times of a marker file and the newest
 * dump in the same folder.
 */
#include "receiver/app/clean_exit.h"

#include "platform/file.h"
#include "receiver/core/files.h"
#include "receiver/core/paths.h"

namespace kvrx {
namespace {
std::string marker_name(std::string_view name) { return "clean-exit-" + std::string(name); }
}  // namespace

void clean_exit_marker(const std::string& folder, std::string_view name) {
  if (folder.empty()) return;
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_always;
  o.share = kvos::Share::read;
  o.no_follow = true;
  kvos::File f = kvos::File::open(kvcore::path_join(folder, marker_name(name)), o);
  if (!f) return;
  // The time stamp is the marker's whole message, so it is set explicitly; the file stays empty.
  f.set_write_time_now();
  f.close();
}

std::uint64_t crash_since_clean_exit(const std::string& folder, std::string_view name, std::string_view dump_pattern) {
  if (folder.empty()) return 0;
  const std::vector<kvcore::FileEntry> dumps = kvcore::list_files(folder, dump_pattern);
  if (dumps.empty()) return 0;
  const std::vector<kvcore::FileEntry> markers = kvcore::list_files(folder, marker_name(name));
  // A tie counts as clean: with the dump at 100, a marker at 100 gives 0 and one at 99 gives 100.
  // Both lists are taken to have the newest file first.
  if (!markers.empty() && markers.front().write_time >= dumps.front().write_time) return 0;
  return dumps.front().write_time;
}

}  // namespace kvrx
