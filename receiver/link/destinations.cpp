/*
 * Keeps a list of streaming destinations with their stream keys in one protected file, and builds
 * the JSON messages that show, change or report on them. A save runs through dest_set: counter
 * check, gate, opening the sealed text, strict parsing, a look for keys inside server addresses,
 * merging with stored keys, writing, then the apply hook. A view runs through dest_list_message,
 * which tells whether a key is stored but leaves the key out. The gate spans a whole save, the
 * file lock one stretch of file work, and the state lock just the sender check. platforms_json
 * stands apart and reads live status from a block that OBS state is published in.
 */
#include "receiver/link/destinations.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "platform/protect.h"
#include "receiver/core/crypto.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/json.h"
#include "receiver/core/json_flat.h"
#include "receiver/core/log.h"
#include "receiver/core/secrets.h"
#include "receiver/link/link_labels.h"

namespace kvlink {
namespace {

constexpr std::string_view k_not_intact = "The platform list didn't arrive intact. Try again.";
constexpr std::string_view k_obs_later = "OBS picks it up when it's open.";
constexpr std::size_t k_message_cap = 159;  // the reasons are cut to a 160-byte buffer

// Used in place of a plain clear(), which would leave the key bytes behind in released memory.
void wipe_list(DestList& list) {
  for (DestEntry& e : list) kvcore::wipe_string(e.key);
  list.clear();
}

// --- the strict reader ---

class Reader {
 public:
  // Holds a view, so the text has to outlive the reader. The position moves forward only and stays
  // at or below the text size, which keeps the substr calls in range.
  explicit Reader(std::string_view t) : t_(t) {}
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n')) ++i_;
  }
  bool at_end() const { return i_ >= t_.size(); }
  // Gives a zero byte at the end of the text, so take() on a real character simply fails there and
  // callers need no separate end check.
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // A string without control bytes or backslashes: 1 read, 0 a string that holds one (read past),
  // -1 no string here or unterminated.
  int string(std::string& out) {
    if (!take('"')) return -1;
    const std::size_t end = t_.find('"', i_);
    if (end == std::string_view::npos) return -1;
    out.assign(t_.substr(i_, end - i_));
    i_ = end + 1;
    for (char c : out)
      if (static_cast<unsigned char>(c) < 0x20 || c == '\\') return 0;
    return 1;
  }
  // Matches a prefix without looking at what follows. In "trueish" the word true is taken, and the
  // caller then fails on the i, where it expects a comma or a closing bracket.
  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // A run of number characters; empty when none.
  std::string_view number() {
    // The zero-byte test in the loop is needed because strchr also finds the terminator of its own
    // search string, so a zero byte in the text would otherwise count as a number character.
    const std::size_t from = i_;
    while (i_ < t_.size() && std::strchr("0123456789+-.Ee", t_[i_]) && t_[i_] != '\0') ++i_;
    return t_.substr(from, i_ - from);
  }
  // A value that may be skipped: a clean string, true, false, null or a number.
  bool skip_value() {
    if (peek() == '"') {
      std::string s;
      return string(s) == 1;
    }
    if (word("true") || word("false") || word("null")) return true;
    return !number().empty();
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

bool platform_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

std::string text_only_message(std::string_view field) { return std::string(field) + ": text only, without \" or \\"; }
std::string key_message(std::string_view name) {
  return std::string(name.empty() ? "a platform" : name) +
         ": the stream key must be up to 256 printable characters, without \" or \\";
}

enum class Field { name, platform, server, key, enabled, other };
Field field_of(std::string_view k) {
  if (k == "name") return Field::name;
  if (k == "platform") return Field::platform;
  if (k == "server") return Field::server;
  if (k == "key") return Field::key;
  if (k == "enabled") return Field::enabled;
  return Field::other;
}

// One destination object; `error` is set to the message on failure.
bool parse_entry(Reader& r, const DestList& before, DestEntry& e, std::string& error) {
  const std::string malformed = "the platform list is malformed";
  if (!r.take('{')) return error = malformed, false;
  r.ws();
  if (r.take('}')) return error = "every platform needs a name", false;
  // server_ok starts true and is judged with has_server after the loop. The name may follow the
  // server, and waiting lets the message name the entry.
  bool has_name = false, has_server = false, server_ok = true;
  for (;;) {
    r.ws();
    std::string k;
    if (r.string(k) != 1) return error = malformed, false;
    r.ws();
    if (!r.take(':')) return error = malformed, false;
    r.ws();
    const Field f = field_of(k);
    if (f == Field::other) {
      if (!r.skip_value()) return error = malformed, false;
    } else if (f == Field::enabled) {
      if (r.word("true")) {
        e.enabled = true;
      } else if (r.word("false") || r.word("null")) {
        e.enabled = false;
      } else {
        const std::string_view n = r.number();
        if (n.empty()) return error = malformed, false;
        // A number turns the entry on when it has a digit from 1 to 9: 1 and 10 are on, 0 and 0.0
        // are off. dest_list_json writes 1 or 0, so its output reads back the same.
        e.enabled = n.find_first_of("123456789") != std::string_view::npos;
      }
    } else {
      std::string v;
      if (r.peek() != '"' || r.string(v) != 1) return error = text_only_message(k), false;
      switch (f) {
        case Field::name:
          if (v.empty() || v.size() > 48) return error = "a platform name must be 1 to 48 characters", false;
          e.name = v;
          has_name = true;
          break;
        case Field::platform:
          if (v.size() > 16) return error = "unknown platform type", false;
          for (char& c : v) {
            // Lower case matters later: server_may_hold_key compares with names like "twitch"
            // exactly, so "Twitch" has to be stored as "twitch" to get the stricter path rule.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (!platform_char(c)) return error = "unknown platform type", false;
          }
          e.platform = v;
          break;
        case Field::server:
          has_server = true;
          // Starts at 0x21, so a space is refused here, while the key check below starts at 0x20
          // and lets spaces in.
          server_ok = v.size() <= 256 && std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
          e.server = v;
          break;
        case Field::key:
          if (v.size() > 256 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e; })) {
            kvcore::wipe_string(v);
            // The entry's name can be given just when it came before the key in the object;
            // otherwise the message says "a platform".
            return error = key_message(has_name ? e.name : ""), false;
          }
          e.key = v;
          kvcore::wipe_string(v);
          break;
        default:
          break;
      }
    }
    r.ws();
    if (r.take(',')) continue;
    if (r.take('}')) break;
    return error = malformed, false;
  }
  if (!has_name) return error = "every platform needs a name", false;
  // The size must exceed the prefix, so a bare scheme with nothing after it is refused. The scheme
  // is matched in lower case.
  const auto starts = [&](std::string_view p) { return e.server.size() > p.size() && e.server.rfind(p, 0) == 0; };
  if (!has_server || !server_ok || !(starts("rtmp://") || starts("rtmps://")))
    return error = e.name + ": the server must start with rtmp:// or rtmps://", false;
  if (e.server.find('@') != std::string::npos)
    return error = e.name + ": put the stream key in the key box, not in the server", false;
  if (e.platform.empty()) e.platform = "custom";
  // Names must be unique because keep_keys_and_save finds a stored key by name. The comparison is
  // exact, so names that differ in case count as two.
  for (const DestEntry& b : before)
    if (b.name == e.name) return error = "two platforms are named " + e.name, false;
  return true;
}

// An empty array is a valid list, so a save may remove all platforms. A comma must be followed by
// another entry: "[{...},]" fails in parse_entry, which finds a bracket in place of a brace.
bool parse_list(Reader& r, DestList& list, std::string& error) {
  const std::string malformed = "the platform list is malformed";
  if (!r.take('[')) return error = malformed, false;
  r.ws();
  if (r.take(']')) return true;
  for (;;) {
    r.ws();
    // Checked before the next entry is read, so a full list followed by one more entry fails
    // whatever that entry holds.
    if (list.size() == k_dest_max) return error = "too many platforms (at most 6)", false;
    DestEntry e;
    if (!parse_entry(r, list, e, error)) {
      kvcore::wipe_string(e.key);
      return false;
    }
    list.push_back(std::move(e));
    r.ws();
    if (r.take(',')) continue;
    if (r.take(']')) return true;
    return error = malformed, false;
  }
}

// --- hiding keys ---

std::string_view host_of(std::string_view server, std::size_t& host_end) {
  const std::size_t scheme = server.find("://");
  const std::size_t from = scheme + 3;
  host_end = server.find_first_of("/?", from);
  if (host_end == std::string_view::npos) host_end = server.size();
  return server.substr(from, host_end - from);
}

std::string public_server(const DestEntry& e) {
  if (!server_may_hold_key(e.server, e.platform)) return e.server;
  std::size_t host_end = 0;
  host_of(e.server, host_end);
  // Everything after the host is dropped, not just the suspect piece: a path /app/abc becomes
  // /[hidden]. dest_set recognises that marker if the text is sent back as a server.
  return e.server.substr(0, host_end) + "/[hidden]";
}

std::string ok_message(std::size_t count, bool applied, std::string_view text) {
  return "{\"t\":\"dest.ok\",\"count\":" + std::to_string(count) + ",\"applied\":" + (applied ? "1" : "0") +
         ",\"text\":\"" + kvobsimport::json_escape_drop_controls(text) + "\"}";
}

// Steps of a save that need the new list opened and checked: the stored keys carried over, then
// the file. An empty text when saved, else the reason.
std::string keep_keys_and_save(DestList& list, const kvrx::SenderRef& sender) {
  DestServices& svc = dest_services();
  // A state set in the services takes the place of the global one.
  kvrx::State& st = svc.state ? *svc.state : kvrx::state();
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!st.is_active_sender(sender)) return "The active gaming PC changed. Reopen Platforms and try again.";
  }
  // The file work runs outside the state lock, which the feed loop takes for every picture: the
  // OBS request gate, held for the whole save, keeps saves one at a time.
  std::lock_guard<std::mutex> file(dest_file_lock());
  DestList stored;
  // An unreadable file counts as an empty one here. The save goes on and replaces it, but no old
  // keys can be carried over, so each enabled entry has to bring its own.
  if (dest_file_read(dest_path(), stored) < 0)
    kvlog::out("Vive Devaro: the saved platform list could not be read (another Windows user?); starting a new one\n");
  std::string reason;
  for (DestEntry& e : list) {
    bool other_had_key = false;
    // An empty key means "keep the stored one", since the list sent out for viewing doesn't
    // contain keys.
    if (e.key.empty()) {
      for (const DestEntry& s : stored) {
        if (s.name != e.name) continue;
        // The stored key is reused only if server and platform are unchanged too; otherwise a key
        // for one service would be sent to another. Changing the server of "A" and leaving its key
        // empty thus asks for the key again.
        if (s.server == e.server && s.platform == e.platform)
          e.key = s.key;
        else
          other_had_key = !s.key.empty();
        break;
      }
    }
    // A disabled entry may be saved without a key. One enabled entry without a key stops the save
    // before the file is written, so the old file stays as it was.
    if (e.enabled && e.key.empty()) {
      reason = e.name + (other_had_key ? ": the platform or server changed, so enter the stream key again"
                                       : " needs a stream key");
      break;
    }
  }
  wipe_list(stored);
  if (reason.empty() && !dest_file_write(dest_path(), list)) reason = "The streaming PC could not save the platforms";
  return reason;
}

}  // namespace

