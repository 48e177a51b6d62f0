/*
 * Answers edit.restore and holds the pure helpers for naming and checking a restore. A request
 * passes its guards in a fixed order (name shape, fresh view, on-air state, open session) before
 * the host is asked to restore, and the view is refreshed again afterwards whatever the result.
 * The helpers share no state with the handler: the time conversion feeds the suffix of the new
 * name, while case folding and the info parser work on plain text.
 */
#include "plugin/editor/restore.h"

#include <cstdio>

#include "platform/local_time.h"
#include "platform/unicode.h"
#include "plugin/editor/checkpoint.h"
#include "plugin/editor/edit_json.h"
#include "receiver/core/text.h"

namespace kvedit {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_hex_lower(std::string_view text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string refused(RefusalCode code) { return edit_refusal(code, -1); }

// The view after a request: a snapshot that fails closes an open session as OBS gone.
bool fresh_view(Editor& editor) { return edit_view_refresh(editor); }

}  // namespace

// Negative input, or a zone offset that takes the sum below zero, gives the all-zero struct.
// Worked through for 1797516300 in UTC: 20804 days and 50700 seconds, so 14:05.
RestoreTime restore_local_time(std::int64_t unix_s) {
  RestoreTime t;
  if (unix_s < 0) return t;
  const std::int64_t local = unix_s + kvos::local_utc_offset_s(unix_s);
  if (local < 0) return t;
  std::int64_t days = local / 86'400;
  const std::int64_t secs = local % 86'400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719'468;
  // Years are counted from 1 March so that the leap day falls last. Day 20804 becomes 740272,
  // which is era 5, day 9787 of it, year 26 and day 291 of that year.
  const std::int64_t era = days / 146'097;
  const std::int64_t doe = days - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Here month 0 is March. Day 291 gives mp 9 and day 17; mp 9 maps to 11 (December), while mp 10
  // and 11 wrap to January and February.
  const std::int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 2 : mp - 10);
  t.hour = static_cast<int>(secs / 3600);
  t.minute = static_cast<int>(secs % 3600 / 60);
  return t;
}

std::string restore_collection_name(std::string_view base, const RestoreTime& time, int n) {
  std::string name;
  for (const char ch : base) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) name.push_back(ch);
  }
  if (name.size() > kRestoreBaseMax) {
    // The test looks at the first byte that would be dropped: while it is a UTF-8 continuation
    // byte the cut would split a character, so it moves back.
    std::size_t cut = kRestoreBaseMax;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  if (name.empty()) name = "Scenes";
  const char* month = time.month >= 0 && time.month < 12 ? kMonths[time.month] : kMonths[0];
  char suffix[64];
  if (n <= 1)
    std::snprintf(suffix, sizeof suffix, " (before edit %d %s %02d:%02d)", time.day, month, time.hour, time.minute);
  else
    std::snprintf(suffix, sizeof suffix, " (before edit %d %s %02d:%02d, %d)", time.day, month, time.hour,
                  time.minute, n);
  return name + suffix;
}

std::string fold_collection_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t n = kvcore::utf8_char_at(name, i, &cp);
    // Advancing by one byte here keeps the loop moving on malformed UTF-8.
    if (n == 0) {  // not a character: the byte as it is
      out.push_back(name[i++]);
      continue;
    }
    kvcore::append_utf8(out, kvos::unicode_lower(cp));
    i += n;
  }
  return out;
}

bool restore_info_parse(std::string_view text, std::string_view ck, RestoreInfo& out) {
  EditJson v;
  if (!json_read_whole(text, v) || !v.is_object()) return false;
  const EditJson* name = v.find("ck");
  const EditJson* sha = v.find("sha256");
  const EditJson* collection = v.find("collection");
  const EditJson* when = v.find("when");
  // An info file that names another checkpoint is refused, even when it is well formed.
  if (!name || name->kind != EditJson::Kind::string || name->text != ck) return false;
  if (!sha || sha->kind != EditJson::Kind::string || sha->text.size() != 64 || !is_hex_lower(sha->text)) return false;
  if (!collection || collection->kind != EditJson::Kind::string) return false;
  // The number is checked as written, so a sign, fraction or exponent fails. Fifteen digits fit
  // easily in 64 bits. `out` is written only after the last check.
  if (!when || when->kind != EditJson::Kind::number || when->text.empty() || when->text.size() > 15) return false;
  for (const char c : when->text)
    if (c < '0' || c > '9') return false;
  out.sha256 = sha->text;
  out.collection = collection->text;
  out.when = static_cast<std::int64_t>(json_whole_number(*when));
  return true;
}

std::string edit_restore(Editor& editor, const EditJson& request) {
  const EditJson* ck = request.find("ck");
  if (!ck || ck->kind != EditJson::Kind::string || !checkpoint_name_valid(ck->text))
    return refused(RefusalCode::bad_field);
  if (!fresh_view(editor)) return refused(RefusalCode::obs_closed);
  editor.host.refresh_outputs();
  editor.on_air_session = editor.host.on_air_session();
  editor.output_refused = false;
  OnAirState state = OnAirState::idle;
  if (!editor.host.on_air_state(state)) return edit_refused_output(state, -1);
  // Never under an editor's feet: nothing is read while a session is open.
  if (editor.session.open) {
    std::string extra = ",\"by\":";
    json_append_string(extra, utf8_prefix(editor.session.by, 64));
    return edit_refusal(RefusalCode::busy, -1, extra);
  }
  std::string collection;
  const RefusalCode code = editor.host.restore_checkpoint(ck->text, collection);
  // Refreshed on failure too, because the host may have changed the collection before it gave up.
  fresh_view(editor);
  if (code == RefusalCode::bad_field) return refused(code);
  if (code != RefusalCode::ok) {
    edit_log(editor, std::string("restore refused ") + refusal_name(code));
    // An output can start between the guard above and the host's own check. Asking again lets the
    // answer name it; if it has stopped by now, the plain code is sent.
    if (code == RefusalCode::live || code == RefusalCode::output || code == RefusalCode::starting) {
      OnAirState now = OnAirState::idle;
      if (!editor.host.on_air_state(now)) return edit_refused_output(now, -1);
    }
    return refused(code);
  }
  // The restore has already happened, so an unusable name is sent as an empty string, not as a
  // refusal.
  if (!clean_text(collection, false) || collection.empty() || collection.size() > 256) collection.clear();
  edit_log(editor, "restore ok");
  std::string out = "{\"t\":\"edit.restored\",\"v\":1,\"collection\":";
  json_append_string(out, collection);
  return out + "}";
}

}  // namespace kvedit
