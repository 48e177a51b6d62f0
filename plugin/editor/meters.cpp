/*
 * Turns raw peaks into whole-dB levels, holds them between samplings and writes them with the list
 * of sources into a JSON answer. An audio callback raises a HeldLevel, a sampling takes the peak
 * out, and meters_commit makes the sampling's findings the kept snapshot. Its list has an
 * identity, and a request that quotes it gets rows from the index it names. Only the pending peak
 * is atomic; the held fields and the snapshot have no locking here.
 */
#include "plugin/editor/meters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "plugin/editor/edit_json.h"

namespace kvedit {
namespace {

bool hex16(std::string_view t) {
  if (t.size() != 16) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string hex_word(std::uint64_t v) {
  // Sixteen digits and the closing zero. Padding keeps the width fixed, so 10 becomes
  // 000000000000000a, a form hex16 accepts when a request quotes it.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
  return out;
}

void raise_to(std::atomic<std::int32_t>& peak, int level) {
  // A failed exchange loads the current peak into seen, so the second round compares against the
  // newer value.
  std::int32_t seen = peak.load(std::memory_order_relaxed);
  // One retry: a second writer that raced us has raised it to its own level meanwhile.
  for (int i = 0; i < 2 && level > seen; ++i)
    if (peak.compare_exchange_strong(seen, level, std::memory_order_relaxed)) return;
}

}  // namespace

bool edit_meters_request_parse(std::string_view body, MetersRequest& out) {
  EditJson v;
  if (!json_read_whole(body, v) || !v.is_object()) return false;
  if (!json_keys_allowed(v, {"t", "v", "meta", "from"})) return false;
  const EditJson* t = v.find("t");
  const EditJson* version = v.find("v");
  if (!t || t->kind != EditJson::Kind::string || t->text != "edit.meters") return false;
  if (!version || json_whole_number(*version) != 1) return false;
  const EditJson* meta = v.find("meta");
  const EditJson* from = v.find("from");
  if (!meta && !from) {
    out = MetersRequest{};
    return true;
  }
  // The two members come as a pair. An empty meta fails hex16, so a first request leaves both out.
  if (!meta || !from || meta->kind != EditJson::Kind::string || !hex16(meta->text)) return false;
  const std::uint64_t n = json_whole_number(*from);
  if (n == kJsonNotWhole || n > kMeterRowsMax) return false;
  out.meta = meta->text;
  out.from = n;
  return true;
}

int meter_db(double x) {
  // Written as a negation because NaN fails every comparison and so ends up here rather than in
  // lround.
  if (!(x > -100.0)) return kMeterSilent;
  if (x >= 0.0) return 0;
  return static_cast<int>(std::lround(x));
}

int meter_peak_level(const float peak[8]) {
  int level = kMeterSilent;
  for (int c = 0; c < 8; ++c) level = std::max(level, meter_db(peak[c]));
  return level;
}

int mix_packet_level(const std::uint8_t* const* planes, int channels, std::uint32_t frames) {
  float m = 0.0f;
  for (int p = 0; p < channels; ++p) {
    const auto* samples = reinterpret_cast<const float*>(planes[p]);
    if (!samples) continue;
    // A NaN sample leaves m as it was, since the comparison inside max is false.
    for (std::uint32_t i = 0; i < frames; ++i) m = std::max(m, std::fabs(samples[i]));
  }
  // The floor of 0.00001 is -100 dB and keeps log10 away from 0. A peak of 0.5 gives about -6.02
  // and is reported as -6.
  return meter_db(20.0 * std::log10(std::max(static_cast<double>(m), 0.00001)));
}

void HeldLevel::raise(int level) { raise_to(peak_now, level); }

void HeldLevel::take(std::uint64_t now_ns) {
  // Reads and clears in one step, so a raise at this moment counts for this sampling or the next
  // and cannot fall between a load and a store. With no new peak the old level stays and goes on
  // ageing.
  const std::int32_t x = peak_now.exchange(kMeterNone);
  if (x != kMeterNone) {
    held_peak = x;
    held_at = now_ns;
  }
}

void HeldLevel::take_silent(std::uint64_t now_ns) {
  // Discards the pending peak, else sound from before the mute would turn up at the next take.
  peak_now.exchange(kMeterNone);
  held_peak = kMeterSilent;
  held_at = now_ns;
}

std::int64_t HeldLevel::age_ms(std::uint64_t now_ns) const {
  if (held_at == 0) return kMeterAgeMax;
  // A clock reading before held_at counts as age 0; the unsigned subtraction would otherwise wrap
  // to a huge age.
  const std::uint64_t ms = now_ns >= held_at ? (now_ns - held_at) / 1'000'000ull : 0;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, kMeterAgeMax));
}

std::int32_t HeldLevel::reported(std::uint64_t now_ns) const {
  return held_at != 0 && age_ms(now_ns) <= 800 ? held_peak : kMeterNone;
}