std::mutex& dest_file_lock() {
  static std::mutex m;
  return m;
}

std::string dest_path() { return kvcore::data_path("destinations.bin"); }

DestServices& dest_services() {
  static DestServices s;
  return s;
}

// Returns 1 when read, 0 when there is no file yet, and -1 when a file is there but can't be used.
// The list is emptied first and again on a bad parse, so callers get entries only with 1.
int dest_file_read(const std::string& path, DestList& list) {
  wipe_list(list);
  kvos::OpenOptions o;
  o.read = true;
  o.no_follow = true;
  kvos::ErrorCode error = 0;
  kvos::File f = kvos::File::open(path, o, &error);
  if (!f) return error == kvos::err::file_not_found || error == kvos::err::path_not_found ? 0 : -1;
  kvos::FileInfo info;
  // The size is checked before the buffer is allocated, so a huge file costs no memory.
  if (!f.info(&info) || info.size < k_dest_file_min || info.size > k_dest_file_max) return -1;
  std::string bytes(static_cast<std::size_t>(info.size), '\0');
  if (f.read_full(bytes.data(), bytes.size()) != static_cast<std::int64_t>(bytes.size()) ||
      bytes.compare(0, 4, k_dest_magic) != 0)
    return -1;
  std::string plain, description;
  const bool opened = kvos::unprotect(std::string_view(bytes).substr(4), &plain, &description);
  // The description sealed with the data must match, so a blob protected for another purpose is
  // refused even if it opens. The text then passes the same strict parser as a sent list.
  const bool ok = opened && description == k_dest_description && dest_list_parse(plain, list);
  kvcore::wipe_string(plain);
  if (!ok) {
    wipe_list(list);
    return -1;
  }
  return 1;
}

