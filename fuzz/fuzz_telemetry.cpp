// Usage sharing over outside text. The first byte picks the input: even, a gaming PC's status poll
// (from the same identity twice, so the second poll's measurements are read); odd, a panel body
// for /api/telemetry. Nothing throws, the status part is empty or one epoch member, and every
// reply is a JSON object with a status the endpoint can give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file.h"
#include "receiver/core/json.h"
#include "receiver/support/telemetry_api.h"

namespace {

kvtel::TelemetryApi& api() {
  static kvtel::TelemetryApi* a = [] {
    auto* made = new kvtel::TelemetryApi;
    // A folder of this run's own, fresh: one shared by every run carried one run's records into
    // the next, and two runs beside each other wrote the same files.
    static const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kv-fuzz-telemetry-" + std::to_string(kvos::current_process_id()));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir);
    kvtel::Options o;
    // Nothing leaves: every record "fails" and stays queued, within the queue's bounds.
    o.post = [](const std::string&, const std::string&, int, kvtel::Abort&) { return 0; };
    kvtel::telemetry_api_start(*made, dir.string(), kvtel::Telemetry::make(dir.string(), "1.1.0", true, o));
    made->telemetry->changed(true);
    // The sender thread ends before its folder goes.
    std::atexit([] {
      kvtel::telemetry_api_finish(*a, 0);
      std::error_code gone;
      std::filesystem::remove_all(dir, gone);
    });
    return made;
  }();
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  kvtel::TelemetryApi& a = api();
  if (data[0] % 2 == 0) {
    kvtel::telemetry_status_fields(a, "{}", "fuzz-pc");
    const std::string got = kvtel::telemetry_status_fields(a, rest, "fuzz-pc");
    if (!got.empty() && got.rfind(",\"telemetry_epoch\":", 0) != 0) std::abort();
    return 0;
  }
  const auto [status, text] = kvtel::api_telemetry(a, "POST", rest);
  if (status != 200 && status != 400 && status != 500) std::abort();
  if (kvobsimport::json_try_parse(text).kind != kvobsimport::Json::k_object) std::abort();
  return 0;
}
