#pragma once
// The Be Right Back picture: one JPEG kept in the data folder as "brb-picture.jpg", never stored as
// uploaded but decoded, checked against its announced size, re-encoded to at most 2 MiB and written
// atomically. The SHA-256 of the stored file names the picture in every answer to the gaming PC.
//
// `kvbrbwic::MemStream` is the picture codec's in-memory stream (the encoder's sink here), with the
// method table of a system stream object, so that its limits are this program's and not the codec's.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvbrbwic {

// Result codes of the stream methods (the values the system's stream interface uses).
using HResult = std::int32_t;
inline constexpr HResult S_OK_ = 0;
inline constexpr HResult S_FALSE_ = 1;
inline constexpr HResult E_NOTIMPL_ = static_cast<HResult>(0x80004001u);
inline constexpr HResult E_NOINTERFACE_ = static_cast<HResult>(0x80004002u);
inline constexpr HResult E_POINTER_ = static_cast<HResult>(0x80004003u);
inline constexpr HResult STG_E_INVALIDFUNCTION_ = static_cast<HResult>(0x80030001u);
inline constexpr HResult STG_E_INVALIDPOINTER_ = static_cast<HResult>(0x80030009u);
inline constexpr HResult STG_E_MEDIUMFULL_ = static_cast<HResult>(0x80030070u);

inline constexpr std::uint64_t k_stream_max = 67108864;  // 64 MiB

enum class Interface { unknown, sequential_stream, stream, other };
enum class SeekOrigin : std::uint32_t { set = 0, cur = 1, end = 2 };

struct StreamStat {
  std::uint32_t type = 0;  // 2: a stream
  std::uint64_t size = 0;
};
inline constexpr std::uint32_t k_stat_stream = 2;

class MemStream {
 public:
  // A stream with one reference, holding a copy of the bytes, position 0.
  static MemStream* create(const std::uint8_t* bytes = nullptr, std::size_t n = 0);

  HResult QueryInterface(Interface iid, void** out);
  std::uint32_t AddRef();
  std::uint32_t Release();
  HResult Read(void* buffer, std::uint32_t count, std::uint32_t* read);
  HResult Write(const void* data, std::uint32_t count, std::uint32_t* written);
  HResult Seek(std::int64_t move, SeekOrigin origin, std::uint64_t* new_position);
  HResult SetSize(std::uint64_t size);
  HResult CopyTo();
  HResult Commit();
  HResult Revert();
  HResult LockRegion();
  HResult UnlockRegion();
  HResult Stat(StreamStat* stat);
  HResult Clone();

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::uint64_t position() const { return position_; }

 private:
  MemStream() = default;
  ~MemStream() = default;
  std::atomic<std::uint32_t> refs_{1};
  std::vector<std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

}  // namespace kvbrbwic

namespace kvbrbpic {

inline constexpr std::size_t k_picture_max = 2097152;

// The picture store; every member is always bound.
struct Store {
  std::function<bool(const std::string& bytes, std::int32_t width, std::int32_t height, std::string& digest,
                     std::string& error)>
      save;
  std::function<bool()> clear;
  std::function<std::string()> current;
};

}  // namespace kvbrbpic

namespace kvoutput {

// The process's store, built on first use.
const kvbrbpic::Store& brb_picture_store();
// <data folder>/brb-picture.jpg
std::string brb_picture_path();
// Decodes, checks, re-encodes and writes the picture; the error is "decode", "dim", "size" or "write".
bool brb_picture_save(const std::string& bytes, std::int32_t width, std::int32_t height, std::string& digest,
                      std::string& error);
// True when no picture file exists afterwards.
bool brb_picture_clear();
// The stored file's SHA-256 (64 lower-case hex), or "" when there is no usable file.
std::string brb_picture_current();
// The guarded work behind `save`, on any path (the caller holds the store's lock).
bool brb_picture_write(const std::string& path, const std::string& bytes, std::int32_t width, std::int32_t height,
                       std::string& digest, std::string& error);

}  // namespace kvoutput