// Takes no lock itself; keep_keys_and_save holds dest_file_lock around the call. The clear text is
// wiped before the result of sealing is looked at, so both outcomes drop it.
bool dest_file_write(const std::string& path, const DestList& list) {
  std::string plain = dest_list_json(list, true);
  std::string blob;
  const bool sealed = !plain.empty() && kvos::protect(k_dest_description, plain, &blob);
  kvcore::wipe_string(plain);
  if (!sealed) return false;
  return kvcore::write_file_atomic_flush(path, std::string(k_dest_magic) + blob);
}

// The private form is an object that dest_list_parse reads back and includes the keys. The other
// form is a bare array for showing, with has_key in place of the key and the server passed through
// public_server.
std::string dest_list_json(const DestList& list, bool private_text) {
  std::string out = private_text ? "{\"list\":[" : "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const DestEntry& e = list[i];
    if (i) out += ',';
    // Written as they stand: the reader let no quote, backslash or control byte in.
    out += "{\"name\":\"" + e.name + "\",\"platform\":\"" + e.platform + "\",\"server\":\"";
    if (private_text) {
      out += e.server + "\",\"key\":\"" + e.key + "\",\"enabled\":";
    } else {
      out += public_server(e) + "\",\"has_key\":" + (e.key.empty() ? "0" : "1") + ",\"enabled\":";
    }
    out += e.enabled ? "1}" : "0}";
  }
  out += private_text ? "]}" : "]";
  return out;
}

