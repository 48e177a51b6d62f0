// Parser, pointer and writer on hostile input. Properties checked beyond "no crash": whatever the
// strict parser accepts, the writer's output parses again to the same text; the lenient parser
// accepts everything the strict one does; every failure is a runtime error (anything else escapes
// and aborts the run).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "receiver/core/json.h"

using kvobsimport::Json;

namespace {

void touch_scalars(const Json& v, int depth) {
  std::uint64_t u = 0;
  (void)v.as_int(u);
  (void)v.as_rounded_int();
  (void)v.as_bool();
  (void)v.is_integer();
  (void)v.member("a");
  if (depth > 200) std::abort();  // the parser's nesting limit must hold
  for (const auto& child : v.values) touch_scalars(child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  // The first line (when there is one) doubles as a pointer into the parsed rest.
  const std::size_t cut = all.find('\n');
  const std::string_view pointer = cut == std::string_view::npos ? std::string_view() : all.substr(0, cut);

  bool strict_ok = false;
  std::string written;
  try {
    const Json v = kvobsimport::json_parse(all);
    strict_ok = true;
    written = v.to_string();
    const Json again = kvobsimport::json_parse(written);
    if (again.to_string() != written) std::abort();
    touch_scalars(v, 0);
  } catch (const std::runtime_error&) {
    if (strict_ok) std::abort();  // the writer's output must always parse
  }

  try {
    Json lenient = kvobsimport::json_parse_bom(all);
    if (strict_ok && lenient.to_string() != written) std::abort();
    try {
      (void)kvobsimport::json_pointer_get(lenient, pointer);
    } catch (const std::runtime_error&) {
    }
  } catch (const std::runtime_error&) {
    if (strict_ok) std::abort();
  }

  if (cut != std::string_view::npos) {
    const std::string_view rest = all.substr(cut + 1);
    try {
      const Json v = kvobsimport::json_parse(rest);
      (void)kvobsimport::json_pointer_get(v, pointer);
    } catch (const std::runtime_error&) {
    }
  }

  Json out;
  (void)kvobsimport::json_parse_string(all, out);
  (void)kvobsimport::json_try_parse(all);
  (void)kvobsimport::json_escape_drop_controls(all);
  (void)kvobsimport::json_escape_space_controls(all);
  (void)kvobsimport::json_escape_u4(all);
  return 0;
}
