#pragma once
// A host for the scene editor without OBS: the collection is whatever the test puts in `view`,
// the on-air state and grant word are fields, log lines are kept.
#include <cstring>
#include <string>
#include <vector>

#include "plugin/editor/edit_host.h"

namespace kvtest {

class FakeEditHost final : public kvedit::EditHost {
 public:
  bool snapshot(kvedit::CollectionView& out) override {
    ++snapshots;
    if (!snapshot_ok) return false;
    out = view;
    return true;
  }
  int apply_change(const kvedit::Change&) override { return 4; }
  bool on_air_state(kvedit::OnAirState& out) override {
    out = on_air;
    return on_air == kvedit::OnAirState::idle;
  }
  std::uint64_t now_ms() override { return ms; }
  bool host_random_bytes(void* buffer, std::size_t length) override {
    std::memset(buffer, random_byte, length);
    return true;
  }
  bool save_checkpoint(std::string& out) override {
    out.clear();
    return false;
  }
  void log(const std::string& text) override { lines.push_back(text); }
  void stop_frame() override { ++frame_stops; }
  int on_air_session() override { return session_counter; }
  bool obs_ready() override { return ready; }
  bool editable() override { return ready && can_edit; }
  bool grant_valid(std::uint32_t g) override { return g != 0 && g == grant_word; }

  kvedit::CollectionView view;
  bool snapshot_ok = true;
  int snapshots = 0;
  kvedit::OnAirState on_air = kvedit::OnAirState::idle;
  std::uint64_t ms = 1000;
  unsigned char random_byte = 0xab;
  std::vector<std::string> lines;
  int frame_stops = 0;
  int session_counter = 0;
  bool ready = true, can_edit = true;
  std::uint32_t grant_word = 0;
};

}  // namespace kvtest