// Succeeds only for one object with exactly one "list" and nothing but white space after it; other
// fields are skipped if they are plain values. On failure the list is empty and `message`, which
// may be null, gets the reason.
bool dest_list_parse(std::string_view text, DestList& list, std::string* message) {
  wipe_list(list);
  Reader r(text);
  std::string error;
  bool ok = false, has_list = false;
  r.ws();
  if (!r.take('{')) {
    error = "not a list";
  } else {
    // Stands as the reason for each break below, unless parse_list replaces it with a more exact
    // one.
    error = "the platform list is malformed";
    r.ws();
    bool first = true;
    for (;;) {
      r.ws();
      // A closing brace is accepted here just before the first field, so a comma followed by a
      // brace is malformed. An empty object also fails in the end, because it has no list.
      if (first && r.take('}')) break;
      first = false;
      std::string k;
      if (r.string(k) != 1) break;
      r.ws();
      if (!r.take(':')) break;
      r.ws();
      if (k == "list") {
        if (has_list) break;
        has_list = true;
        if (!parse_list(r, list, error)) break;
      } else if (!r.skip_value()) {
        break;
      }
      r.ws();
      if (r.take(',')) continue;
      if (r.take('}')) {
        r.ws();
        ok = r.at_end() && has_list;
        if (ok) error.clear();
      }
      break;
    }
  }
  if (!ok) {
    wipe_list(list);
    if (message) *message = error.substr(0, k_message_cap);
  }
  return ok;
}

