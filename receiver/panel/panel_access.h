#pragma once
// Which panel requests may reach the server at all, which may call the API, which static files
// exist and how a page learns the API token. Three values work together, made fresh at each start:
// the API token (memory only), carried by every /api/ request in "X-KV-Token"; the visit key,
// written to panel.key and carried once in a page address as k=; and the cookie "kv_live" holding
// the visit key, set by the redirect that takes the key out of the address. Only a visitor with the
// cookie gets a page with the token filled in.
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/panel/http_server.h"

namespace kvhttp {

inline constexpr std::string_view kTokenMarker = "<!--KV_TOKEN-->";
inline constexpr std::uint64_t kPanelFileLimit = 4194303;  // a file of 4 MiB or more is not served

// Host (and for API requests Origin and Sec-Fetch-Site) name this server, so that neither another
// site's page nor a rebound host name reaches it.
bool check_request_origin(const Server& server, std::string_view head, bool api);
// The API token check: "X-KV-Token" equals the token (never the cookie in its place).
bool api_token_ok(const Server& server, std::string_view head);
// The request carries the cookie kv_live=<visit key>.
bool has_visit_cookie(const Server& server, std::string_view head);
// A fresh visit key, written to the key file ("%s\n", owner-only, replaced in one step).
void new_visit_key(Server& server);

// By the end of the path: html, css, js, svg, png; nullptr for anything else.
const char* content_type_for(std::string_view path);

// One reply of the server, before it is sent.
struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string extra_headers;
};
// The reply to a request for a non-API path: the file, the key's redirect, the page with the
// token, the 403 page or 404.
Reply static_reply(const Server& server, std::string_view path, std::string_view query, std::string_view head);
// The page a visitor without the cookie gets in place of a page that needs it.
std::string_view forbidden_page();

// The files of this run: the UI folder and the identity picture that the OBS dock checks before it
// hands the visit key to a server (its size is in panel.dock).
struct PanelFiles {
  std::string ui_root;    // empty: no panel file exists
  std::string dock_path;  // "/dock-" + 16 hex + ".svg"
  std::string dock_svg;
  std::string dock_hex;
  int dock_width = 0, dock_height = 0;
};
// Draws the identity picture from 10 random bytes; false when the random source failed.
bool make_identity_picture(PanelFiles& files);
// The text of panel.dock: "<16 hex> <width> <height>\n".
std::string dock_file_text(const PanelFiles& files);
// The innermost static file hook: the identity picture, or one of the six panel files read from
// the UI folder (neither the folder nor the file a link; 1 to 4,194,303 bytes).
bool panel_file_hook(const PanelFiles& files, std::string_view path, std::string& body);
// The UI folder when none is given: the program's folder + "/ui-kv" when that exists, else the
// program's folder + "/../../ui-kv".
std::string default_ui_root(const std::string& program_path);
// Whether the UI folder is there (a link to a folder counts here; its files are refused one by one).
bool ui_folder_present(const PanelFiles& files);
// The page served for "/live.html" when the UI folder is missing: what is missing and what to do.
std::string missing_pages_page(const std::string& ui_root);

}  // namespace kvhttp
