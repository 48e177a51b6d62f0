/*
 * Turns request lines into field values and reply texts, and reads or filters the lines of the
 * settings text, working on strings alone with no state of its own. Fields are found through
 * kvd_json_find and kvd_json_number, so no JSON tree is built. A settings line is an id, a tab and
 * then its fields. kvd_settings_parse and kvd_settings_kept share one id test, so the lines the
 * first reads are among those the second drops.
 */
#include "plugin/dongle/dongle_text.h"

#include <algorithm>
#include <cmath>

#include "plugin/dongle/dongle_util.h"

namespace kvdongle {
namespace {

// Calls f(line without its LF, whether it had one) for every line of the text.
template <typename F>
void each_line(std::string_view text, F f) {
  // "a\nb" gives ("a", true) and then ("b", false). A text that ends in LF yields no empty line
  // after it, and an empty text makes no call.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    const bool has_lf = end != std::string_view::npos;
    if (!has_lf) end = text.size();
    f(text.substr(at, end - at), has_lf);
    at = has_lf ? end + 1 : end;
  }
}

// The tab after the id is part of the match, so an id that is only the beginning of a longer one
// doesn't take that one's line.
bool starts_with_id(std::string_view line, std::string_view id) {
  return line.size() > id.size() && line.substr(0, id.size()) == id && line[id.size()] == '\t';
}

}  // namespace

std::string dongle_json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string dongle_ok_reply(std::string_view extra) {
  std::string r = "{\"t\":\"ok\",\"ok\":true";
  r.append(extra);
  r += '}';
  return r;
}

std::string dongle_error_reply(std::string_view message) {
  return "{\"t\":\"error\",\"ok\":false,\"error\":\"" + dongle_json_escape(message) + "\"}";
}

bool kvd_json_text(std::string_view line, std::string_view name, std::size_t max, std::string* out) {
  const std::size_t at = kvd_json_find(line, name);
  if (at == std::string_view::npos || at >= line.size() || line[at] != '"') return false;
  std::string_view rest = line.substr(at + 1);
  // With no closing quote find gives npos, and the min turns that into the whole rest.
  rest = rest.substr(0, std::min(rest.find('"'), rest.size()));
  out->assign(rest.substr(0, max));
  return true;
}

std::string kvd_command_kind(std::string_view line) {
  std::string kind;
  kvd_json_text(line, "t", 31, &kind);
  return kind;
}

KvdSetRequest kvd_parse_set(std::string_view line) {
  KvdSetRequest r;
  if (kvd_json_text(line, "sel", 63, &r.text)) {
    r.field = KvdSetRequest::sel;
  } else if (kvd_json_text(line, "range", 63, &r.text)) {
    r.field = KvdSetRequest::range;
  } else if (kvd_json_number(line, "buffer", r.value)) {
    r.field = KvdSetRequest::buffer;
  } else if (kvd_json_number(line, "offset_ms", r.value)) {
    r.field = KvdSetRequest::offset;
  } else if (kvd_json_number(line, "check", r.value)) {
    r.field = KvdSetRequest::check;
  } else {
    // With none of the fields above present the request stays at flags. has_done tells a missing
    // "done" from one that is false.
    double v = 0;
    r.has_done = kvd_json_number(line, "done", v);
    r.done = r.has_done && v != 0;
    v = 0;
    r.add_to_scene = kvd_json_number(line, "add_to_scene", v) && v != 0;
  }
  return r;
}

void kvd_settings_parse(std::string_view text, std::string_view id, KvdSavedSettings& out) {
  each_line(text, [&](std::string_view line, bool) {
    if (!starts_with_id(line, id)) return;
    const std::string_view rest = line.substr(id.size() + 1);
    double v = 0;
    // Each value is checked before it is stored, so a bad one leaves what an earlier line or the
    // caller put there. A NaN fails the comparison too.
    if (kvd_json_number(rest, "offset_ms", v) && std::fabs(v) <= 500) out.offset_ms = v;
    if (kvd_json_number(rest, "buffer", v) && (v == 1 || v == 2)) out.buffer = static_cast<int>(v);
    if (kvd_json_number(rest, "done", v)) out.done = v != 0;
    if (kvd_json_number(rest, "in_scene", v)) out.in_scene = v != 0;
    std::string range;
    if (kvd_json_text(rest, "range", 15, &range) && (range == "full" || range == "limited"))
      out.range = range == "full" ? 1 : 2;
  });
}

std::string kvd_settings_kept(std::string_view old_text, std::string_view id) {
  std::string kept;
  each_line(old_text, [&](std::string_view line, bool has_lf) {
    // The line end counts: "x" with its LF is 2 bytes and goes, "ab" with its LF is 3 and stays.
    // Blank lines, with or without a CR, vanish this way.
    if (line.size() + (has_lf ? 1 : 0) <= 2 || starts_with_id(line, id)) return;
    kept.append(line);
    kept += '\n';  // a last line without one gets it, so the new line stays a line of its own
  });
  return kept;
}

}  // namespace kvdongle