// A guess from the shape of the address: a query, the hidden marker, a path piece over 23
// characters, or more than one piece on the four named platforms. For /app/abc two pieces are
// counted, so "twitch" gives true and "custom" false.
bool server_may_hold_key(std::string_view server, std::string_view platform) {
  const std::size_t scheme = server.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::size_t q = server.find('?');
  // The one query let through is exactly "backup=1" on youtube. It is then cut off the path below,
  // so it doesn't add to the length of the last piece.
  if (q != std::string_view::npos && !(platform == "youtube" && server.substr(q + 1) == "backup=1")) return true;
  if (server.find("[hidden]") != std::string_view::npos) return true;
  const std::size_t from = scheme + 3;
  std::size_t slash = server.find('/', from);
  if (slash == std::string_view::npos) return false;
  const std::string_view path = server.substr(slash, (q == std::string_view::npos ? server.size() : q) - slash);
  int pieces = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    // When no slash is left, find gives npos and min turns it into the path's end, so the last
    // piece is measured too.
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::size_t n = end - i;
    if (n > 23) return true;
    // Empty pieces from leading, doubled or trailing slashes aren't counted: /app/ is one piece.
    if (n > 0) ++pieces;
    i = end + 1;
  }
  const bool strict = platform == "twitch" || platform == "youtube" || platform == "kick" || platform == "tiktok";
  return strict && pieces > 1;
}

// Opens hex text made of the encrypted bytes followed by the tag. `plain` is emptied first and
// filled only on success, so a failed call can't leave an earlier list in it.
bool dest_link_open(const std::uint8_t secret[32], std::int64_t counter, std::string_view hex, std::string& plain) {
  kvcore::wipe_string(plain);
  plain.clear();
  // The limits are in hex digits, two per byte: 36 is 18 bytes and 16416 is 8208 bytes. With a
  // 16-byte tag that leaves 2 to 8192 bytes of text.
  if (counter == 0 || hex.size() % 2 != 0 || hex.size() < 36 || hex.size() > 16416) return false;
  std::vector<std::uint8_t> bytes(hex.size() / 2);
  if (!kvcore::hex_decode_into(hex, bytes.data(), bytes.size())) return false;
  const std::size_t n = bytes.size() - kvcore::gcm_tag_size;
  std::uint8_t derived[32];
  // The shared secret isn't used as the key directly: a key for this purpose is derived from it
  // with a label. The counter goes into the opening as well, so text sealed under one counter
  // doesn't open under another.
  bool ok = kvcore::hmac_sha256(secret, 32, {kvcore::ByteRange(labels::dest_seal)}, derived);
  std::string out(n, '\0');
  ok = ok && kvcore::media_seal(derived, labels::dest_nonce_tag, static_cast<std::uint64_t>(counter), bytes.data(), n,
                                reinterpret_cast<std::uint8_t*>(out.data()), bytes.data() + n, 1);
  kvcore::wipe_bytes(derived, sizeof derived);
  kvcore::wipe_bytes(bytes.data(), bytes.size());
  if (!ok) {
    kvcore::wipe_string(out);
    return false;
  }
  plain = std::move(out);
  return true;
}

std::string dest_list_message() {
  DestList list;
  int read = 0;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(dest_file_lock());
    // A missing file gives a plain empty list, while an unreadable one gives an empty list marked
    // "unreadable", so the two can be told apart.
    read = dest_file_read(dest_path(), list);
    text = dest_list_json(list, false);
    wipe_list(list);
  }
  return "{\"t\":\"dest\",\"list\":" + text + (read < 0 ? ",\"unreadable\":1}" : "}");
}

std::string dest_fail_message(std::string_view reason) {
  return "{\"t\":\"dest.fail\",\"why\":\"" + kvobsimport::json_escape_drop_controls(reason) + "\"}";
}

