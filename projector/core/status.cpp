/*
 * Turns a status snapshot into one line of JSON, built by hand key by key into a buffer of limited
 * size. The snapshot is copied raw, so the rules on what may be shown are applied here: session
 * fields are blanked without an active session, and the outcome of a request is given only once
 * the newest one has finished. Text goes through quoted, which does the escaping.
 */
#include "projector/core/status.h"

#include <cstdio>
#include <cstring>

#include "projector/core/projector_text.h"

namespace kvproj {
namespace {

// Appends whole pieces only: a piece that would not fit is left out.
class Out {
 public:
  void raw(const std::string& piece) {
    // The total stays below kStatusBytes. The results list is one piece, so it goes in whole or
    // not at all.
    if (text_.size() + piece.size() < kStatusBytes) text_ += piece;
  }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

std::string quoted(const char* s, std::size_t n) {
  std::string q = "\"";
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u00%02x", c);
      q += esc;
    } else {
      q += static_cast<char>(c);
    }
  }
  q += '"';
  return q;
}
std::string quoted(const std::string& s) { return quoted(s.data(), s.size()); }
std::string number(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(v));
  return b;
}
const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string status_json(const StatusSnapshot& s) {
  Out out;
  const auto key = [&out](const char* name, const std::string& value, bool first = false) {
    out.raw(std::string(first ? "{" : ",") + "\"" + name + "\":" + value);
  };
  // With request 3 queued and 2 finished, the ok flag and error of 2 are held back here but remain
  // in the results list.
  const bool done_is_last = s.request_done == s.request;
  key("session", quoted(s.session), true);
  if (out.text().empty()) out.raw("{");
  key("request", number(s.request));
  key("request_done", number(s.request_done));
  key("request_ok", boolean(done_is_last && s.request_ok && s.request_done != 0));
  key("request_error", quoted(done_is_last ? s.done_error : std::string()));
  std::string results = "[";
  bool first = true;
  for (const RequestResult& r : s.results) {
    // Slots not yet written have request 0. The rest come out in slot order, which is not number
    // order once the ring has wrapped.
    if (r.request == 0) continue;
    char head[96];
    std::snprintf(head, sizeof head, "%s{\"request\":%llu,\"ok\":%s,\"error\":", first ? "" : ",",
                  static_cast<unsigned long long>(r.request), boolean(r.ok));
    results += head;
    results += quoted(r.error, strnlen(r.error, kErrorBytes));
    results += "}";
    first = false;
  }
  results += "]";
  key("results", results);
  key("active", boolean(s.active));
  key("target", quoted(s.active ? s.target : std::string()));
  key("placement", quoted(s.active ? s.placement : std::string()));
  key("width", number(s.active ? s.width : 0));
  key("height", number(s.active ? s.height : 0));
  // Exact needs display, client and drawn sizes to agree: 1920x1080 in all three passes, while a
  // client height of 1079 fails. The zero test keeps a window without a size from passing.
  const bool exact = s.active && s.exact_flag && s.width != 0 && s.height != 0 && s.width == s.client_w &&
                     s.height == s.client_h && s.width == s.drawn_w && s.height == s.drawn_h;
  key("exact", boolean(exact));
  key("suspended", boolean(s.active && s.suspended));
  key("color_space", quoted(s.active && s.color_space >= 0 ? std::string(colorspace_name(s.color_space)) : std::string()));
  key("coll_gen", number(s.coll_gen));
  key("switching", boolean(s.switching));
  key("window_title", quoted(std::string(kWindowTitle)));
  out.raw("}");
  // text() returns a reference, so without the move the string would be copied out of the local
  // buffer.
  return std::move(out.text());
}

}  // namespace kvproj
