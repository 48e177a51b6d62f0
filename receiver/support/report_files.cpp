/*
 * Reads the files that go into a diagnostics report and turns them into entries or text, and lists
 * the secrets of one pairing. The log, dump and statistics readers open their file through one
 * helper that shares access and does not follow links, then check what they got before using it. A
 * file that fails a check yields a placeholder, the bare header line or no entry, never an error
 * for the caller.
 */
#include "receiver/support/report_files.h"

#include <algorithm>
#include <cstring>

#include "platform/file.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/paths.h"
#include "receiver/core/text.h"
#include "receiver/link/pairing_keys.h"
#include "receiver/support/zip_writer.h"

namespace kvsupport {
namespace {

constexpr std::uint64_t k_max_dump = 5000000;
constexpr std::uint64_t k_dump_max_age_s = 604800;
// Windows file times count 100-nanosecond steps from 1601; these two values convert Unix seconds
// to them.
constexpr std::uint64_t k_filetime_per_s = 10000000;
constexpr std::uint64_t k_filetime_unix_epoch = 116444736000000000ull;
constexpr std::size_t k_ring_records = 900;
// One record is 8 bytes of time, 116 bytes of zero-terminated text and a 4-byte CRC.
constexpr std::size_t k_ring_record = 128;

kvos::File open_for_reading(const std::string& path) {
  kvos::OpenOptions o;
  o.read = true;
  o.share = kvos::Share::all;
  o.no_follow = true;
  return kvos::File::open(path, o);
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Reads n bytes as a little-endian number whatever the machine's byte order: 01 02 gives 0x0201,
// or 513.
std::uint64_t get_le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void log_rotate(const std::string& folder, std::string_view name, const char* bytes, std::size_t count,
                std::uint64_t limit) {
  // A string_view over a null pointer with a non-zero count is not valid, so this case stops here.
  if (!bytes) return;
  kvcore::log_rotate(folder, name, std::string_view(bytes, count), limit);
}

std::string log_tail(const std::string& path, std::uint64_t n) {
  kvos::File f = open_for_reading(path);
  kvos::FileInfo info;
  if (!f || !f.info(&info) || info.type != kvos::FileType::regular) return "(no file)\n";
  const std::uint64_t start = info.size > n ? info.size - n : 0;
  std::string text(static_cast<std::size_t>(info.size - start), '\0');
  std::int64_t got = 0;
  if (f.seek(start)) got = f.read_full(text.data(), text.size());
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);  // a short read keeps what arrived
  if (start == 0) return text;
  // The cut usually lands inside a line, so everything through the first break goes. A piece
  // without any break is kept as it is. The marker comes on top, so the result can be longer than
  // n.
  const std::size_t nl = text.find('\n');
  if (nl != std::string::npos) text.erase(0, nl + 1);
  return "(...earlier lines cut...)\n" + text;
}

bool crash_dump_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 96 || name.front() == '.' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool crash_dumps_list(std::vector<ReportEntry>& entries, const std::string& folder, std::string_view prefix) {
  if (folder.empty()) return false;
  const std::uint64_t now =
      static_cast<std::uint64_t>(kvcore::unix_seconds()) * k_filetime_per_s + k_filetime_unix_epoch;
  bool left_out = false;
  int taken = 0;
  for (const kvcore::FileEntry& dump : kvcore::list_files(folder, "crash-*.dmp")) {
    if (taken >= 2) break;
    // Relies on the list being newest first: once one dump is too old, the rest are too. The age
    // is added to the write time, not subtracted from now, which keeps the unsigned sum from
    // wrapping below zero.
    if (dump.write_time + k_dump_max_age_s * k_filetime_per_s < now) break;
    if (!crash_dump_name_ok(dump.name)) continue;
    // Counted before the size and content checks, so a dump that fails them still uses one of the
    // two places. A refused name does not.
    ++taken;
    if (dump.size > k_max_dump) {
      left_out = true;
      continue;
    }
    std::string data;
    kvos::File f = open_for_reading(kvcore::path_join(folder, dump.name));
    kvos::FileInfo info;
    // The size is checked again on the open file, as it may have changed since the folder was
    // listed.
    if (f && f.info(&info) && info.type == kvos::FileType::regular && info.size <= k_max_dump) {
      data.resize(static_cast<std::size_t>(info.size));
      if (f.read_full(data.data(), data.size()) != static_cast<std::int64_t>(data.size())) data.clear();
    }
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    // A minidump header is 32 bytes, starts with "MDMP" and holds its flags in the 8 bytes at
    // offset 24; zero means a normal dump. The length test comes first so that no read passes the
    // end.
    if (data.size() >= 32 && std::memcmp(p, "MDMP", 4) == 0 && get_le(p + 24, 8) == 0)
      entries.push_back({std::string(prefix) + dump.name, std::move(data)});
  }
  return left_out;
}

std::string stats_ring_csv(const std::string& path, std::string_view first_line) {
  return stats_ring_csv(path, first_line, kvcore::unix_seconds());
}

std::string stats_ring_csv(const std::string& path, std::string_view first_line, std::int64_t now_unix) {
  std::string out(first_line);
  kvos::File f = open_for_reading(path);
  if (!f) return out;
  std::string ring(k_ring_records * k_ring_record, '\0');
  const std::int64_t got = f.read(ring.data(), ring.size());
  if (got <= 0) return out;
  // The division drops a partial record at the end: 300 bytes give 2 records.
  const std::size_t records = static_cast<std::size_t>(got) / k_ring_record;
  struct Line {
    std::uint64_t t;
    std::string text;
  };
  std::vector<Line> lines;
  const auto now = static_cast<std::uint64_t>(now_unix < 0 ? 0 : now_unix);
  for (std::size_t i = 0; i < records; ++i) {
    const auto* r = reinterpret_cast<const unsigned char*>(ring.data()) + i * k_ring_record;
    const std::uint64_t t = get_le(r, 8);
    // Zero marks a slot without a time. Future times must be refused before the subtraction, which
    // would wrap. Ages 0 to 899 pass.
    if (t == 0 || t > now || now - t >= k_ring_records) continue;
    // The CRC covers the first 124 bytes, so a half-written record is skipped.
    if (get_le(r + 124, 4) != zip_crc32(r, 124)) continue;
    // The text must end within its 116 bytes, or building the string would run into the CRC.
    const void* nul = std::memchr(r + 8, 0, 116);
    if (!nul) continue;
    lines.push_back({t, std::string(reinterpret_cast<const char*>(r + 8), static_cast<const unsigned char*>(nul) - (r + 8))});
  }
  // Slots are reused in a circle, so file order is not time order.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.t < b.t; });
  for (const Line& l : lines) {
    out += std::to_string(l.t);
    out += ',';
    out += l.text;
    out += '\n';
  }
  return out;
}

// The array size in the parameter is not enforced by the compiler; the caller must pass 32
// readable bytes.
void privacy_add_pairing(PrivacyList& list, const std::uint8_t key[32], std::string_view id) {
  list.emplace_back(reinterpret_cast<const char*>(key), 32);
  const std::string texts[3] = {kvcore::hex_encode(key, 32), std::string(id), kvlink::srt_passphrase_text(key)};
  for (const std::string& t : texts) {
    // An empty text is no secret and cannot be searched for.
    if (t.empty()) continue;
    list.push_back(t);
    list.push_back(upper(t));
  }
}

}  // namespace kvsupport