std::string dest_set(const std::uint8_t secret[32], std::string_view message, std::int64_t& last_counter,
                     const kvrx::SenderRef& sender) {
  const std::int64_t c = kvcore::json_scan_int(message, "c");
  // Counters must rise: after 7, another 7 is refused and 8 goes on. This stops an old message
  // from being played again to bring back an old list.
  if (c < 1 || c <= last_counter) return dest_fail_message("Out of date. Try again.");
  constexpr std::string_view k_blob = "\"blob\":\"";
  const std::size_t at = message.find(k_blob);
  // npos is passed along through both steps, so a missing field and a missing closing quote end in
  // the same answer. The search is for the literal text, with no space after the colon.
  const std::size_t from = at == std::string_view::npos ? at : at + k_blob.size();
  const std::size_t end = from == std::string_view::npos ? from : message.find('"', from);
  if (end == std::string_view::npos) return dest_fail_message("Nothing to save");

  DestServices& svc = dest_services();
  if (!svc.gate_take || !svc.gate_take(5000)) return dest_fail_message("busy");
  // Made only after the gate was taken, and gives it back on every return below, including the one
  // after apply.
  struct Gate {
    DestServices& s;
    ~Gate() {
      if (s.gate_release) s.gate_release();
    }
  } gate{svc};

  std::string plain;
  if (!dest_link_open(secret, c, message.substr(from, end - from), plain)) return dest_fail_message(k_not_intact);
  // Moves on only once the text has opened, so a message that fails to open can't use up a
  // counter. A list that opens but is then refused has used its counter, and the next try needs a
  // higher one.
  last_counter = c;
  DestList list;
  std::string why;
  const bool parsed = dest_list_parse(plain, list, &why);
  kvcore::wipe_string(plain);
  if (!parsed) return dest_fail_message(why);
  // Checked before anything is stored. A server with the hidden marker is our own display text
  // coming back, so it gets a message of its own asking for the real address.
  for (const DestEntry& e : list) {
    if (!server_may_hold_key(e.server, e.platform)) continue;
    const std::string reason =
        e.server.find("[hidden]") != std::string::npos
            ? e.name + ": paste the server address again (only the server, the key goes in the key box)"
            : e.name + ": that server address seems to contain your stream key. Paste only the server, and the key in "
                       "the key box";
    wipe_list(list);
    return dest_fail_message(reason);
  }
  // Both counts are taken now because the list is wiped before they are logged and sent.
  const std::size_t count = list.size();
  const int on = static_cast<int>(std::count_if(list.begin(), list.end(), [](const DestEntry& e) { return e.enabled; }));
  const std::string reason = keep_keys_and_save(list, sender);
  wipe_list(list);
  if (!reason.empty()) return dest_fail_message(reason);
  kvlog::out("Vive Devaro: %d platform%s saved (%d on)\n", static_cast<int>(count), count == 1 ? "" : "s", on);

  std::optional<std::pair<int, std::string>> answer;
  if (svc.apply) answer = svc.apply();
  // No hook or no answer from it still counts as a successful save; the reply just says that the
  // list wasn't applied yet.
  if (!answer) return ok_message(count, false, k_obs_later);
  return ok_message(count, answer->first == 1, answer->second);
}

// Gives an empty array when the block is missing, not current, of another magic or at version 4 or
// below, so the caller can put the result into a message as it is.
std::string platforms_json(const kvbridge::ObsStateBlock* block, bool current) {
  if (!block || !current) return "[]";
  if (block->magic != kvbridge::kObsStateMagic || block->version <= 4) return "[]";
  int count = 0;
  std::array<kvbridge::ObsDestination, kvbridge::kObsDestinationCount> copy{};
  bool read = false;
  for (int attempt = 0; attempt < 100 && !read; ++attempt) {
    // An odd number means a write is under way, and a changed one means the copy may mix two
    // states. With 6 before and 6 after, the copy is used; with 6 and then 8 it is taken again, up
    // to 100 tries.
    const std::uint32_t before = kvbridge::obs_load32(block->live_seq);
    if (before & 1u) continue;
    count = block->destination_count;
    std::memcpy(copy.data(), block->destinations, sizeof copy);
    read = kvbridge::obs_load32(block->live_seq) == before;
  }
  // The count comes from shared memory, so it is checked against the array size before it bounds
  // the loop below.
  if (!read || count < 0 || count > kvbridge::kObsDestinationCount) count = 0;
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    const kvbridge::ObsDestination& d = copy[static_cast<std::size_t>(i)];
    // strnlen stops at 48 bytes even if the name has no terminator. Characters that would break
    // the JSON string become spaces, since this name hasn't been through the strict reader.
    std::string name(d.name, strnlen(d.name, 48));
    for (char& ch : name)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == '"' || ch == '\\') ch = ' ';
    if (i) out += ',';
    out += "{\"name\":\"" + name + "\",\"live\":" + (d.active ? "1" : "0") + ",\"err\":" + (d.has_status ? "1" : "0") +
           "}";
  }
  return out + "]";
}

}  // namespace kvlink
