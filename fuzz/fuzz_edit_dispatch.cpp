// The scene editor's router over a host without OBS, on hostile request bodies, as a gaming PC's
// and as the panel's own request. Properties beyond "no crash": every body gets exactly one
// answer, a JSON object beginning {"t":"edit. with "v":1, that fits the answer slot.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin/editor/edit_json.h"
#include "plugin/editor/editor.h"
#include "testing/fake_edit_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kvtest::FakeEditHost host;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (bool local : {false, true}) {
    kvedit::Editor editor(host);
    kvedit::RequestEnvelope env;
    env.local = local;
    env.kid = local ? "" : "0123456789abcdef";
    const std::string answer = kvedit::edit_dispatch(editor, env, body);
    kvedit::EditJson v;
    if (answer.size() >= 65536 || answer.rfind("{\"t\":\"edit.", 0) != 0 || !kvedit::json_read_whole(answer, v) ||
        !v.is_object() || v.members.size() < 2 || v.members[1].first != "v")
      std::abort();
  }
  return 0;
}
