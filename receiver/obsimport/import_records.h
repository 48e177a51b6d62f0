#pragma once
// The records the local import passes between its steps: the state of one collection rewrite, the
// blob list of one transfer with its limits, and the bundle the sending side sends.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/core/json.h"
#include "receiver/obsimport/import_paths.h"

namespace kvobsimport {

// The source id under which the local import sends (and finds its result again).
inline constexpr const char* k_local_source_id = "94de04ef77fb65fe";
inline constexpr std::size_t k_blob_list_max = 514;  // the two texts and up to 512 files
inline constexpr std::size_t k_import_files_max = 512;
inline constexpr std::uint64_t k_import_text_max = 16777216;
inline constexpr std::uint64_t k_import_total_max = 2147483648ull;

struct BlobEntry {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
};

// [{"sha256":..,"size":..}, ...] in list order.
Json blob_list_json(const std::vector<BlobEntry>& blobs);
// The list back, checked as both sides check it; the first failing rule throws: not an array of 2
// to 514 entries, a digest that is not 64 lower-case hex digits, a total past 2 GiB, a text blob
// (entries 0 and 1) outside 1..16 MiB, or a file digest repeated ("Invalid import"); a size that is
// not a JSON integer ("Invalid number").
std::vector<BlobEntry> blob_list_read(const Json& value);

// Exactly n characters, each 0-9 or a-f (digests, transfer and source ids).
bool is_lower_hex(std::string_view text, std::size_t n);

// A cache path as both sides accept it: "korvanel-cache/" and something after it, at most 512
// bytes, no trailing "/", and every "/"-separated segment after the prefix a safe name (no empty,
// "." or ".." segment, no device name, no forbidden character).
bool cache_path_ok(std::string_view cache_path);

// The record of the last import the receiving side committed, as the panel offers it.
struct StagedImport {
  std::string source_id;
  std::string transfer_id;  // the panel's offer "id"
  std::string collection_file;
  std::uint64_t missing = 0;
  std::uint64_t fonts = 0;
  std::uint64_t scripts = 0;
  std::uint64_t apps = 0;
  bool applied = false;  // the OBS plug-in opened this import
};

// What the sending side sends: blob 0 the collection, blob 1 the manifest, then one file per
// distinct digest; files[i] is the local path of blob i + 2.
struct ImportBundle {
  std::string transfer_id;  // 32 lower-case hex digits
  std::vector<BlobEntry> blobs;
  std::string collection;
  std::string manifest;
  std::vector<std::string> files;
};

// The state of one rewrite of a collection picked on this PC. It belongs to one rewrite on one
// thread.
struct RewriteContext {
  std::string folder;  // absolute, normalised folder of the picked collection file
  std::vector<std::string> font_folders;  // absolute folders searched for font files
  std::map<std::string, MediaReadiness> readiness_cache;  // path text -> readiness
  std::map<std::string, std::size_t> cache_index;          // cache path -> index in `files`
  std::set<std::string> font_faces;
  Json sources_replaced = empty_array();
  Json files = empty_array();

  static Json empty_array() {
    Json a;
    a.kind = Json::k_array;
    return a;
  }
};

}  // namespace kvobsimport
