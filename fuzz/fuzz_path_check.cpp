// The path check's readers of outside input: test record datagrams through `check_test_record`
// and a run's `UptestState::intake` (probing or uploading), and the link messages of a check
// (kind and members as the handler reads them).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "receiver/core/hex_base64.h"
#include "receiver/core/json_flat.h"
#include "receiver/link/uptest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::uint8_t run16[16] = {1, 2, 3, 4, 5, 6, 7, 8};
  static const std::uint8_t key[32] = {9};
  static const std::uint8_t t1[8] = {1}, t2[8] = {2};
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  switch (mode % 3) {
    case 0: {
      kvcore::HmacKey hmac;
      hmac.open(key);
      kvlink::TestRecord r;
      if (kvlink::check_test_record(hmac, run16, data, size, &r)) {
        // What passes must be a record the maker would make the same way.
        std::uint8_t again[kvlink::k_large_record];
        if (kvlink::make_test_record(hmac, r, again) != size || std::memcmp(again, data, size) != 0) __builtin_trap();
      }
      break;
    }
    case 1: {
      // Several datagrams into one run: each is a length byte and that many bytes (x 8).
      kvlink::UptestState s;
      s.begin(run16, key, t1, t2, 0);
      if (mode & 0x80) {
        s.set_result(true);
        s.start_upload(0);
      }
      std::int64_t now = 1;
      std::uint8_t reply[kvlink::k_large_record];
      while (size > 0) {
        std::size_t n = std::min<std::size_t>(size - 1, static_cast<std::size_t>(data[0]) * 8);
        std::size_t len = 0;
        const int got = s.intake(data + 1, n, now, reply, &len);
        if (got == kvlink::UptestState::answer && len != kvlink::k_small_record && len != kvlink::k_large_record)
          __builtin_trap();
        if (s.accepted_bytes > s.budget || s.answers_sent > kvlink::k_max_answers) __builtin_trap();
        now += 1000;
        data += n + 1;
        size -= n + 1;
      }
      std::uint8_t report[kvlink::k_report_record];
      s.report(now, report);
      kvlink::path_quality(s.snapshot());
      break;
    }
    default: {
      const std::string text(reinterpret_cast<const char*>(data), size);
      const std::string kind = kvcore::json_scan_string(text, "t");
      kvcore::json_scan_int(text, "fresh");
      kvcore::json_scan_int(text, "ok");
      const kvcore::FlatTable t = kvcore::flat_json_read_table(text);
      const kvcore::FlatMember* m = t.ok ? kvcore::flat_json_table_find(t, "nonce") : nullptr;
      std::uint8_t nonce[16];
      if (m && m->is_string && kvcore::is_hex_lower(m->text, 32) && !kvcore::hex_decode_into(m->text, nonce, 16))
        __builtin_trap();
      break;
    }
  }
  return 0;
}
