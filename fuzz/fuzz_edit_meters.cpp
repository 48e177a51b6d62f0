// The meters request on hostile bodies, and the answer it pages. Properties beyond "no crash": an
// accepted request asks for 0..64 rows from the top and under a 16-hex identity or none; its answer
// is one JSON object of at most 1,024 bytes, whatever the list holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin/editor/edit_json.h"
#include "plugin/editor/meters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  kvedit::EditJson v;
  // The name is outside input too: whatever bytes it holds, the row stays valid JSON.
  if (!kvedit::json_read_whole(kvedit::meter_row("u", body.substr(0, 200), 0, true, 0, 0), v)) std::abort();
  kvedit::MetersRequest request;
  if (!kvedit::edit_meters_request_parse(body, request)) return 0;
  if (request.from > kvedit::kMeterRowsMax || (!request.meta.empty() && request.meta.size() != 16)) std::abort();
  static kvedit::MeterSnapshot snap = [] {
    kvedit::MeterSnapshot s;
    for (std::size_t i = 0; i < kvedit::kMeterRowsMax; ++i)
      s.rows.push_back(kvedit::meter_row("aaaaaaaa-0000-4000-8000-0000000000" + std::to_string(10 + i),
                                         std::string(60, static_cast<char>('a' + i % 26)), -1, i % 2, 63, 2));
    s.fd.assign(s.rows.size(), -100);
    s.meta = "0123456789abcdef";
    return s;
  }();
  const std::string answer = kvedit::edit_meters_answer(snap, request, 0);
  if (answer.size() > kvedit::kMetersAnswerMax || !kvedit::json_read_whole(answer, v) || !v.is_object()) std::abort();
  return 0;
}
