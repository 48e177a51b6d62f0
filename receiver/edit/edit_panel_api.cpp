// The panel's edit routes: the streaming PC's user turns the gaming PC's edit grant on or off, stops
// a session, restores the checkpoint saved on opening, lists the browser sources with a web link
// and pastes a link into one. The streaming PC's own requests go through the relay like the gaming
// PC's, so they wait their turn on the request channel and are refused the same way.
#include <algorithm>
#include <cstring>

#include "receiver/core/json.h"
#include "receiver/edit/edit_rx.h"

namespace kvedrx {

namespace {

using kvobsimport::Json;
using kvobsimport::json_quote;

// substr stops at the end of the text, so a text shorter than the prefix compares unequal instead
// of reading on.
bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

const char kTooLarge[] = "{\"error\":\"Request too large.\"}";
const char kTimeout[] = "{\"error\":\"OBS didn't answer. Check OBS before trying again.\",\"code\":\"timeout\"}";

std::string method_error(int& status) {
  status = 405;
  return "{\"error\":\"method\"}";
}

// An object of exactly the named members, or a null value.
Json object_of(std::string_view body, std::initializer_list<std::string_view> names) {
  Json j = kvobsimport::json_try_parse(body);
  // An equal count together with each name being present rules out extra members. The callers do
  // not test for the null value; they rely on its members not having the kind they ask for.
  if (j.kind != Json::k_object || j.keys.size() != names.size()) return Json{};
  for (std::string_view n : names)
    if (!j.has(n)) return Json{};
  return j;
}

// Zeroing has to come before clear, which sets the size to 0 and would leave the loop nothing to
// do. The volatile pointer keeps the compiler from dropping writes to memory that is not read
// again.
void wipe(std::string& s) {
  // The link may be a private address: its copies do not outlive the request.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Only an answer to a change carries "ok"; a plain query leaves it out.
std::string grant_reply(bool ok, const std::string& name, const GrantNow& g) {
  return std::string("{") + (ok ? "\"ok\":1," : "") + "\"name\":" + json_quote(name) +
         ",\"on\":" + (g.on ? "true" : "false") + ",\"since\":" + std::to_string(g.since) + "}";
}

EditRequest internal_request(const char* kind, char letter) {
  EditRequest r;
  r.kind = kind;
  r.letter = letter;
  return r;
}

}  // namespace

// Accepts exactly one member, "on", with a boolean value; 1 or "true" is refused. The caller's
// variable is written only on success.
bool parse_edit_grant_body(std::string_view body, bool& on) {
  const Json j = object_of(body, {"on"});
  if (j.member("on").kind != Json::k_bool) return false;
  on = j.member("on").as_bool();
  return true;
}

bool parse_edit_restore_body(std::string_view body, std::string& ck) {
  const Json j = object_of(body, {"ck"});
  const Json& v = j.member("ck");
  // api_edit_restore puts this id into its message without quoting it, so the check here must
  // admit only ids that can stand inside a JSON string.
  if (v.kind != Json::k_string || !is_checkpoint_id(v.text)) return false;
  ck = v.text;
  return true;
}

// Both limits are in bytes: 36 for the source and 1 to 2048 for the link. The parsed values are
// overwritten on the refusing path as well as on the accepting one.
bool parse_edit_paste_body(std::string_view body, std::string& source, std::string& link) {
  Json j = object_of(body, {"source", "link"});
  const Json& s = j.member("source");
  const Json& l = j.member("link");
  if (s.kind != Json::k_string || s.text.size() != 36 || l.kind != Json::k_string || l.text.empty() ||
      l.text.size() > 2048) {
    for (Json& v : j.values) wipe(v.text);
    return false;
  }
  // s and l refer into j, so they have to be copied out before its values are wiped.
  source = s.text;
  link = l.text;
  for (Json& v : j.values) wipe(v.text);
  return true;
}

// Text that is not JSON, or a code that is missing or not a string, gives an empty string, which
// callers treat as a code they do not know.
std::string answer_code(std::string_view answer) {
  const Json j = kvobsimport::json_try_parse(answer);
  const Json& c = j.member("code");
  return c.kind == Json::k_string ? c.text : std::string();
}

// Turns a refusal from the relay into the panel's own wording and HTTP status. Codes without a
// case of their own become 409 "Not now." with the code passed on, so the panel still sees what
// was refused.
std::string edit_output_error_json(std::string_view answer, int& status) {
  const std::string code = answer_code(answer);
  if (code == "timeout") {
    status = 504;
    return kTimeout;
  }
  if (code == "obs_closed" || code == "old_plugin") {
    status = 503;
    return "{\"error\":\"Open OBS with Korvanel on this PC.\",\"code\":\"" + code + "\"}";
  }
  if (code == "bad_field") {
    status = 501;
    return "{\"error\":\"This isn't in your Korvanel yet. Your backup stays on this PC.\",\"code\":\"not_available\"}";
  }
  status = 409;
  // An empty code, or one longer than 24 bytes, is replaced by "refused" so that the panel gets a
  // short code in either case.
  std::string out = "{\"error\":\"Not now.\",\"code\":" +
                    json_quote(code.empty() || code.size() > 24 ? std::string("refused") : code);
  if (code == "output") {
    const std::string which = kvobsimport::json_try_parse(answer).member("which").as_string();
    // The value comes from the answer, so only names on this list go on to the panel; anything
    // else becomes "other_output".
    const bool known = which == "recording" || which == "replay" || which == "vcam" || which == "projector" ||
                       which == "other_output";
    out += ",\"which\":" + json_quote(known ? which : std::string("other_output"));
  }
  return out + "}";
}

// GET reports the grant and POST changes it. The paired PC is looked up once at the start, so the
// check, the save and the reply all speak of the same one.
std::string Rx::api_edit_grant(std::string_view method, std::string_view body_in, int& status) {
  status = 200;
  if (method != "GET" && method != "POST") return method_error(status);
  std::string kid, name;
  std::uint64_t who = 0;
  const bool peer = current_peer && current_peer(kid, name, who);
  if (method == "GET") {
    if (!peer) return "{\"name\":\"\",\"on\":false,\"since\":0}";
    return grant_reply(false, name, grant_now ? grant_now(kid) : GrantNow{});
  }
  if (body_in.size() > 256) {
    status = 413;
    return kTooLarge;
  }
  std::string body(body_in);
  // The body may also name the peer that the panel was showing. That member is cut out before
  // parsing, since the parser accepts "on" alone: {"on":true,"who":42} becomes {"on":true}. The
  // leading comma means that it is found only behind another member.
  const std::string guard = ",\"who\":";
  const std::size_t at = body.find(guard);
  if (at != std::string::npos) {
    std::size_t end = at + guard.size();
    while (end < body.size() && end - (at + guard.size()) < 19 && body[end] >= '0' && body[end] <= '9') ++end;
    const std::size_t digits = end - (at + guard.size());
    if (digits > 0) {
      // At most 19 digits were taken, and the largest such number is below 2^64, so stoull cannot
      // overflow.
      const std::uint64_t named = std::stoull(body.substr(at + guard.size(), digits));
      body.erase(at, end - at);
      // Another PC may have been paired since the page was drawn, and the user would then grant
      // control to one they did not see. Only turning on is refused for this; turning off goes
      // ahead whatever was named.
      if (peer && named != who && body.find("true") != std::string::npos) {
        status = 409;
        return "{\"error\":\"Your paired Gaming PC changed. Check the name, then press Turn on control again.\","
               "\"code\":\"changed\"}";
      }
    }
  }
  bool on = false;
  // The body is judged before the pairing, so a malformed request gets 400 even when no PC is
  // paired.
  if (!parse_edit_grant_body(body, on)) {
    status = 400;
    return "{\"error\":\"Expected on: true or false\"}";
  }
  if (!peer) {
    status = 409;
    return "{\"error\":\"Pair your Gaming PC first.\",\"code\":\"not_paired\"}";
  }
  // A missing set_grant counts as a failed save. When turning on fails, nothing more happens; when
  // turning off fails, the running session is still stopped and "off":1 tells the panel so.
  if (!set_grant || !set_grant(kid, on)) {
    status = 500;
    if (on) return "{\"error\":\"Couldn't save this on your Streaming PC. Try again.\",\"code\":\"storage\"}";
    stop();
    return "{\"error\":\"Control is switched off, but your Streaming PC could not save that. It may come back on "
           "after a restart; turn it off again then.\",\"code\":\"storage\",\"off\":1}";
  }
  if (log_line) log_line(std::string("edit grant ") + (on ? "on" : "off"));
  // Withdrawing the grant also ends a session in progress; otherwise it would run on under a grant
  // that is gone.
  if (!on) stop();
  return grant_reply(true, name, grant_now ? grant_now(kid) : GrantNow{});
}

std::string Rx::api_edit_stop(std::string_view method, std::string_view, int& status) {
  status = 200;
  if (method != "POST") return method_error(status);
  const std::string answer = stop();
  // Success is recognised by the start of the answer, so the members after the type do not matter;
  // anything else is treated as an error answer.
  if (starts(answer, "{\"t\":\"edit.stopped\"")) return "{\"ok\":1}";
  return edit_output_error_json(answer, status);
}

std::string Rx::api_edit_restore(std::string_view method, std::string_view body, int& status) {
  status = 200;
  if (method != "POST") return method_error(status);
  if (body.size() > 256) {
    status = 413;
    return kTooLarge;
  }
  std::string ck;
  if (!parse_edit_restore_body(body, ck)) {
    status = 400;
    return "{\"error\":\"Expected ck\"}";
  }
  // A restore is refused while a session is running, and this is checked before the relay is
  // asked.
  if (busy()) {
    status = 409;
    return "{\"error\":\"Stop adjusting first.\",\"code\":\"editing\"}";
  }
  const std::string answer = relay(internal_request("edit.restore", 'x'),
                                   "{\"t\":\"edit.restore\",\"v\":1,\"ck\":\"" + ck + "\"}", {}, 0, true, 0);
  if (starts(answer, "{\"t\":\"edit.restored\"")) return "{\"ok\":1}";
  return edit_output_error_json(answer, status);
}

std::string Rx::api_edit_links(std::string_view method, std::string_view, int& status) {
  status = 200;
  if (method != "GET") return method_error(status);
  const std::string answer = relay(internal_request("edit.links", 'c'), "{\"t\":\"edit.links\",\"v\":1}", {}, 0, true, 0);
  if (!starts(answer, "{\"t\":\"edit.links\"")) return edit_output_error_json(answer, status);
  const Json j = kvobsimport::json_try_parse(answer);
  // The answer began like a list but does not parse as a whole, for instance because it was cut
  // short; it is reported as a timeout and not as an empty list.
  if (j.kind == Json::k_null) {
    status = 504;
    return kTimeout;
  }
  std::string out = "{\"list\":[";
  int written = 0;
  const Json& list = j.member("list");
  if (list.kind == Json::k_array)
    for (const Json& e : list.values) {
      // The limit counts entries written, so malformed ones that are skipped do not use up any of
      // the 32.
      if (written >= 32) break;
      const Json& uuid = e.member("uuid");
      const Json& name = e.member("name");
      if (e.kind != Json::k_object || uuid.kind != Json::k_string || uuid.text.size() != 36 ||
          name.kind != Json::k_string || name.text.empty() || name.text.size() > 128)
        continue;
      // The old count decides about the comma: the first entry gets none and each later one does,
      // even when entries between them were skipped.
      if (written++) out += ",";
      out += "{\"uuid\":" + json_quote(uuid.text) + ",\"name\":" + json_quote(name.text) + "}";
    }
  out += "]";
  const Json& more = j.member("more");
  std::uint64_t n = 0;
  // The host's count of further sources is passed on only between 1 and 99,999; entries left out
  // by the loop above are not added to it.
  if (more.kind == Json::k_number && more.as_int(n) && n >= 1 && n <= 99999) out += ",\"more\":" + std::to_string(n);
  return out + "}";
}

std::string Rx::api_edit_paste(std::string_view method, std::string_view body, int& status) {
  status = 200;
  if (method != "POST") return method_error(status);
  // This allows 256 bytes beyond the longest link of 2,048, for the 36-byte source and the JSON
  // around both.
  if (body.size() > 2304) {
    status = 413;
    return "{\"error\":\"That link is too long.\",\"code\":\"range\"}";
  }
  std::string source, link;
  if (!parse_edit_paste_body(body, source, link)) {
    status = 400;
    return "{\"error\":\"Expected source and link\"}";
  }
  // The source was checked only for its length, so it is quoted like the link before it goes into
  // the message.
  std::string text = "{\"t\":\"edit.paste\",\"v\":1,\"source\":" + json_quote(source) + ",\"link\":" + json_quote(link) + "}";
  // Each copy is overwritten as soon as its last use is over: the link once the message holds it,
  // and the message once the relay has returned.
  wipe(link);
  const std::string answer = relay(internal_request("edit.paste", 'c'), text, {}, 0, true, 0);
  wipe(text);
  if (starts(answer, "{\"t\":\"edit.pasted\"")) {
    // The log notes only that a paste worked, without the link or the source.
    if (log_line) log_line("edit paste ok");
    return "{\"ok\":1}";
  }
  // Three refusals belong to pasting and get their own wording here; all others fall through to
  // the shared mapping.
  const std::string code = answer_code(answer);
  if (code == "range") {
    status = 400;
    return "{\"error\":\"That doesn't look like a web link. Paste one that starts with https://\",\"code\":\"range\"}";
  }
  if (code == "locked") {
    status = 409;
    return "{\"error\":\"This source already has a link. Change it in OBS on this PC.\",\"code\":\"locked\"}";
  }
  if (code == "gone") {
    status = 409;
    return "{\"error\":\"That source is no longer in OBS.\",\"code\":\"gone\"}";
  }
  return edit_output_error_json(answer, status);
}

// Finds the handler by exact path. The method is left to each handler, so a known path with the
// wrong method gives 405 and only an unknown path gives 404.
std::string edit_panel_route(std::string_view path, std::string_view method, std::string_view body, int& status) {
  Rx& rx = edit_rx();
  if (path == "/api/edit-grant") return rx.api_edit_grant(method, body, status);
  if (path == "/api/edit-stop") return rx.api_edit_stop(method, body, status);
  if (path == "/api/edit-restore") return rx.api_edit_restore(method, body, status);
  if (path == "/api/edit-links") return rx.api_edit_links(method, body, status);
  if (path == "/api/edit-paste") return rx.api_edit_paste(method, body, status);
  status = 404;
  return "{\"error\":\"not found\"}";
}

}  // namespace kvedrx
