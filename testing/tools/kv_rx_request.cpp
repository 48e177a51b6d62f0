// Plays the receiver for end-to-end runs of the OBS plug-in: makes the main feed block with its
// heartbeat as the receiver's start-up does, optionally keeps the card or projector block watched,
// sends one request through the receiver's request channel and prints what came back.
//
//   kv_rx_request [options] KIND ARGUMENT
//     --obs NAME     the plug-in's live-state block is NAME (its card, projector and thumbnail
//                    blocks NAME-Card, NAME-Proj, NAME-Thumb, as a plug-in given its own names has)
//     --rx NAME      the receiver's feed block (default: the default receiver's)
//     --watch-proj   set the projector block's watch-until word and wait (10 s) for a fresh status;
//                    prints "proj: <slot A>". "{pick}" in ARGUMENT becomes its "pick" member
//     --watch-card   the same for the card block ("card: <slot A>")
//     --thumb X,Y    wait (10 s) for a thumbnail in the thumbnail block, read as the receiver's
//                    preview reads it; prints "thumb: <w>x<h> <b> <g> <r> <stamp ns>" with the pixel
//                    at X,Y ("thumb: none" without one)
//     --no-request   only watch
//     --feed         a feed runs (feed state 1 with a feed number), as during a check
//     --gap MS       more KIND ARGUMENT pairs may follow; each is sent MS milliseconds after the
//                    answer to the one before, all in this one receiver run (a check's phases)
//
// In ARGUMENT, "{context}" becomes the live-state block's binding generation and "{feed}" the
// feed number, each as 8 lower-case hexadecimal digits, read just before the request is sent, as
// the receiver's check driver takes them; "{fix}" becomes the fix id offered in an earlier answer's
// slot B ("fix":{"id":N), so a check and its fix run in one receiver run as they do in the receiver.
//
// Prints "code: N" (0 refused, 1 done, 2 retry; -1 no answer), "text: ..." and "slot_b: ..." (the
// reply in slot B of the card block for this request). Exit 0 when an answer came.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/named_objects.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/app/projector.h"
#include "receiver/app/request_channel.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "receiver/bridge/thumb_block.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kv_rx_request [--obs NAME] [--rx NAME] [--watch-proj] [--watch-card] [--thumb X,Y] [--no-request] "
               "[--feed] [--gap MS] KIND ARGUMENT [KIND ARGUMENT ...]\n");
  return 2;
}

// "{context}" and "{feed}" filled in with the values a check request carries.
std::string check_argument(std::string argument, std::uint32_t feed) {
  const auto fill = [&](const std::string& key, std::uint32_t value) {
    const std::size_t at = argument.find(key);
    if (at == std::string::npos) return;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", value);
    argument.replace(at, key.size(), hex);
  };
  std::uint32_t context = 0;
  kvos::SharedMapping m = kvos::SharedMapping::open(kvrx::block_names().obs, false, false);
  if (m && m.size() >= kvbridge::kObsStateBlockSize) {
    const auto* b = static_cast<const kvbridge::ObsStateBlock*>(m.data());
    context = kvbridge::rx_load(b->binding_generation);
  }
  fill("{context}", context);
  fill("{feed}", feed);
  return argument;
}

// Slot A of a text-slot block, once its watch-until word is set and a status newer than the start
// arrived (up to 10 s).
std::string watch_slot_a(const std::string& name, std::uint32_t magic) {
  const std::uint64_t start = kvos::system_clock().mono_ns();
  for (int waited = 0; waited < 10000; waited += 50) {
    kvos::SharedMapping m = kvos::SharedMapping::open(name, true, false);
    if (m && m.size() >= kvbridge::kTextBlockSize) {
      auto* b = static_cast<kvbridge::TextSlotBlock*>(m.data());
      if (kvbridge::obs_load32(b->magic) == magic) {
        const std::uint64_t now = kvos::system_clock().mono_ns();
        kvbridge::obs_store64(b->watch_until_ns, now + 5'000'000'000ull);
        std::string text;
        std::uint64_t time = 0;
        const bool read = kvrx::sequence_read(b->slot_a.seq, 50, [&] {
          const std::uint32_t n = b->slot_a.length;
          if (n >= kvbridge::kTextSlotTextSize) return;
          text.assign(b->slot_a.text, strnlen(b->slot_a.text, n));
          time = b->slot_a.time_ns;
        });
        if (read && !text.empty() && time > start) return text;
      }
    }
    kvos::sleep_ms(50);
  }
  return {};
}

// The string member `key` of a flat JSON text (enough for the pick id, which needs no escapes).
std::string member(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\"";
  std::size_t at = json.find(needle);
  if (at == std::string::npos) return {};
  at = json.find('"', json.find(':', at + needle.size()));
  if (at == std::string::npos) return {};
  const std::size_t end = json.find('"', at + 1);
  return end == std::string::npos ? std::string() : json.substr(at + 1, end - at - 1);
}

}  // namespace

