/*
 * Turns a bundle's manifest text into a checked record, and member names into checked absolute
 * paths. setup_manifest_read checks the file name, resolves the path, reads the file under a byte
 * limit and hands the text to setup_validate, which parses it through setup_json_parse. The parse
 * keeps a fixed order of size, encoding, flat prescan and recursive parser, so nesting is bounded
 * before any recursion starts. The first failed check throws, so a caller never receives a
 * half-filled record.
 */
#include "receiver/obsimport/setup_bundle.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "receiver/core/paths.h"
#include "receiver/core/setup_guard.h"
#include "receiver/core/text.h"
#include "receiver/obsimport/obs_folder.h"

namespace kvobsimport {
namespace {

[[noreturn]] void too_complex() { throw std::runtime_error("Setup JSON is too complex."); }

[[noreturn]] void refuse(const char* reason) { throw std::runtime_error(std::string("Setup file: ") + reason); }


}  // namespace

// Keeps one slot for each open bracket in a fixed array, so nesting costs no recursion. Opening
// brackets and commas inside brackets are the tokens; closing ones are free. [{"a":0,"b":0}] costs
// two brackets and one comma, 3 tokens.
void setup_json_prescan(std::string_view text) {
  struct Open {
    char kind;
    std::uint32_t commas;
  };
  Open stack[k_setup_json_max_depth + 1];
  std::size_t depth = 0;
  std::size_t tokens = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case '"': {
        // Skip the string: its end is the first quotation mark after an even run of backslashes
        // (a backslash takes the next byte with it). Each backslash is looked at once.
        const char* const start = p;
        for (;;) {
          const void* q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
          if (!q) {
            // An unterminated string swallows the rest of the text; the complaint is left to the
            // parser.
            p = end;
            break;
          }
          const char* quote = static_cast<const char*>(q);
          std::size_t backslashes = 0;
          // Stopping at start keeps the count inside this string. One backslash before the
          // quotation mark is odd, so the search goes on; two are an escaped backslash, so the
          // string ends there.
          for (const char* b = quote; b > start && b[-1] == '\\'; --b) ++backslashes;
          p = quote + 1;
          if (backslashes % 2 == 0) break;
        }
        break;
      }
      case '[':
      case '{':
        // The depth is tested before the push: the 128th bracket goes into slot 127 and the 129th
        // is refused.
        if (depth == k_setup_json_max_depth || ++tokens > k_setup_json_max_tokens) too_complex();
        stack[depth++] = Open{c, 0};
        break;
      case ']':
      case '}':
        // Whether the kinds match is the parser's business.
        if (depth == 0) throw std::runtime_error("Invalid setup JSON.");
        --depth;
        break;
      case ',':
        // Outside all brackets there is no slot to count in, and depth - 1 would wrap around.
        if (depth == 0) break;
        if (++tokens > k_setup_json_max_tokens) too_complex();
        // Commas are one fewer than members: 2048 members have 2047 commas and pass, the 2048th
        // comma means a 2049th member. Arrays are counted too but are held only by the token
        // limit.
        if (++stack[depth - 1].commas >= k_setup_json_max_members && stack[depth - 1].kind == '{') too_complex();
        break;
      default:
        break;
    }
  }
}

Json setup_json_parse(std::string_view text) {
  // The size comes first, so oversized text is refused without a UTF-8 scan. A byte order mark
  // counts towards the size.
  if (text.size() > k_setup_json_max_bytes || !kvcore::is_valid_utf8(text))
    throw std::runtime_error("Invalid setup JSON encoding or size.");
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  setup_json_prescan(text);
  return json_parse(text);
}

const std::unordered_set<std::string>& profile_files() {
  // Built on the first call and shared afterwards, so the returned reference stays valid. Its size
  // also caps the manifest's profile list.
  static const std::unordered_set<std::string> names{"basic.ini", "streamencoder.json", "recordencoder.json"};
  return names;
}

std::string setup_path_key(std::string& text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return kvcore::ascii_lower(text);
}

bool setup_flag(const Json& value) {
  switch (value.kind) {
    case Json::k_bool:
      return value.as_bool();
    case Json::k_number:
      // Decided from the digits as written, without conversion, so no exponent can overflow. "0.5"
      // is true at the 5; "0e5" meets the exponent before a non-zero digit and is false.
      for (char c : value.text) {
        if (c == 'e' || c == 'E') return false;
        if (c >= '1' && c <= '9') return true;
      }
      return false;
    case Json::k_string:
      return !value.text.empty();
    case Json::k_array:
    case Json::k_object:
      return value.size() > 0;
    default:
      return false;
  }
}

std::vector<PluginEntry> setup_plugins_read(const Json& value) {
  std::vector<PluginEntry> out;
  if (value.kind != Json::k_array) return out;
  for (const Json& item : value.values) {
    const Json& module = item.member("module");
    if (module.kind != Json::k_string || module.text.empty() || module.text.size() > 128) continue;
    // Cut at a character boundary so that a version shown or written again stays valid UTF-8.
    out.push_back({module.text, kvcore::clip_utf8(item.member("version").as_string(), 64)});
  }
  return out;
}

