/*
 * Gives each local file used by a set of settings one manifest entry and a portable cache path,
 * then packs the result for sending. The rewrite functions share one RewriteContext: readiness
 * answers are memoised in it, and media_cache, the common end point, appends entries to ctx.files
 * and finds them again through ctx.cache_index. cache_path_rewrite handles a single settings
 * field, browser_assets adds the files a local page links to, and font_lookup adds matching font
 * files. import_bundle_build works afterwards on the finished collection and manifest, and relies
 * on the order of source paths that media_cache left in each entry.
 */
#include "receiver/obsimport/import_cache.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "platform/file.h"
#include "receiver/core/crypto.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/paths.h"
#include "receiver/core/secrets.h"
#include "receiver/core/text.h"

namespace kvobsimport {

namespace {

constexpr std::string_view k_cache_prefix = "korvanel-cache/";
// A UTF-8 character takes at most four bytes, so 8,000,000 bytes hold at least the 2,000,000
// characters that are scanned; the byte limit never shortens a longer valid text below the
// character limit.
constexpr std::size_t k_page_max_bytes = 8000000;
constexpr std::size_t k_page_max_chars = 2000000;

// ASCII only and independent of the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool digit_or_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Lower-case letters and digits only: the key under which font names compare.
std::string font_key(std::string_view lowered) {
  // The input must already be lowered, because an upper-case letter would be dropped, not folded.
  // "open sans-bold" becomes "opensansbold".
  std::string key;
  for (char c : lowered)
    if (digit_or_lower(c)) key.push_back(c);
  return key;
}

std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "/a/b.html" gives "/a", "/b.html" gives "/", and a path without a slash gives an empty string.
std::string folder_of(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// ".png" from ".../Picture.PNG" when it is a dot and 1 to 12 letters or digits, else empty.
std::string cache_extension(std::string_view path) {
  const std::string_view name = file_name_of(path);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = ascii_lowered(name.substr(dot));
  // The size includes the dot, so 2 to 13 means 1 to 12 characters after it; a name that ends in a
  // dot has size 1 and gets no extension.
  if (ext.size() < 2 || ext.size() > 13) return {};
  for (std::size_t i = 1; i < ext.size(); ++i)
    if (!digit_or_lower(ext[i])) return {};
  return ext;
}

// The word must be given in lower case, since only the text side is folded. The length test comes
// first so that the loop cannot read past the end of the text.
bool equal_ignoring_case(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != word[i]) return false;
  return true;
}

// One link at `at`, its capture into `link` and the end of the match; false when none starts here.
bool link_at(std::string_view t, std::size_t at, std::string& link, std::size_t& end) {
  std::size_t i = at;
  // No word boundary is required, so the "src" inside "data-src" matches as well.
  if (equal_ignoring_case(t, at, "src") || equal_ignoring_case(t, at, "href")) {
    i += lower(t[at]) == 's' ? 3 : 4;
    while (i < t.size() && space(t[i])) ++i;
    if (i < t.size() && t[i] == '=') {
      ++i;
      while (i < t.size() && space(t[i])) ++i;
      if (i < t.size() && (t[i] == '"' || t[i] == '\'')) {
        const std::size_t start = ++i;
        while (i < t.size() && t[i] != '"' && t[i] != '\'' && t[i] != '#' && t[i] != '?') ++i;
        // An empty value such as src="" is no link. Either kind of quote ends the value, whichever
        // opened it, and an unclosed value runs to the end of the text.
        if (i > start) {
          link.assign(t.substr(start, i - start));
          // The end is the stopping character itself, not the one after it. It lies beyond the
          // start of the match, which is what keeps page_links moving forward.
          end = i;
          return true;
        }
      }
    }
    return false;
  }
  if (equal_ignoring_case(t, at, "url(")) {
    i += 4;
    // Remembered for the fallback below, which restarts the capture here, before the white space
    // and the optional quote.
    const std::size_t spaces = i;
    while (i < t.size() && space(t[i])) ++i;
    if (i < t.size() && (t[i] == '"' || t[i] == '\'')) ++i;
    auto capture_char = [&](std::size_t k) {
      return t[k] != '"' && t[k] != '\'' && t[k] != ')' && t[k] != '#' && t[k] != '?';
    };
    std::size_t start = i;
    while (i < t.size() && capture_char(i)) ++i;
    if (i == start) {
      // The expression would fall back to a capture of the white space alone, which is no link.
      if (start == spaces) return false;
      // With "url( )" this second try captures the single space and reports it as a link;
      // browser_assets trims it to nothing and skips it. With url("") it stops at once on the
      // quote and there is no match.
      i = spaces;
      while (i < t.size() && capture_char(i)) ++i;
      if (i == spaces) return false;
      start = spaces;
    }
    link.assign(t.substr(start, i - start));
    end = i;
    return true;
  }
  return false;
}

bool has_control(std::string_view text) {
  // The cast matters where char is signed: without it, the bytes of non-ASCII UTF-8 characters
  // would be negative and count as controls.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// The text cut before its 2,000,001st UTF-8 character.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut therefore falls
    // on a lead byte and leaves the last kept character whole: "aéb" with a limit of 2 gives "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

}  // namespace

bool standard_windows_font(std::string_view lowered_face) {
  // Matched on the whole name, so a face that merely begins with a listed family, such as "arial
  // narrow", is still looked for.
  static const std::unordered_set<std::string_view> k_standard = {
      "arial", "arial black", "bahnschrift", "calibri", "cambria", "cambria math", "candara", "comic sans ms",
      "consolas", "constantia", "corbel", "courier new", "ebrima", "franklin gothic medium", "gabriola", "gadugi",
      "georgia", "impact", "ink free", "javanese text", "leelawadee ui", "lucida console", "lucida sans unicode",
      "malgun gothic", "marlett", "microsoft himalaya", "microsoft jhenghei", "microsoft new tai lue",
      "microsoft phagspa", "microsoft sans serif", "microsoft tai le", "microsoft yahei", "microsoft yi baiti",
      "mingliu-extb", "mongolian baiti", "ms gothic", "mv boli", "myanmar text", "nirmala ui", "palatino linotype",
      "segoe mdl2 assets", "segoe print", "segoe script", "segoe ui", "segoe ui emoji", "segoe ui historic",
      "segoe ui symbol", "segoe ui variable", "simsun", "sitka", "sylfaen", "symbol", "tahoma", "times new roman",
      "trebuchet ms", "verdana", "webdings", "wingdings", "yu gothic"};
  return k_standard.count(lowered_face) != 0;
}

MediaReadiness media_readiness_for(RewriteContext& ctx, std::string_view path) {
  // The key is the path text as given, so two spellings of one file are examined separately. A
  // stored answer is not refreshed during the rewrite, even if the file changes.
  const std::string key(path);
  auto found = ctx.readiness_cache.find(key);
  if (found == ctx.readiness_cache.end())
    found = ctx.readiness_cache.emplace(key, media_readiness(ctx.folder, path)).first;
  return found->second;
}

Json& media_cache(RewriteContext& ctx, std::string_view path, std::string_view reference,
                  std::string_view cache_path, bool add_reference) {
  const MediaReadiness r = media_readiness_for(ctx, path);
  // A caller's cache path is taken as it stands. Otherwise the name comes from the content, so two
  // identical files with the same extension share one entry, while the same bytes as .jpg and
  // .jpeg get two.
  std::string where(cache_path);
  if (where.empty()) {
    // A private file's extension is withheld along with its path.
    const std::string ext = r.state == k_state_private ? std::string() : cache_extension(r.path);
    const std::string name =
        !r.sha256.empty() ? r.sha256 : "unavailable-" + kvcore::sha256_hex(r.path.empty() ? reference : r.path);
    where = std::string(k_cache_prefix) + name + ext;
  }
  // The first file seen under a cache path fixes the entry's digest, size and status. A later one
  // under the same path only adds to the lists.
  auto found = ctx.cache_index.find(where);
  if (found == ctx.cache_index.end()) {
    Json entry = json_make_object();
    entry.set("cache_path", json_make_string(where));
    entry.set("sha256", r.sha256.empty() ? Json() : json_make_string(r.sha256));
    entry.set("size", r.sha256.empty() ? Json() : json_make_number_u64(r.size));
    entry.set("status", json_make_string(r.state));
    entry.set("source_paths", RewriteContext::empty_array());
    entry.set("references", RewriteContext::empty_array());
    ctx.files.values.push_back(std::move(entry));
    // The index holds a position, not a pointer, because growing ctx.files may move its entries.
    found = ctx.cache_index.emplace(where, ctx.files.size() - 1).first;
  }
  Json& entry = ctx.files.values[found->second];
  auto add_once = [](Json& list, const std::string& text) {
    for (const Json& v : list.values)
      if (v.kind == Json::k_string && v.text == text) return;
    list.values.push_back(json_make_string(text));
  };
  // Paths are appended in order of sight, so the first is the file the digest was taken from;
  // import_bundle_build reads that one.
  if (!r.path.empty()) add_once(entry.require("source_paths"), r.path);
  // The receiving side refuses a reference named twice, so each is recorded once.
  if (add_reference) add_once(entry.require("references"), std::string(reference));
  return entry;
}

void cache_path_rewrite(RewriteContext& ctx, Json& settings, std::string_view field, std::string_view location,
                        std::string_view cache_path) {
  const Json& value = settings.member(field);
  if (value.kind != Json::k_string || value.text.empty()) return;
  const LocalPath local = file_url_local(value.text);
  if (!local.local || local.path.empty()) return;
  const std::string reference = json_pointer_escape(location, field);
  const Json& entry = media_cache(ctx, local.path, reference, cache_path, true);
  // Copied, so that the manifest entry keeps its own cache path when the setting takes the value.
  Json copy = entry.member("cache_path");
  settings.set(field, std::move(copy));
}

// Tries a match at each position and resumes where the last one ended, so matches do not overlap.
// Repeated links are kept; media_cache merges them later.
std::vector<std::string> page_links(std::string_view text) {
  std::vector<std::string> links;
  std::string link;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = 0;
    if (link_at(text, i, link, end)) {
      links.push_back(link);
      i = end;
    } else {
      ++i;
    }
  }
  return links;
}

void browser_assets(RewriteContext& ctx, Json& settings, std::string_view location) {
  const LocalPath local = file_url_local(settings.member("local_file").as_string());
  if (!local.local || local.path.empty()) return;
  const MediaReadiness page = media_readiness_for(ctx, local.path);
  const std::string lowered = ascii_lowered(page.path);
  const bool html = lowered.size() >= 5 && (lowered.ends_with(".html") || lowered.ends_with(".htm"));
  // A page that is not ready, or a file that is no HTML page, is cached as ordinary media with no
  // search for links.
  if (page.state != k_state_ready || !html) {
    cache_path_rewrite(ctx, settings, "local_file", location, "");
    return;
  }
  const std::string folder = folder_of(page.path);
  // The name depends on the page's folder, not on the page, so two pages in one folder share a web
  // folder and the assets they have in common. For /srv/page/index.html, the link img/a.png ends
  // up as img/a.png beside index.html, and relative links keep working.
  const std::string web = std::string(k_cache_prefix) + "web-" + kvcore::sha256_hex(kvcore::locale_lower(folder)).substr(0, 16);
  const std::string page_cache = web + "/" + std::string(file_name_of(page.path));
  cache_path_rewrite(ctx, settings, "local_file", location, page_cache);

  // The page is read once more; when it changed since its digest was taken, its links are not
  // trusted to be the ones that will travel.
  kvos::File f = kvcore::open_read_nofollow(page.path);
  if (!f) return;
  // Calls media_readiness directly, since media_readiness_for would return the stored answer and
  // could not show a change. On a mismatch the page keeps its entry and just its links are left
  // out.
  const MediaReadiness again = media_readiness(ctx.folder, page.path);
  if (again.state != k_state_ready || again.sha256 != page.sha256) return;
  std::string bytes(std::min<std::uint64_t>(page.size, k_page_max_bytes), '\0');
  const std::int64_t n = f.read_full(bytes.data(), bytes.size());
  if (n < 0) return;
  bytes.resize(static_cast<std::size_t>(n));
  const std::string reference = json_pointer_escape(location, "local_file");
  for (std::string link : page_links(first_characters(bytes, k_page_max_chars))) {
    // Decoding comes before the tests below, so that they see the real characters: "%2Fx/a.png"
    // becomes "/x/a.png" and is skipped as absolute.
    link = kvcore::percent_decode(kvcore::trim_all_space(link));
    if (link.empty() || has_url_scheme(link) || link[0] == '/' || link[0] == '\\') continue;
    // Cache paths travel as JSON text and name files on the other side: UTF-8 without controls.
    if (!kvcore::is_valid_utf8(link) || has_control(link)) continue;
    // Done before resolving, so that Windows-style separators count as folder steps.
    std::replace(link.begin(), link.end(), '\\', '/');
    const std::string resolved = native_resolve(folder, link);
    // A matching prefix is not enough: with the folder /srv/page, the path /srv/page2/x starts
    // with the same text, but the character after it is '2' and not '/', so it is skipped.
    if (resolved.size() <= folder.size() + 1 || resolved.compare(0, folder.size(), folder) != 0 ||
        (folder != "/" && resolved[folder.size()] != '/'))
      continue;  // outside the page's folder (or the folder itself)
    if (resolved == page.path) continue;
    // The root folder already ends in its slash, so one character is cut there; elsewhere the
    // folder and the slash after it go. /srv/page/img/a.png leaves img/a.png.
    const std::string relative = resolved.substr(folder == "/" ? 1 : folder.size() + 1);
    Json& entry = media_cache(ctx, resolved, reference, web + "/" + relative, false);
    // An asset shared by several pages stays with the page that recorded it first.
    if (!entry.has("bundle_of")) entry.set("bundle_of", json_make_string(page_cache));
  }
}

void font_lookup(RewriteContext& ctx) {
  for (const std::string& face : ctx.font_faces) {
    const std::string lowered = ascii_lowered(face);
    if (standard_windows_font(lowered)) continue;
    const std::string key = font_key(lowered);
    // A face without letters or digits would match every font file.
    if (key.empty()) continue;
    for (const std::string& folder : ctx.font_folders) {
      if (path_class(folder) || !kvos::is_absolute_path(folder) || linked_folder_state(folder) != k_state_ready) continue;
      std::vector<kvos::DirEntry> entries;
      if (!kvos::list_dir(folder, &entries)) continue;
      // Sorted by name so that the manifest order does not depend on how the system lists the
      // folder.
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
      for (const kvos::DirEntry& e : entries) {
        if (e.info.type == kvos::FileType::directory || !kvcore::is_valid_utf8(e.name) || has_control(e.name)) continue;
        const std::size_t dot = e.name.find_last_of('.');
        if (dot == std::string::npos) continue;
        const std::string ext = ascii_lowered(std::string_view(e.name).substr(dot));
        if (ext != ".ttf" && ext != ".otf" && ext != ".ttc") continue;
        // A prefix match, to bring in the styles of a family: "Open Sans" gives "opensans", which
        // fits OpenSans-Bold.ttf. Other families whose names begin the same way match too.
        if (!font_key(ascii_lowered(std::string_view(e.name).substr(0, dot))).starts_with(key)) continue;
        // The file name alone forms the cache path, so equal names in two folders share an entry,
        // and the earlier folder supplies its digest. A file that matches two faces is listed
        // once.
        media_cache(ctx, kvcore::path_join(folder, e.name), "", "korvanel-cache/fonts/" + e.name, false);
      }
    }
  }
}

ImportBundle import_bundle_build(const Json& collection, const Json& manifest) {
  ImportBundle bundle;
  unsigned char id[16];
  if (!kvcore::random_bytes(id, sizeof id)) throw std::runtime_error("Invalid import");
  bundle.transfer_id = kvcore::hex_encode_str(id, sizeof id);
  // A copy, because source_paths is erased from the entries below and the caller's manifest must
  // keep them.
  Json files = manifest.member("files");
  if (files.kind != Json::k_array || files.size() > k_import_files_max) throw std::runtime_error("Invalid import");
  // Slots 0 and 1 are held for the collection and the manifest, whose digests are known only at
  // the end. File blobs follow, so files[i] is the source of blobs[i + 2].
  bundle.blobs.resize(2);
  std::unordered_set<std::string> digests;
  for (Json& entry : files.values) {
    const std::string where = entry.member("cache_path").as_string();
    if (!cache_path_ok(where)) throw std::runtime_error("Invalid import");
    const std::string digest = entry.member("sha256").as_string();
    // Entries without a digest have no content to send. Entries that share one add a single blob,
    // yet each stays in the manifest under its own cache path.
    if (!digest.empty() && digests.insert(digest).second) {
      const Json& paths = entry.member("source_paths");
      if (paths.kind != Json::k_array || paths.size() == 0) throw std::runtime_error("Invalid import");
      const std::uint64_t size = entry.require_int("size");
      bundle.blobs.push_back({digest, size});
      bundle.files.push_back(paths.values[0].as_string());
    }
    // Must follow the read above. It runs for every entry, including those that add no blob, so
    // that local paths stay out of the text that is sent.
    entry.erase("source_paths");
  }
  Json sent = json_make_object();
  sent.set("version", json_make_number("1"));
  sent.set("files", std::move(files));
  bundle.manifest = sent.to_string();
  bundle.collection = collection.to_string();
  // Digest and size are taken from the serialised texts stored in the bundle, so those texts must
  // not change after this point.
  bundle.blobs[0] = {kvcore::sha256_hex(bundle.collection), bundle.collection.size()};
  bundle.blobs[1] = {kvcore::sha256_hex(bundle.manifest), bundle.manifest.size()};
  // Writes the completed list out and reads it back, dropping the result; it has to come after
  // slots 0 and 1 are filled.
  blob_list_read(blob_list_json(bundle.blobs));
  return bundle;
}

}  // namespace kvobsimport