std::string thumb_line(int x, int y) {
  for (int waited = 0; waited < 10000; waited += 50) {
    kvos::SharedMapping m = kvos::SharedMapping::open(kvrx::block_names().thumb, false, true);
    kvbridge::ThumbPicture p;
    if (m && kvbridge::thumb_read(m.data(), m.size(), kvos::system_clock().mono_ns(), p) && x >= 0 && y >= 0 &&
        static_cast<std::uint32_t>(x) < p.width && static_cast<std::uint32_t>(y) < p.height) {
      const std::uint8_t* px = p.bgra.data() + (static_cast<std::size_t>(y) * p.width + x) * 4;
      const auto* b = static_cast<const kvbridge::ThumbBlock*>(m.data());
      char line[128];
      std::snprintf(line, sizeof line, "%ux%u %u %u %u %llu", p.width, p.height, px[0], px[1], px[2],
                    static_cast<unsigned long long>(kvbridge::rx_load(b->time_ns)));
      return line;
    }
    kvos::sleep_ms(50);
  }
  return "none";
}

int main(int argc, char** argv) {
  std::string rx_name = kvbridge::kDefaultReceiverName;
  bool watch_proj = false, watch_card = false, request = true, feed = false;
  int gap_ms = -1;
  std::vector<std::pair<int, int>> thumbs;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string o = argv[i];
    if (o == "--obs" && i + 1 < argc) {
      const std::string obs = argv[++i];
      kvrx::block_names().obs = obs;
      kvrx::block_names().card = obs + "-Card";
      kvrx::block_names().proj = obs + "-Proj";
      kvrx::block_names().thumb = obs + "-Thumb";
    } else if (o == "--rx" && i + 1 < argc) {
      rx_name = argv[++i];
    } else if (o == "--watch-proj") {
      watch_proj = true;
    } else if (o == "--watch-card") {
      watch_card = true;
    } else if (o == "--thumb" && i + 1 < argc) {
      int x = -1, y = -1;
      if (std::sscanf(argv[++i], "%d,%d", &x, &y) != 2) return usage();
      thumbs.push_back({x, y});
    } else if (o == "--no-request") {
      request = false;
    } else if (o == "--feed") {
      feed = true;
    } else if (o == "--gap" && i + 1 < argc) {
      gap_ms = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  const int pairs = (argc - i) / 2;
  if (request && ((argc - i) % 2 != 0 || pairs < 1 || (pairs > 1 && gap_ms < 0))) return usage();

  kvbridge::RxMapping rx;
  if (!kvbridge::open_rx_mapping(rx, rx_name, true, false)) {
    std::printf("code: -1\ntext: could not make the feed block\n");
    return 1;
  }
  kvbridge::rx_write_heartbeat(rx.header, static_cast<std::int64_t>(kvos::system_clock().mono_ns()));
  std::uint32_t feed_number = 0;
  if (feed) {
    feed_number = kvbridge::rx_start_feed_number(rx.header, true);
    kvbridge::rx_store(rx.header->feed_state, 1u);
  }
  kvrx::channel().main_block = rx.header;
  const std::uint64_t block_ready_ns = kvos::system_clock().mono_ns();
  std::atomic<bool> stop{false};
  std::thread heartbeat([&] {
    while (!stop.load()) {
      kvbridge::rx_write_heartbeat(rx.header, static_cast<std::int64_t>(kvos::system_clock().mono_ns()));
      kvos::sleep_ms(100);
    }
  });
  int rc = 1;
  std::string argument = request ? argv[i + 1] : "";
  for (const auto& [x, y] : thumbs) std::printf("thumb: %s\n", thumb_line(x, y).c_str());
  if (watch_card) std::printf("card: %s\n", watch_slot_a(kvrx::block_names().card, kvbridge::kCardMagic).c_str());
  if (watch_proj) {
    const std::string status = watch_slot_a(kvrx::block_names().proj, kvbridge::kProjMagic);
    std::printf("proj: %s\n", status.c_str());
    const std::size_t at = argument.find("{pick}");
    if (at != std::string::npos) argument.replace(at, 6, member(status, "pick"));
  }
  if (request) {
    rc = 0;
    // A check is bound to what the plug-in's live state published about this receiver run: wait
    // (up to 20 s) for publishes that have seen this block and keep one binding for a second, as
    // the plug-in's sources settle on the new feed (a receiver starts its check on a settled
    // binding; one taken while it still moves ends the check as changed).
    bool check = false;
    for (int p = 0; p < pairs; ++p) check = check || std::strtoul(argv[i + 2 * p], nullptr, 10) == 14;
    std::uint32_t settled_generation = 0;
    int settled_since = 0;
    for (int waited = 0; check && waited < 20000; waited += 50) {
      kvos::SharedMapping m = kvos::SharedMapping::open(kvrx::block_names().obs, false, false);
      if (m && m.size() >= kvbridge::kObsStateBlockSize) {
        const auto* b = static_cast<const kvbridge::ObsStateBlock*>(m.data());
        const std::uint32_t generation = kvbridge::rx_load(b->binding_generation);
        if (kvbridge::rx_load(b->state_stamp_ns) > block_ready_ns && generation != 0) {
          if (generation != settled_generation) {
            settled_generation = generation;
            settled_since = waited;
          } else if (waited - settled_since >= 1000) {
            break;
          }
        }
      }
      kvos::sleep_ms(50);
    }
    std::string fix_id;
    for (int p = 0; p < pairs; ++p) {
      if (p > 0) kvos::sleep_ms(static_cast<std::uint32_t>(gap_ms));
      const std::uint32_t kind = static_cast<std::uint32_t>(std::strtoul(argv[i + 2 * p], nullptr, 10));
      std::string this_argument = p == 0 ? argument : std::string(argv[i + 2 * p + 1]);
      if (const std::size_t at = this_argument.find("{fix}"); at != std::string::npos && !fix_id.empty())
        this_argument.replace(at, 5, fix_id);
      kvrx::ObsAnswer answer;
      bool answered = false;
      std::string slot_b;
      // The plug-in finds a new feed block within about a second; until then a request is not taken.
      for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
        kvrx::GateHold gate(kvrx::obs_request_try_begin());
        kvrx::ObsRequest record;
        record.argument = kind == 14 ? check_argument(this_argument, feed_number) : this_argument;
        if (!gate.taken() || !kvrx::obs_apply_request(kind, record, nullptr, nullptr)) {
          kvos::sleep_ms(200);
          continue;
        }
        answered = kvrx::obs_request_answer(record, answer);
        if (answered) {
          kvrx::CardBlockHolder card = kvrx::open_card_block();
          if (kvbridge::CardBlock* b = card.block())
            slot_b = kvrx::slot_reply_text(*b, record.session_id, record.request_id,
                                           static_cast<std::uint64_t>(record.time_ns), UINT64_MAX);
        }
      }
      static constexpr char k_fix[] = "\"fix\":{\"id\":";
      if (const std::size_t at = slot_b.find(k_fix); at != std::string::npos)
        fix_id = std::to_string(std::strtoul(slot_b.c_str() + at + sizeof k_fix - 1, nullptr, 10));
      std::printf("code: %d\ntext: %s\nslot_b: %s\n", answered ? answer.code : -1, answer.text.c_str(), slot_b.c_str());
      std::fflush(stdout);
      if (!answered) rc = 1;
    }
  } else {
    rc = 0;
  }
  std::fflush(stdout);
  stop = true;
  heartbeat.join();
  kvrx::channel().main_block = nullptr;
  return rc;
}
