// The checks of one edit.* message: the kinds the relay knows, the members each may carry and the
// form of every member's value.

#include "receiver/core/json.h"
#include "receiver/edit/edit_rx.h"

namespace kvedrx {

namespace {

using kvobsimport::Json;

// One row per message kind. parse_edit_request copies letter and has_seq into the request, and
// Rx::relay later uses the letter to post the message and to choose the slot its answer is read
// from. A required name has to stand in allowed too, or the message is refused either way.
struct EditKind {
  const char* kind;
  char letter;
  std::vector<const char*> allowed;
  std::vector<const char*> required;
  bool has_seq;
};

// Built once, on the first call. edit.meters lists nothing as required because its two members
// come both or not at all, which a row can't express; parse_edit_request checks that itself.
const std::vector<EditKind>& kinds() {
  static const std::vector<EditKind> table = {
      {"edit.meters", 'm', {"meta", "from"}, {}, false},
      {"edit.switch", 'w', {"scene", "ctx", "program", "req"}, {"scene", "ctx", "program", "req"}, false},
      {"edit.mute", 'e', {"source", "muted", "ctx", "req"}, {"source", "muted", "ctx", "req"}, false},
      {"edit.vcam", 'v', {"on", "ctx", "req"}, {"on", "ctx", "req"}, false},
      {"edit.eye", 'y', {"scene", "item", "source", "on", "ctx", "req"},
       {"scene", "item", "source", "on", "ctx", "req"}, false},
      {"edit.volume", 'd', {"scene", "source", "db", "ctx", "req"}, {"scene", "source", "db", "ctx", "req"}, false},
      {"edit.index", 'i', {}, {}, false},
      {"edit.items", 'j', {}, {}, false},
      {"edit.revoke", 'z', {}, {}, false},
      {"edit.open", 'p', {}, {}, false},
      {"edit.checkpoints", 'k', {}, {}, false},
      {"edit.scene", 's', {"sid", "scene"}, {"sid", "scene"}, false},
      {"edit.sources", 'l', {"sid"}, {"sid"}, false},
      {"edit.attach", 't', {"sid", "key"}, {"sid", "key"}, false},
      {"edit.close", 'c', {"sid", "key", "how"}, {"sid", "key"}, false},
      {"edit.op", 'o', {"sid", "key", "seq", "base_rev", "op"}, {"sid", "key", "seq", "op"}, true},
      {"edit.undo", 'u', {"sid", "key", "seq", "base_rev"}, {"sid", "key", "seq"}, true},
      {"edit.redo", 'r', {"sid", "key", "seq", "base_rev"}, {"sid", "key", "seq"}, true},
      {"edit.undo_all", 'a', {"sid", "key", "seq"}, {"sid", "key", "seq"}, true},
      {"edit.frame", 'f', {"scene"}, {}, false},
      {"edit.restore", 'x', {"ck"}, {"ck"}, false},
  };
  return table;
}

bool hex_lower(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool digits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A JSON number without fraction or exponent that reads whole as an unsigned decimal.
bool integer(const Json& v, std::uint64_t max, std::uint64_t* out = nullptr) {
  if (v.kind != Json::k_number || v.text.find_first_of(".eE") != std::string::npos) return false;
  std::uint64_t n = 0;
  // A refusal leaves *out alone, so the caller's starting value stands.
  if (!v.as_int(n) || n > max) return false;
  if (out) *out = n;
  return true;
}

bool text_of(const Json& v, std::size_t lo, std::size_t hi) {
  return v.kind == Json::k_string && v.text.size() >= lo && v.text.size() <= hi;
}

// Whole decibels from -100 to 20. The sign comes off first and at most three digits may follow, so
// n can't overflow: "-100" becomes 100 and then -100, which passes, while "21" and "-5.5" fail.
bool db_ok(const Json& v) {
  if (v.kind != Json::k_number) return false;
  std::string_view t = v.text;
  const bool minus = !t.empty() && t[0] == '-';
  if (minus) t.remove_prefix(1);
  if (t.empty() || t.size() > 3) return false;
  int n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  const int value = minus ? -n : n;
  return value >= -100 && value <= 20;
}

// The form hangs on the member's name alone, whatever the message kind. An unknown name is
// refused, so a name added to the table in kinds() needs a branch here as well.
bool field_ok(std::string_view name, const Json& v) {
  if (name == "from") return integer(v, 64);
  if (name == "db") return db_ok(v);
  if (name == "item") return integer(v, 999999999999ull);
  if (name == "meta" || name == "req" || name == "sid") return v.kind == Json::k_string && hex_lower(v.text, 16);
  if (name == "on" || name == "muted") return v.kind == Json::k_bool;
  if (name == "source") return v.kind == Json::k_string && v.text.size() == 36;
  // Lengths count bytes, so a name with multi-byte UTF-8 characters reaches 64 with fewer
  // characters.
  if (name == "scene" || name == "ctx" || name == "program" || name == "base_rev") return text_of(v, 1, 64);
  if (name == "how") return text_of(v, 0, 16);
  if (name == "key") return v.kind == Json::k_string && hex_lower(v.text, 32);
  // The limit is 2^53, which fits the signed 64-bit seq it is cast to later.
  if (name == "seq") return integer(v, 9007199254740992ull);
  if (name == "op") return v.kind == Json::k_object;
  if (name == "ck") return v.kind == Json::k_string && is_checkpoint_id(v.text);
  return false;
}

}  // namespace

// Eight digits, a dash, six digits, a dash and eight lower-case hex digits: 8+1+6+1+8 = 24. The
// length test comes first because the indexes and substr calls after it count on 24 bytes. Only
// the form is checked, so 99999999-999999-ffffffff passes.
bool is_checkpoint_id(std::string_view t) {
  return t.size() == 24 && digits(t.substr(0, 8), 8) && t[8] == '-' && digits(t.substr(9, 6), 6) && t[15] == '-' &&
         hex_lower(t.substr(16), 8);
}

// Fills out step by step, so after a false return out.seq may already be set and the caller can
// name it in the refusal. True with newer_version set means that just the kind and the version
// were looked at.
bool parse_edit_request(std::string_view message, EditRequest& out) {
  out = EditRequest{};
  if (message.empty() || message.size() > 16384) return false;
  Json j;
  try {
    j = kvobsimport::json_parse(message);
  } catch (const std::exception&) {
    return false;
  }
  if (j.kind != Json::k_object) return false;
  const Json& t = j.member("t");
  if (t.kind != Json::k_string) return false;
  std::uint64_t seq = 0;
  // Read before the kind is looked up, so even a message of unknown kind can be refused with its
  // number. A known kind without has_seq gets -1 below, which edit_refused_json leaves out.
  if (integer(j.member("seq"), 9007199254740992ull, &seq)) out.seq = static_cast<std::int64_t>(seq);
  const EditKind* row = nullptr;
  for (const EditKind& k : kinds())
    if (t.text == k.kind) row = &k;
  if (!row) return false;
  out.kind = row->kind;
  out.letter = row->letter;
  out.has_seq = row->has_seq;
  if (!row->has_seq) out.seq = -1;
  std::uint64_t v = 0;
  // No upper limit here: a high version must reach the newer_version branch and not be refused as
  // malformed. Zero is refused.
  if (!integer(j.member("v"), ~0ull, &v) || v == 0) return false;
  // Stops before the member checks, because a newer version may carry members this table doesn't
  // list.
  if (v > 1) {
    out.newer_version = true;
    return true;
  }
  if (row->letter == 'm' && j.has("from") != j.has("meta")) return false;
  for (std::size_t i = 0; i < j.keys.size(); ++i) {
    const std::string& name = j.keys[i];
    // Both were checked above and stand in no row, so without this skip every message would be
    // refused.
    if (name == "t" || name == "v") continue;
    bool allowed = false;
    for (const char* a : row->allowed) allowed = allowed || name == a;
    if (!allowed || !field_ok(name, j.values[i])) return false;
    if (name == "sid") out.sid = j.values[i].text;
    // The operation's name comes from the inner object. If it isn't a string, op_name stays empty
    // and edit_kind_allowed turns the message down.
    if (name == "op") {
      const Json& op_t = j.values[i].member("t");
      if (op_t.kind == Json::k_string) out.op_name = op_t.text;
    }
  }
  for (const char* r : row->required)
    if (!j.has(r)) return false;
  return true;
}

// Narrower than the table in kinds(): edit.redo, edit.undo_all, edit.sources, edit.checkpoints and
// edit.restore parse but are not carried. An edit.op is judged by its inner name.
bool edit_kind_allowed(const EditRequest& r) {
  if (r.kind == "edit.op")
    return r.op_name == "item.transform" || r.op_name == "item.visible" || r.op_name == "item.reorder";
  static const char* const carried[] = {"edit.index",  "edit.items", "edit.revoke", "edit.meters", "edit.frame",
                                        "edit.switch", "edit.open",  "edit.mute",   "edit.vcam",   "edit.eye",
                                        "edit.volume", "edit.scene", "edit.attach", "edit.close",  "edit.undo"};
  for (const char* k : carried)
    if (r.kind == k) return true;
  return false;
}

// Compares text instead of parsing JSON: a fixed head, 16 hex digits and one of four tails. Since
// r is built apart, out stays at its defaults on refusal.
bool parse_soundcheck_request(std::string_view m, SoundcheckRequest& out) {
  out = SoundcheckRequest{};
  static constexpr std::string_view head = "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"";
  // The head has 37 characters and the clip 16, which makes the lower bound of 53 and keeps both
  // substr calls below in range.
  if (m.size() < 53 || m.size() > 112 || m.substr(0, head.size()) != head) return false;
  const std::string_view clip = m.substr(head.size(), 16);
  if (!hex_lower(clip, 16)) return false;
  const std::string_view rest = m.substr(head.size() + 16);
  SoundcheckRequest r;
  r.clip = std::string(clip);
  if (rest == "\",\"do\":\"start\"}") {
    r.action = 0;
  } else if (rest == "\",\"do\":\"poll\"}") {
    r.action = 1;
  } else if (rest == "\",\"do\":\"cancel\"}") {
    r.action = 3;
  } else {
    static constexpr std::string_view get = "\",\"do\":\"get\",\"part\":";
    if (rest.substr(0, get.size()) != get || rest.size() < get.size() + 2 || rest.back() != '}') return false;
    // Cuts off the closing brace: a tail ending in "part":7} leaves 7.
    const std::string_view num = rest.substr(get.size(), rest.size() - get.size() - 1);
    if (num.empty() || num.size() > 2) return false;
    std::uint32_t part = 0;
    for (char c : num) {
      if (c < '0' || c > '9') return false;
      part = part * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // Parts run from 0 to 31.
    if (part >= 32) return false;
    r.action = 2;
    r.part = part;
  }
  // Written out again it must read the same: no leading zero, no blank, nothing else.
  if (soundcheck_request_json(r) != m) return false;
  out = std::move(r);
  return true;
}

// Writes code and which as they are, without escaping, so callers must pass text free of quotes,
// backslashes and control characters. A negative seq is left out, 0 is written: code rate with seq
// 7 gives {"t":"edit.refused","v":1,"seq":7,"code":"rate"}.
std::string edit_refused_json(std::string_view code, std::int64_t seq, std::string_view which) {
  std::string out = "{\"t\":\"edit.refused\",\"v\":1";
  if (seq >= 0) out += ",\"seq\":" + std::to_string(seq);
  out += ",\"code\":\"";
  out += code;
  out += '"';
  if (!which.empty()) {
    out += ",\"which\":\"";
    out += which;
    out += '"';
  }
  return out + "}";
}

// A frame request that yields no picture gets this form instead of edit.refused; why is not
// escaped either.
std::string edit_frame_none_json(std::string_view why) {
  return "{\"t\":\"edit.frame\",\"v\":1,\"none\":true,\"why\":\"" + std::string(why) + "\"}";
}

}  // namespace kvedrx
