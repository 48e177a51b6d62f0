// The projector's outside texts on hostile input: target, placement and uuid texts from another
// plug-in, and error texts that end up in the status. Beyond "no crash": a parsed name is 1..255
// bytes and forms the same target again, a stored error is never cut inside a UTF-8 character, and
// the status text stays one line without raw control bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "projector/core/placement.h"
#include "projector/core/requests.h"

namespace {

class Sessions final : public kvproj::SessionHost {
 public:
  std::string error;
  bool session_start(const char* target, const char*, const char*, std::string* out) override {
    *out = error + target;
    return false;
  }
  void session_stop() override {}
  void source_check(std::uint64_t) override {}
  void reap_threads(int) override {}
  void settings_save(const char*, const char*) override {}
  std::string settings_placement() override { return {}; }
  bool post_wake() override { return true; }
  void log_warning(const std::string&) override {}
};

// The input split at 0xFF bytes into up to four texts.
std::string part(std::string_view all, int index) {
  for (int i = 0; i < index; ++i) {
    const std::size_t at = all.find('\xff');
    if (at == std::string_view::npos) return {};
    all.remove_prefix(at + 1);
  }
  return std::string(all.substr(0, all.find('\xff')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::string target = part(all, 0), placement = part(all, 1), uuid = part(all, 2);

  kvproj::Target t;
  if (kvproj::projector_target_parse(target.c_str(), &t)) {
    if (t.kind == kvproj::kScene || t.kind == kvproj::kSource) {
      if (t.name.empty() || t.name.size() > 255) std::abort();
      kvproj::Target again;
      if (!kvproj::projector_target_parse(kvproj::target_text(t).c_str(), &again) || again.kind != t.kind ||
          again.name != t.name)
        std::abort();
    }
  }
  kvproj::Placement p;
  if (kvproj::projector_placement_parse(placement.c_str(), &p)) {
    if (p.kind == kvproj::kMonitor && p.monitor < 0) std::abort();
    const kvproj::MonitorEntry one{0, 0, 1920, 1080, true, 96};
    kvproj::choose_place({one}, p, 1 + size % 4000, 1 + size % 3000);
  }

  Sessions host;
  host.error = part(all, 3);
  kvproj::ProjectorCore core(host);
  {
    std::lock_guard<std::mutex> lock(core.state_lock());
    core.state().mailbox = true;
  }
  std::string error;
  core.request_new(kvproj::kStart, target.c_str(), placement.c_str(), uuid.c_str(), &error);
  core.on_wake();
  const kvproj::StatusSnapshot s = core.snapshot("0123456789abcdef");
  const std::string full = host.error + target;
  for (const kvproj::RequestResult& r : s.results) {
    if (r.request == 0) continue;
    // The stored text is the start's error cut at a character boundary within 127 bytes.
    if (std::string_view(r.error) != std::string_view(full).substr(0, kvproj::utf8_cut_length(full, kvproj::kErrorBytes)) &&
        full.find('\0') == std::string::npos)
      std::abort();
  }
  const std::string json = kvproj::status_json(s);
  for (char c : json)
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  if (json.size() >= kvproj::kStatusBytes || json.front() != '{' || json.back() != '}') std::abort();
  return 0;
}
