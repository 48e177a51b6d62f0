/*
 * Keeps one small settings record in a text file and lets a panel request change it. Loading
 * checks the file as bytes, then hands the text to the parser, which accepts a record only if the
 * shared validity check passes; saving runs the same check before formatting, so what is written
 * can be read back. The request handler builds on these: it loads the current record, overlays the
 * requested fields, validates, saves, and only then decides on a restart. A failed load or parse
 * gives a default record, never a half-filled one.
 */
#include "receiver/core/live_role.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/file.h"
#include "receiver/core/files.h"
#include "receiver/core/json.h"
#include "receiver/core/paths.h"
#include "receiver/core/text.h"

namespace kvcore {
namespace {

constexpr std::string_view k_file = "live-role.txt";

// The C library's reading of a whole text as a floating-point number: leading white space allowed,
// nothing after the number. Anything beyond ASCII cannot be part of a number.
bool read_number(std::string_view text, double* out) {
  if (text.empty()) return false;
  // strtod stops at a NUL, so without this check "5\0x" would read as 5.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') return false;
  const std::string copy(text);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // Refuses text with no number at all and text with a rest, such as "5 " or "1x". The words inf
  // and nan do convert, so callers apply their own range checks.
  if (end == copy.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

bool read_number(std::u16string_view text, double* out) {
  std::string ascii;
  for (char16_t c : text) {
    if (c >= 0x80) return false;
    ascii.push_back(static_cast<char>(c));
  }
  return read_number(std::string_view(ascii), out);
}

bool endpoint_char(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return true;
  return std::u16string_view(u"#&-.\\_{}").find(c) != std::u16string_view::npos;
}

int mix_lane(std::u16string_view key) {
  if (key == u"game") return 0;
  if (key == u"mic") return 7;
  if (key.size() == 4 && key.substr(0, 3) == u"app" && key[3] >= u'0' && key[3] <= u'5') return 1 + (key[3] - u'0');
  return -1;
}

bool same_record(const LiveRole& a, const LiveRole& b) {
  return a.standalone == b.standalone && a.endpoint == b.endpoint && a.offset_ms == b.offset_ms && a.mix == b.mix;
}

std::string error_reply(int& status, int code, std::string_view message) {
  return kvobsimport::json_error_reply(status, code, message);
}

}  // namespace

LiveRole live_role_load(const std::string& data_folder, bool* ok) {
  bool dummy = true;
  bool& good = ok ? *ok : dummy;
  good = true;
  // Without a data folder there is no saved role; a relative name would read the current folder.
  if (data_folder.empty()) return {};
  kvos::OpenOptions o;
  o.read = true;
  o.share = kvos::Share::read;
  o.no_follow = true;  // a link in place of the file is refused
  kvos::ErrorCode e = kvos::err::none;
  kvos::File f = kvos::File::open(path_join(data_folder, k_file), o, &e);
  if (!f) {
    // Only an absent file or folder counts as a good load of the defaults; other open failures, a
    // refused link among them, clear the flag.
    good = e == kvos::err::file_not_found || e == kvos::err::path_not_found;
    return {};
  }
  kvos::FileInfo info;
  char buf[k_live_role_file_limit];
  // The buffer is exactly as large as the limit, so a read that fills it means 2048 bytes or more
  // and is refused below; 2047 bytes is the largest file accepted. Anything but a regular file
  // takes the same path through -1.
  const std::int64_t n = f.info(&info) && info.type == kvos::FileType::regular ? f.read_full(buf, sizeof buf) : -1;
  f.reset();
  if (n < 0 || n >= static_cast<std::int64_t>(sizeof buf)) {
    good = false;
    return {};
  }
  const std::string_view bytes(buf, static_cast<std::size_t>(n));
  if (!is_valid_utf8(bytes)) {
    good = false;
    return {};
  }
  return live_role_parse(wide_from_utf8(bytes), &good);
}

LiveRole live_role_parse(std::u16string_view text, bool* ok) {
  bool dummy = false;
  bool& good = ok ? *ok : dummy;
  // Stays false until the very end, so each early return below reports failure and hands back a
  // fresh default record.
  good = false;
  LiveRole role;
  bool seen_role = false, seen_endpoint = false, seen_offset = false, seen_mix = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(u'\n', start);
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // Splits at the first '=' only: "mix=game=1" gives the key mix and the value "game=1".
    const std::size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos) return {};
    const std::u16string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == u"role") {
      if (seen_role) return {};
      seen_role = true;
      if (value == u"obs")
        role.standalone = false;
      else if (value == u"standalone")
        role.standalone = true;
      else
        return {};
    } else if (key == u"endpoint") {
      if (seen_endpoint) return {};
      seen_endpoint = true;
      role.endpoint = value;
    } else if (key == u"offset_ms") {
      if (seen_offset || !read_number(value, &role.offset_ms)) return {};
      seen_offset = true;
    } else if (key == u"mix") {
      if (seen_mix) return {};
      seen_mix = true;
      role.mix = value;
    } else {
      return {};  // an unknown key, a byte order mark before the first key among them
    }
  }
  if (!seen_role || !live_role_valid(role)) return {};
  good = true;
  return role;
}

