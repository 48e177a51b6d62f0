#include "receiver/output/brb_picture.h"

#include <cstring>
#include <mutex>

#include "platform/file.h"
#include "receiver/core/files.h"
#include "receiver/core/jpeg.h"
#include "receiver/core/sha.h"

namespace kvbrbwic {

MemStream* MemStream::create(const std::uint8_t* bytes, std::size_t n) {
  auto* s = new MemStream();
  if (bytes && n) s->bytes_.assign(bytes, bytes + n);
  return s;
}

HResult MemStream::QueryInterface(Interface iid, void** out) {
  if (!out) return E_POINTER_;
  if (iid == Interface::unknown || iid == Interface::sequential_stream || iid == Interface::stream) {
    *out = this;
    AddRef();
    return S_OK_;
  }
  *out = nullptr;
  return E_NOINTERFACE_;
}

std::uint32_t MemStream::AddRef() { return refs_.fetch_add(1) + 1; }

std::uint32_t MemStream::Release() {
  const std::uint32_t left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

HResult MemStream::Read(void* buffer, std::uint32_t count, std::uint32_t* read) {
  std::uint32_t n = 0;
  if (position_ < bytes_.size()) {
    const std::uint64_t left = bytes_.size() - position_;
    n = static_cast<std::uint32_t>(left < count ? left : count);
    if (n) std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
  }
  if (read) *read = n;
  return n == count ? S_OK_ : S_FALSE_;
}

HResult MemStream::Write(const void* data, std::uint32_t count, std::uint32_t* written) {
  if (position_ + count > k_stream_max) return STG_E_MEDIUMFULL_;
  if (bytes_.size() < position_ + count) bytes_.resize(position_ + count, 0);
  if (count) std::memcpy(bytes_.data() + position_, data, count);
  position_ += count;
  if (written) *written = count;
  return S_OK_;
}

HResult MemStream::Seek(std::int64_t move, SeekOrigin origin, std::uint64_t* new_position) {
  std::uint64_t base = 0;
  switch (origin) {
    case SeekOrigin::set: base = 0; break;
    case SeekOrigin::cur: base = position_; break;
    case SeekOrigin::end: base = bytes_.size(); break;
    default: return STG_E_INVALIDFUNCTION_;
  }
  const std::uint64_t to = base + static_cast<std::uint64_t>(move);
  if (to > k_stream_max) return STG_E_INVALIDFUNCTION_;
  position_ = to;
  if (new_position) *new_position = to;
  return S_OK_;
}

HResult MemStream::SetSize(std::uint64_t size) {
  if (size > k_stream_max) return STG_E_MEDIUMFULL_;
  bytes_.resize(size, 0);
  return S_OK_;
}

HResult MemStream::CopyTo() { return E_NOTIMPL_; }
HResult MemStream::Commit() { return S_OK_; }
HResult MemStream::Revert() { return E_NOTIMPL_; }
HResult MemStream::LockRegion() { return STG_E_INVALIDFUNCTION_; }
HResult MemStream::UnlockRegion() { return STG_E_INVALIDFUNCTION_; }
HResult MemStream::Clone() { return E_NOTIMPL_; }

HResult MemStream::Stat(StreamStat* stat) {
  if (!stat) return STG_E_INVALIDPOINTER_;
  *stat = StreamStat{};
  stat->type = k_stat_stream;
  stat->size = bytes_.size();
  return S_OK_;
}

}  // namespace kvbrbwic

namespace kvoutput {

namespace {

std::mutex& brb_picture_mutex() {
  static std::mutex m;
  return m;
}

// The encoder writes through a memory stream, so the stored bytes pass the stream's own limit.
bool encode_through_stream(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, float quality,
                           std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> jpeg;
  out.clear();
  if (!kvcore::wic_encode_jpeg(bgra, width, height, quality, jpeg)) return false;
  kvbrbwic::MemStream* stream = kvbrbwic::MemStream::create();
  bool ok = jpeg.size() <= 0xFFFFFFFFu &&
            stream->Write(jpeg.data(), static_cast<std::uint32_t>(jpeg.size()), nullptr) == kvbrbwic::S_OK_;
  if (ok) out = stream->bytes();
  stream->Release();
  return ok && !out.empty();
}

}  // namespace

std::string brb_picture_path() { return kvcore::data_path("brb-picture.jpg"); }

bool brb_picture_write(const std::string& path, const std::string& bytes, std::int32_t width, std::int32_t height,
                       std::string& digest, std::string& error) {
  std::string sha, failed;
  if (!kvcore::brb_picture_normalise(path, bytes, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                     sha, failed, encode_through_stream)) {
    error = failed;
    return false;
  }
  digest = sha;
  return true;
}

bool brb_picture_save(const std::string& bytes, std::int32_t width, std::int32_t height, std::string& digest,
                      std::string& error) {
  std::lock_guard<std::mutex> l(brb_picture_mutex());
  return brb_picture_write(brb_picture_path(), bytes, width, height, digest, error);
}

bool brb_picture_clear() {
  std::lock_guard<std::mutex> l(brb_picture_mutex());
  const std::string path = brb_picture_path();
  kvos::remove_file(path);
  kvos::FileInfo info;
  return !kvos::path_info(path, false, &info);
}

std::string brb_picture_current() {
  std::lock_guard<std::mutex> l(brb_picture_mutex());
  std::string bytes;
  if (!kvcore::read_small_file(brb_picture_path(), kvbrbpic::k_picture_max, &bytes)) return {};
  return kvcore::sha256_soft_hex(bytes.data(), bytes.size());
}

const kvbrbpic::Store& brb_picture_store() {
  static const kvbrbpic::Store store{brb_picture_save, brb_picture_clear, brb_picture_current};
  return store;
}

}  // namespace kvoutput
