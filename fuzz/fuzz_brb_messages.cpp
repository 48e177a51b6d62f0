// The gaming PC's Be Right Back messages: brbpic.* texts read member by member into one session's
// upload (a store that keeps nothing), and brb.image.chunk data collected into the receiver's upload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/core/json.h"
#include "receiver/output/brb_state.h"
#include "receiver/output/brbpic_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kvbrbpic::Store store{
      [](const std::string&, std::int32_t, std::int32_t, std::string&, std::string& error) {
        error = "decode";
        return false;
      },
      [] { return true; }, [] { return std::string(); }};
  static kvoutput::BrbpicUpload upload;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Messages one a line, so that an upload can run across several of them.
  std::size_t start = 0;
  std::uint64_t now = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    std::string kind;
    kvoutput::brbpic_text_field(line, "t", kind, 32);
    kvoutput::brbpic_message(upload, kind, line, now += 1000, store);
    const kvobsimport::Json msg = kvobsimport::json_try_parse(line);
    kvoutput::BrbUpload brb;
    std::uint64_t offset = 0, n = 0;
    brb.size = msg.member("size").as_int(n) ? n % 100000 : 1000;
    msg.member("offset").as_int(offset);
    kvoutput::brb_chunk_append(brb, offset, msg.member("data").as_string());
    start = end + 1;
  }
  return 0;
}