bool live_role_parse_mix(std::u16string_view mix, LaneGain lanes[k_mix_lanes]) {
  std::size_t pos = 0;
  while (pos < mix.size()) {
    std::size_t end = mix.find(u',', pos);
    if (end == std::u16string_view::npos) end = mix.size();
    const std::u16string_view item = mix.substr(pos, end - pos);
    // After a trailing comma pos equals the size and the loop ends, while in "game=1,,mic=1" the
    // second comma yields an empty item that fails.
    pos = end + 1;
    const std::size_t eq = item.find(u'=');
    if (eq == std::u16string_view::npos) return false;  // the empty item among them
    const int lane = mix_lane(item.substr(0, eq));
    double gain = 0;
    // The range is written as a negated "inside" test so that nan, for which both comparisons are
    // false, is refused. The lane is checked here too, before it is used as an index.
    if (!read_number(item.substr(eq + 1), &gain) || !(gain >= 0.0 && gain <= 4.0) || lane < 0) return false;
    lanes[lane].gain = static_cast<float>(gain);
    lanes[lane].on = gain > 0;
  }
  return true;
}

bool live_role_valid(const LiveRole& role) {
  if (role.endpoint.size() > k_live_role_endpoint_max) return false;
  for (char16_t c : role.endpoint)
    if (!endpoint_char(c)) return false;
  if (!role.mix.empty()) {
    LaneGain scratch[k_mix_lanes];
    if (role.mix.size() > k_live_role_mix_max || !live_role_parse_mix(role.mix, scratch)) return false;
  }
  return std::isfinite(role.offset_ms) && std::fabs(role.offset_ms) <= k_live_role_offset_max;
}

std::u16string live_role_format(const LiveRole& role) {
  char offset[32];
  // How an exact half prints depends on printf's rounding; offsets from live_role_set are already
  // whole by now.
  std::snprintf(offset, sizeof offset, "%.0f", role.offset_ms);
  std::u16string out = u"role=";
  out += role.standalone ? u"standalone" : u"obs";
  out += u"\r\nendpoint=" + role.endpoint + u"\r\noffset_ms=" + wide_from_utf8(offset) + u"\r\nmix=" + role.mix + u"\r\n";
  return out;
}

bool live_role_save(const std::string& data_folder, const LiveRole& role) {
  if (!live_role_valid(role) || data_folder.empty()) return false;
  const std::string bytes = utf8_from_wide_b(live_role_format(role));
  if (bytes.empty()) return false;
  return write_file_atomic_flush(path_join(data_folder, k_file), bytes);
}

std::string live_role_set(std::string_view body, int& status, const LiveRoleProcess& process) {
  kvobsimport::Json request;
  try {
    request = kvobsimport::json_parse(body);
  } catch (const std::runtime_error&) {
    return error_reply(status, 400, "Expected a role.");
  }
  if (request.kind != kvobsimport::Json::k_object) return error_reply(status, 400, "Expected a role.");
  for (const std::string& key : request.keys)
    if (key != "role" && key != "endpoint" && key != "offset_ms") return error_reply(status, 400, "Unknown setting.");
  const kvobsimport::Json& role = request.member("role");
  if (role.kind != kvobsimport::Json::k_string || (role.text != "obs" && role.text != "standalone"))
    return error_reply(status, 400, "Choose OBS or Without OBS.");

  const LiveRole current = live_role_load(process.data_folder);  // an unusable file counts as the defaults
  // Starting from the saved record keeps whatever the request leaves out, and it always keeps the
  // mix, as mix is not an accepted key.
  LiveRole next = current;
  next.standalone = role.text == "standalone";
  if (request.has("endpoint")) {
    const kvobsimport::Json& endpoint = request.member("endpoint");
    if (endpoint.kind != kvobsimport::Json::k_string) return error_reply(status, 400, "That speaker isn't valid.");
    std::u16string wide;
    if (is_valid_utf8(endpoint.text)) wide = wide_from_utf8(endpoint.text);
    // Invalid UTF-8 leaves wide empty although the request text is not, which is the sign of
    // failure. An empty endpoint is accepted and selects the default device.
    if (!endpoint.text.empty() && wide.empty()) return error_reply(status, 400, "That speaker isn't valid.");
    next.endpoint = wide;
  }
  if (request.has("offset_ms")) {
    const kvobsimport::Json& offset = request.member("offset_ms");
    double value = 0;
    if (offset.kind != kvobsimport::Json::k_number || !read_number(std::string_view(offset.text), &value) ||
        !std::isfinite(value))
      return error_reply(status, 400, "That sync value isn't valid.");
    // Rounded before the range check, so 2000.4 is stored as 2000, while 2000.6 becomes 2001 and
    // is refused.
    next.offset_ms = std::round(value);  // halves away from zero
  }
  if (!live_role_valid(next)) return error_reply(status, 400, "That speaker or sync value isn't valid.");
  if (!live_role_save(process.data_folder, next)) return error_reply(status, 500, "Could not save the choice on this PC.");

  const bool running_standalone = process.standalone_active && process.standalone_active();
  // A change of mode always needs a restart. Within standalone mode a changed field does too;
  // beside OBS a new endpoint or offset is only saved. Running standalone with 13 stored, a
  // request for 13 gives no restart and one for 12 does.
  const bool restart = running_standalone != next.standalone || (next.standalone && !same_record(next, current));
  if (!restart) return "{\"ok\":1,\"restart\":\"none\"}";
  // Reached only after the save has succeeded. An unset callback reads as deferred, like one that
  // returns false.
  const bool now = process.restart_receiver && process.restart_receiver("Live role");
  return now ? "{\"ok\":1,\"restart\":\"now\"}" : "{\"ok\":1,\"restart\":\"deferred\"}";
}

}  // namespace kvcore