void HeldLevel::reset() {
  peak_now.store(kMeterNone);
  held_peak = kMeterNone;
  held_at = 0;
}

void MeterSnapshot::reset() {
  // Survives the reset so that an identity already handed out is not given to a different list.
  const std::uint64_t counter = meta_counter;
  *this = MeterSnapshot{};
  meta_counter = counter;
}

void meters_commit(MeterSnapshot& kept, MeterSnapshot fresh, std::uint64_t now_ns) {
  // An empty meta means no list has been committed yet. Without that test a first sampling with no
  // rows would equal the empty default and never get an identity.
  const bool same = !kept.meta.empty() && kept.rows == fresh.rows;
  fresh.meta_counter = kept.meta_counter;
  if (same) {
    fresh.meta = kept.meta;
  } else {
    // Rises by at least one even when the clock stands still or runs back: with 500 kept and a
    // time of 480 the new value is 501.
    fresh.meta_counter = std::max(kept.meta_counter + 1, now_ns);
    fresh.meta = hex_word(fresh.meta_counter);
  }
  fresh.sampled_at = now_ns;
  kept = std::move(fresh);
}

std::string meter_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name.substr(0, kMeterNameMax))
    if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
  // The cut at 48 bytes can split a UTF-8 character and leave up to three of its bytes at the end,
  // so at most three are dropped.
  for (int i = 0; i < 3 && !out.empty() && !clean_text(out, false); ++i) out.pop_back();
  if (out.empty() || !clean_text(out, false)) return "OBS input";
  return out;
}

std::string meter_row(std::string_view uuid, std::string_view name, int slot, bool on_air, std::uint32_t mixers,
                      int monitoring) {
  std::string out = "[";
  json_append_string(out, uuid);
  out.push_back(',');
  json_append_string(out, meter_name(name));
  out += "," + std::to_string(slot) + "," + (on_air ? "1" : "0") + "," + std::to_string(mixers) + "," +
         std::to_string(monitoring) + "]";
  return out;
}

std::string edit_meters_answer(const MeterSnapshot& snap, const MetersRequest& request, std::int64_t elapsed_ms) {
  // Adds the elapsed time to a stored age and stops at 801: 700 with 150 elapsed gives 801.
  const auto aged = [&](std::int64_t age) { return std::to_string(std::min(age + elapsed_ms, kMeterAgeMax)); };
  const std::size_t total = snap.rows.size();
  std::string out = "{\"t\":\"edit.meters\",\"v\":1,\"meta\":";
  json_append_string(out, snap.meta);
  out += ",\"total\":" + std::to_string(total) + ",\"cap\":" + (snap.cap ? "1" : "0") + ",\"u\":" +
         (snap.u ? "1" : "0") + ",\"mm\":\"" + hex_word(snap.mm) + "\"";
  // The digit pairs are matched to rows by position alone, so they go out only when there is one
  // for each row.
  if (snap.fd.size() == total) {
    out += ",\"gg\":\"" + hex_word(snap.gg) + "\",\"fd\":\"";
    for (std::int32_t f : snap.fd) {
      char two[3];
      // Shifts -100..155 to 0..255 so that a value takes exactly two digits: -100 is 00, -6 is 5e,
      // 0 is 64.
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(std::clamp(f, -100, 155) + 100));
      out += two;
    }
    out += "\"";
  }
  out += ",\"tk\":[" + std::to_string(snap.tk[0]) + "," + std::to_string(snap.tk[1]) + "," +
         std::to_string(snap.tk[2]) + "]";
  out += ",\"mix\":[" + std::to_string(snap.mix.track) + "," + std::to_string(snap.mix.track_from) + "," +
         std::to_string(snap.mix.peak) + "," + aged(snap.mix.age) + "]";
  out += ",\"s\":[";
  for (std::size_t i = 0; i < kMeterSlots; ++i) {
    const MeterEntry& e = snap.s[i];
    if (i) out.push_back(',');
    out += "[" + std::to_string(e.peak) + "," + std::to_string(e.fader) + "," + std::to_string(e.flags) + "," +
           aged(e.age) + "]";
  }
  out += "]";
  // An outdated identity or an index past the end starts again at row 0. An index equal to total
  // is valid and gets an answer without rows.
  const std::size_t first = request.meta == snap.meta && request.from <= total ? request.from : 0;
  if (first < total) {
    out += ",\"from\":" + std::to_string(first) + ",\"rows\":[";
    bool any = false;
    for (std::size_t r = first; r < total; ++r) {
      const std::string& row = snap.rows[r];
      // The 3 covers a comma and the closing "]}": at 900 bytes a row of 121 still fits the 1024,
      // one of 122 does not. The list is cut at the first row that does not fit, so a page has no
      // gaps and the next request can go on from there.
      if (out.size() + row.size() + 3 > kMetersAnswerMax) break;
      if (any) out.push_back(',');
      out += row;
      any = true;
    }
    out += "]";
  }
  return out + "}";
}

}  // namespace kvedit