SetupManifest setup_validate(std::string_view manifest_text) {
  const Json v = setup_json_parse(manifest_text);
  if (v.kind != Json::k_object || v.member("format").as_string() != "korvanel-obs-setup")
    refuse("not a Korvanel OBS setup");
  const Json& version = v.member("version");
  std::uint64_t version_number = 0;
  // The value has to be written as a plain integer: 1.0 and 1e0 are refused just like 2.
  if (version.kind != Json::k_number || !version.as_int(version_number) || version_number != 1)
    refuse("made by a newer Korvanel; update Korvanel Live");

  SetupManifest m;
  m.created_utc = v.member("created_utc").as_string();
  m.obs_version = v.member("obs_version").as_string();
  const Json& collection = v.member("collection");
  m.collection_name = collection.member("name").as_string();
  if (ini_trim(m.collection_name).empty() || collection.member("file").as_string() != "collection.json")
    refuse("collection missing");

  const Json& profile = v.member("profile");
  // A profile that is absent or of another kind is not an error; has_profile then stays false.
  if (profile.kind == Json::k_object) {
    m.has_profile = true;
    m.profile_name = profile.member("name").as_string();
    const Json& files = profile.member("files");
    if (files.kind != Json::k_array || files.size() > profile_files().size()) refuse("bad profile list");
    std::unordered_set<std::string> seen;
    for (const Json& f : files.values) {
      const std::string name = f.as_string();
      // The prefix test runs before substr(8), which would throw on a name shorter than the 8
      // bytes of "profile/". The prefix must match exactly, the rest in any ASCII case.
      if (!kvcore::is_safe_rel_path(name) || !name.starts_with("profile/") ||
          profile_files().count(kvcore::ascii_lower(std::string_view(name).substr(8))) == 0)
        refuse("bad profile file");
      if (!seen.insert(kvcore::ascii_lower(name)).second) refuse("duplicate profile file");
      m.profile_files.push_back(name);
    }
    if (seen.count("profile/basic.ini") == 0) refuse("basic.ini missing");
  }

  const Json& media = v.member("media");
  if (media.kind != Json::k_array || media.size() > k_setup_media_max_entries) refuse("bad media list");
  std::uint64_t total = 0;
  std::unordered_set<std::string> names, originals;
  for (const Json& item : media.values) {
    SetupMediaEntry e;
    e.original = item.member("original").as_string();
    e.bundle_path = item.member("bundle_path").as_string();
    e.missing = setup_flag(item.member("missing"));
    e.url = setup_flag(item.member("url"));
    const Json& size = item.member("size");
    // Compares with what is left instead of adding, so a huge size can't overflow the sum; total
    // never exceeds the maximum, so the subtraction can't wrap. After 1073741824 bytes, another
    // 1073741824 fits and 1073741825 does not.
    if (size.kind != Json::k_number || !size.as_int(e.size) || e.size > k_setup_media_max_total - total)
      refuse("bad media size");
    total += e.size;
    if (kvcore::file_url_path(e.original).empty()) refuse("bad media path");
    const std::string_view bp = e.bundle_path;
    // The search starts behind the 6 bytes of "media/", so a slash found there means a subfolder,
    // as at index 7 of "media/a/b.png".
    if (!kvcore::is_safe_rel_path(bp) || !bp.starts_with("media/") || bp.find('/', 6) != std::string_view::npos)
      refuse("bad media name");
    if (!names.insert(kvcore::ascii_lower(bp)).second) refuse("duplicate media name");
    // A copy, because setup_path_key rewrites its argument and the record must keep the path as
    // written.
    std::string original = e.original;
    if (!originals.insert(setup_path_key(original)).second) refuse("duplicate original media path");
    m.media.push_back(std::move(e));
  }
  m.plugins = setup_plugins_read(v.member("plugins"));
  return m;
}

std::string setup_member_name(const std::string& bundle_folder, std::string_view member) {
  if (!kvcore::is_safe_rel_path(member)) throw std::runtime_error("Invalid setup member name.");
  // The name is checked before the join and the path after normalising, so setup_path_check sees
  // the same text that is returned. lexically_normal works on the text alone: a folder ending in
  // "/./" loses that part.
  const std::string joined = setup_absolute(kvcore::path_join(bundle_folder, member));
  const std::string path = std::filesystem::path(joined).lexically_normal().generic_string();
  setup_path_check(path);
  return path;
}

SetupManifest setup_manifest_read(const std::string& bundle_folder, std::string_view manifest_name) {
  // Any ASCII case is accepted, but the path is built from the name as given, which matters where
  // file names are case-sensitive.
  if (kvcore::ascii_lower(manifest_name) != "korvanel-setup.json") throw std::runtime_error("Invalid setup member name.");
  const std::string path = setup_member_name(bundle_folder, manifest_name);
  return setup_validate(setup_read_limited(path, k_manifest_max_bytes));
}

}  // namespace kvobsimport
