/*
 * Decides which panel requests are answered and with what, from the raw request head and the
 * values held in Server. A page request carrying the visit key is answered with a redirect that
 * sets the cookie, and the request that follows gets the page with the API token filled in; API
 * calls then prove themselves by that token. Static bodies come through the server's file hook,
 * and panel_file_hook here supplies the identity picture or a listed file from the UI folder.
 * new_visit_key has to run before static_reply or has_visit_cookie can accept a visitor, since an
 * empty key matches nobody.
 */
#include "receiver/panel/panel_access.h"

#include <array>
#include <cstdio>

#include "platform/file.h"
#include "platform/install_words.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/secrets.h"

namespace kvhttp {
namespace {

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The characters the rest of a keyed address may keep through the redirect.
bool redirect_char_ok(char c) {
  // Line breaks are outside this set, so text copied from the query cannot end the Location header
  // and begin another one.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("%._~&=+-!*'()").find(c) != std::string_view::npos;
}

// Paths are compared whole against this list, so a file merely lying in the UI folder is not
// served until its path is added here.
constexpr std::array<std::string_view, 7> kPanelFiles = {"/live.html", "/kv.css", "/kv.js",
                                                         "/fixit-data.js", "/fixit.js", "/kv-explain.js",
                                                         "/vod-guide.html"};

constexpr std::string_view kForbiddenPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Korvanel</title></head><body>"
    "<p style=\"font-family:system-ui;margin:2em\">To open the panel, start Korvanel again: the running "
    "receiver then opens its window.</p></body></html>";

Reply text_reply(int status, std::string_view body) { return Reply{status, "text/plain", std::string(body), {}}; }

}  // namespace

// Pages need only a matching Host, port included. API calls are held to Origin and Sec-Fetch-Site
// as well, but an absent one passes because not every client sends them; an Origin of "null" is
// refused.
bool check_request_origin(const Server& server, std::string_view head, bool api) {
  const std::string p = std::to_string(server.port);
  const std::string host = header_value(head, "Host");
  if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
  if (!api) return true;
  const std::string origin = header_value(head, "Origin");
  if (!origin.empty() && origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) return false;
  const std::string site = header_value(head, "Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  return true;
}

bool api_token_ok(const Server& server, std::string_view head) {
  // Without this, an empty header value would equal an empty token and pass.
  if (server.token.empty()) return false;
  const std::string given = header_value(head, "X-KV-Token");
  // The sizes are compared first because ct_equal gets one length for both buffers.
  return given.size() == server.token.size() && kvcore::ct_equal(given.data(), server.token.data(), given.size());
}

// Walks the Cookie header part by part and compares name and value as one string. With "a=1;
// kv_live=K" the first part fails, then the space before the second is dropped and "kv_live=K"
// matches.
bool has_visit_cookie(const Server& server, std::string_view head) {
  if (server.visit_key.empty()) return false;
  const std::string wanted = server.cookie_name + "=" + server.visit_key;
  const std::string cookies = header_value(head, "Cookie");
  std::string_view rest(cookies);
  for (;;) {
    const std::size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() == wanted.size() && kvcore::ct_equal(part.data(), wanted.data(), part.size())) return true;
    if (semi == std::string_view::npos) return false;
    rest.remove_prefix(semi + 1);
  }
}

// The key in memory changes even when no file is configured or the write fails; key_written is
// true only after a successful write. Cookies holding the previous key stop matching at once.
void new_visit_key(Server& server) {
  server.visit_key = kvcore::random_hex_token();
  server.key_written = false;
  if (server.key_file.empty()) return;
  // A secret: owner-only, and replaced in one step so that the OBS dock never reads half a key.
  server.key_written = kvcore::write_file_atomic(server.key_file, server.visit_key + "\n");
}

const char* content_type_for(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html; charset=utf-8";
  if (ends_with(path, ".css")) return "text/css; charset=utf-8";
  if (ends_with(path, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  return nullptr;
}

std::string_view forbidden_page() { return kForbiddenPage; }

// The order matters: unknown types and suspicious paths end in 404 before the hook runs, and only
// HTML that contains the token marker goes on to the key and cookie checks. Other files are served
// without either.
Reply static_reply(const Server& server, std::string_view path_in, std::string_view query, std::string_view head) {
  const std::string path = path_in == "/" ? std::string("/index.html") : std::string(path_in);
  const char* type = content_type_for(path);
  if (!type) return text_reply(404, "not found");
  if (path.find("..") != std::string::npos || path.find('\\') != std::string::npos) return text_reply(404, "not found");
  std::string body;
  if (!server.file_hook || !server.file_hook(path, body)) return text_reply(404, "not found");
  const std::string_view content_type(type);
  const std::size_t marker = body.find(kTokenMarker);
  if (content_type.rfind("text/html", 0) != 0 || marker == std::string::npos)
    return Reply{200, type, std::move(body), {}};

  const std::string key = "k=" + server.visit_key;
  // The key must be the whole query or be followed by "&", so a longer value that merely starts
  // with the key does not count.
  const bool keyed = !server.visit_key.empty() && (query == key || query.rfind(key + "&", 0) == 0);
  if (keyed) {
    // With key "k=abc" and query "k=abc&tab=2", rest becomes "tab=2" and the redirect goes to the
    // path plus "?tab=2".
    std::string rest = query.size() > key.size() ? std::string(query.substr(key.size() + 1)) : std::string();
    for (char c : rest)
      if (!redirect_char_ok(c)) {
        // One unsuitable character drops the whole remainder; the redirect still happens, to the
        // bare path.
        rest.clear();
        break;
      }
    Reply r{302, "text/plain", {}, {}};
    // No lifetime is given, so the cookie lasts for the browser session. HttpOnly keeps it from
    // page scripts, and no-referrer keeps the keyed address out of later Referer headers.
    r.extra_headers = "Location: " + path + (rest.empty() ? "" : "?" + rest) + "\r\nSet-Cookie: " + server.cookie_name +
                      "=" + server.visit_key + "; Path=/; HttpOnly; SameSite=Lax\r\nReferrer-Policy: no-referrer\r\n";
    return r;
  }
  if (has_visit_cookie(server, head)) {
    // Only the first marker in the page is replaced.
    body.replace(marker, kTokenMarker.size(), "<script>window.KV_TOKEN='" + server.token + "'</script>");
    return Reply{200, type, std::move(body), {}};
  }
  return Reply{403, "text/html; charset=utf-8", std::string(kForbiddenPage), {}};
}

// Eight bytes become the 16 hex digits of the name, and the last two choose the size. The
// remainder by 56 gives 0 to 55, so each side is 8 to 63 pixels: a byte of 200 gives 8 + 32 = 40.
bool make_identity_picture(PanelFiles& files) {
  unsigned char b[10];
  if (!kvcore::random_bytes(b, sizeof b)) return false;
  files.dock_hex = kvcore::hex_encode(b, 8);
  files.dock_path = "/dock-" + files.dock_hex + ".svg";
  files.dock_width = 8 + b[8] % 56;
  files.dock_height = 8 + b[9] % 56;
  files.dock_svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(files.dock_width) +
                   "\" height=\"" + std::to_string(files.dock_height) + "\"/>";
  return true;
}

std::string dock_file_text(const PanelFiles& files) {
  return files.dock_hex + " " + std::to_string(files.dock_width) + " " + std::to_string(files.dock_height) + "\n";
}

// The picture is answered before the UI folder is looked at, so it works even when the folder is
// missing. The body is written only on success.
bool panel_file_hook(const PanelFiles& files, std::string_view path, std::string& body) {
  if (!files.dock_path.empty() && path == files.dock_path) {
    body = files.dock_svg;
    return true;
  }
  bool known = false;
  for (std::string_view f : kPanelFiles) known = known || f == path;
  if (!known || files.ui_root.empty()) return false;
  kvos::FileInfo folder;
  if (!kvos::path_info(files.ui_root, false, &folder) || folder.type != kvos::FileType::directory) return false;
  const std::string file_path = files.ui_root + std::string(path);
  // Only a plain file is opened: a link is refused, and a pipe or device would block the read.
  kvos::FileInfo entry;
  if (!kvos::path_info(file_path, false, &entry) || entry.type != kvos::FileType::regular) return false;
  kvos::OpenOptions o;
  o.read = true;
  o.share = kvos::Share::read;
  o.no_follow = true;
  kvos::File f = kvos::File::open(file_path, o);
  if (!f) return false;
  kvos::FileInfo info;
  // Type and size are taken again from the open handle, because the path may have come to name
  // something else since the check above.
  if (!f.info(&info) || info.type != kvos::FileType::regular) return false;
  if (info.size < 1 || info.size > kPanelFileLimit) return false;
  std::string bytes(static_cast<std::size_t>(info.size), '\0');
  // A file that shrank after its size was taken gives a short read and is refused rather than
  // served cut off.
  if (f.read_full(bytes.data(), bytes.size()) != static_cast<std::int64_t>(bytes.size())) return false;
  body = std::move(bytes);
  return true;
}

// For "/a/b/c/prog" this tries "/a/b/c/ui-kv" and otherwise returns "/a/b/c/../../ui-kv", which is
// "/a/ui-kv". The second is returned without a check that it exists, so callers use
// ui_folder_present. A path with no folder part gives an empty string.
std::string default_ui_root(const std::string& program_path) {
  // Windows names its programs with either separator; this host's own is the one it gives.
  const std::size_t slash =
      kvos::path_separator == '/' ? program_path.rfind('/') : program_path.find_last_of(std::string("/") + kvos::path_separator);
  const std::string folder = slash == std::string::npos ? std::string() : program_path.substr(0, slash);
  if (folder.empty()) return {};
  const std::string beside = folder + "/ui-kv";
  kvos::FileInfo info;
  if (kvos::path_info(beside, true, &info) && info.type == kvos::FileType::directory) return beside;
  return folder + "/../../ui-kv";
}

bool ui_folder_present(const PanelFiles& files) {
  kvos::FileInfo info;
  return !files.ui_root.empty() && kvos::path_info(files.ui_root, true, &info) &&
         info.type == kvos::FileType::directory;
}

// The folder name is escaped one character at a time, so an "&" that an escape adds is not escaped
// again, and a name such as "a<b" shows as text. An empty root is shown as "(none)".
std::string missing_pages_page(const std::string& ui_root) {
  std::string folder;
  for (char c : ui_root.empty() ? std::string("(none)") : ui_root) {
    switch (c) {
      case '&': folder += "&amp;"; break;
      case '<': folder += "&lt;"; break;
      case '>': folder += "&gt;"; break;
      case '"': folder += "&quot;"; break;
      default: folder.push_back(c);
    }
  }
  return "<!doctype html><meta charset=\"utf-8\"><title>Korvanel</title>"
         "<body style=\"font-family:system-ui;margin:2em;background:#101116;color:#f4f4f5\">"
         "<h1 style=\"font-size:20px\">Korvanel's panel pages are missing</h1>"
         "<p>The receiver runs, but the folder with its panel pages (ui-kv) is not at " + folder +
         ". " + kvos::reinstall_hint_html() + ", then restart OBS or the receiver.</p></body>\n";
}

}  // namespace kvhttp
