// The scene editor's request text from the receiver's relay on hostile input: the envelope line,
// the JSON reader and the request kind. Properties beyond "no crash": an accepted envelope's body
// is exactly the text after the first line feed, its fields keep their ranges, and a text the
// reader accepts written back as a string reads again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin/editor/edit_json.h"
#include "plugin/editor/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kvedit::RequestEnvelope env;
  std::string_view body;
  if (kvedit::edit_envelope_parse(text, env, body)) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos || body != text.substr(lf + 1)) std::abort();
    if (env.name.size() > 64 || (env.local && (!env.kid.empty() || env.sound_conn != 0))) std::abort();
    if (!env.local && env.kid.size() != 16) std::abort();
  }
  (void)kvedit::edit_request_kind(text);
  kvedit::EditJson v;
  if (kvedit::json_read_whole(text, v) && v.kind == kvedit::EditJson::Kind::string) {
    std::string again;
    kvedit::json_append_string(again, v.text);
    kvedit::EditJson back;
    if (!kvedit::json_read_whole(again, back) || back.text != v.text) std::abort();
  }
  return 0;
}
