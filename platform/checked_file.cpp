#include "platform/checked_file.h"

namespace kvos {

CheckedFile CheckedFile::open(const std::string& path, ErrorCode* error) {
  OpenOptions o;
  o.read = true;
  o.share = Share::read;
  o.no_follow = true;
  CheckedFile f;
  f.file_ = File::open(path, o, error);
  if (f.file_.valid()) f.path_ = path;
  return f;
}

std::int64_t CheckedFile::size() const {
  FileInfo info;
  if (!file_.valid() || !file_.info(&info)) return -1;
  return static_cast<std::int64_t>(info.size);
}

std::int64_t CheckedFile::read_at(std::uint64_t offset, void* data, std::size_t n) const {
  if (!file_.valid() || !file_.seek(offset)) return -1;
  return file_.read_full(data, n);
}

bool CheckedFile::read_all(const std::function<bool(const std::uint8_t*, std::size_t)>& each, std::size_t piece) const {
  if (!file_.valid() || piece == 0 || !file_.seek(0)) return false;
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    const std::int64_t got = file_.read(buffer.data(), buffer.size());
    if (got < 0) return false;
    if (got == 0) return true;
    if (!each(buffer.data(), static_cast<std::size_t>(got))) return false;
  }
}

}  // namespace kvos
