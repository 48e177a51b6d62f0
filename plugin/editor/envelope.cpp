/*
 * Splits a request slot into its first line and the rest, and checks that line member by member.
 * The outputs are written only after the last check has passed, so a refused text leaves the
 * caller's envelope and body as they were. The kind lookup works on the body alone and reads it as
 * JSON for the first time.
 */
#include "plugin/editor/envelope.h"

#include "plugin/editor/edit_json.h"

namespace kvedit {
namespace {

bool hex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A whole number no greater than `max`.
bool whole_upto(const EditJson* v, std::uint64_t max, std::uint64_t& out) {
  // A missing member arrives here as null and fails, which is what makes gen, ggen, grant and
  // local mandatory.
  if (!v) return false;
  out = json_whole_number(*v);
  return out != kJsonNotWhole && out <= max;
}

}  // namespace

bool edit_envelope_parse(std::string_view slot_text, RequestEnvelope& out, std::string_view& body) {
  const std::size_t lf = slot_text.find('\n');
  if (lf == std::string_view::npos || lf < 1 || lf > kEnvelopeMax) return false;
  EditJson line;
  if (!json_read_whole(slot_text.substr(0, lf), line) || !line.is_object()) return false;
  if (!json_keys_allowed(line, {"kid", "gen", "grant", "ggen", "name", "local", "sound_conn"})) return false;
  const EditJson* kid = line.find("kid");
  const EditJson* name = line.find("name");
  if (!kid || kid->kind != EditJson::Kind::string || !name || name->kind != EditJson::Kind::string) return false;
  if (name->text.size() > 64 || !clean_text(name->text, false)) return false;
  std::uint64_t gen = 0, ggen = 0, grant = 0, local = 0, conn = 0;
  if (!whole_upto(line.find("gen"), 0xFFFFFFFFull, gen) || !whole_upto(line.find("ggen"), 0xFFFFFFFFull, ggen))
    return false;
  if (!whole_upto(line.find("grant"), 1, grant) || !whole_upto(line.find("local"), 1, local)) return false;
  // A local request carries an empty kid, any other one 16 lower-case hex digits; a mix of the two
  // is refused.
  if (local ? !kid->text.empty() : !hex16(kid->text)) return false;
  if (const EditJson* sc = line.find("sound_conn")) {
    // Left out, sound_conn stays 0 for none. An explicit 0 is refused, so none has one spelling
    // only.
    if (local || !whole_upto(sc, 0xFFFFFFFFull, conn) || conn == 0) return false;
  }
  out = RequestEnvelope{kid->text, static_cast<std::uint32_t>(gen), grant == 1, static_cast<std::uint32_t>(ggen),
                        name->text, local == 1, static_cast<std::uint32_t>(conn)};
  // A view into slot_text, whose buffer must outlive it.
  body = slot_text.substr(lf + 1);
  return true;
}

std::string edit_request_kind(std::string_view body) {
  EditJson v;
  if (!json_read_whole(body, v) || !v.is_object()) return {};
  const EditJson* t = v.find("t");
  return t && t->kind == EditJson::Kind::string ? t->text : std::string();
}

}  // namespace kvedit
