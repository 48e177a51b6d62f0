/*
 * Writes and reads the blob list that opens a transfer, and checks the text form of digests and
 * cache paths. Reading is strict: one bad entry refuses the whole list with an exception, so a
 * caller gets a fully checked vector or nothing.
 */
#include "receiver/obsimport/import_records.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "receiver/core/paths.h"

namespace kvobsimport {

namespace {

[[noreturn]] void invalid_import() { throw std::runtime_error("Invalid import"); }


}  // namespace

Json blob_list_json(const std::vector<BlobEntry>& blobs) {
  Json list = RewriteContext::empty_array();
  for (const BlobEntry& b : blobs) {
    Json entry = json_make_object();
    entry.set("sha256", json_make_string(b.sha256));
    entry.set("size", json_make_number_u64(b.size));
    list.values.push_back(std::move(entry));
  }
  return list;
}

std::vector<BlobEntry> blob_list_read(const Json& value) {
  if (value.kind != Json::k_array || value.size() < 2 || value.size() > k_blob_list_max) invalid_import();
  std::vector<BlobEntry> blobs;
  blobs.reserve(value.size());
  std::unordered_set<std::string> file_digests;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& item = value.values[i];
    BlobEntry b;
    b.sha256 = item.member("sha256").as_string();
    const Json& size = item.member("size");
    if (size.kind != Json::k_number || !size.as_int(b.size)) throw std::runtime_error("Invalid number");
    if (!is_lower_hex(b.sha256, 64)) invalid_import();
    // Subtracting cannot wrap, since `total` never passes the limit; adding a huge size first
    // could overflow.
    if (b.size > k_import_total_max - total) invalid_import();
    total += b.size;
    if (i < 2 && (b.size < 1 || b.size > k_import_text_max)) invalid_import();
    // The two texts may share a digest with a file, but file digests must differ, because the
    // apply looks blobs up by digest.
    if (i >= 2 && !file_digests.insert(b.sha256).second) invalid_import();
    blobs.push_back(std::move(b));
  }
  return blobs;
}

bool is_lower_hex(std::string_view text, std::size_t n) {
  if (text.size() != n) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool cache_path_ok(std::string_view cache_path) {
  constexpr std::string_view prefix = "korvanel-cache/";
  if (!cache_path.starts_with(prefix) || cache_path.size() > 512 || cache_path.size() == prefix.size() ||
      cache_path.back() == '/')
    return false;
  const std::string_view rest = cache_path.substr(prefix.size());
  // For "a/b" the segments are "a" at 0 and "b" at 2; then `start` is 4, past the size 3, and the
  // loop ends. With `<=` an empty last segment is tested too.
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t slash = std::min(rest.find('/', start), rest.size());
    if (!kvcore::is_safe_path(rest.substr(start, slash - start))) return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace kvobsimport
