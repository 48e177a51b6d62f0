#pragma once
// The receiver's requests as the plug-in takes them from the request area of the receiver's feed
// block: one poll per supervisor pass, each new request taken once, torn reads left for the next
// pass, and only fresh requests of the current receiver run handed on.
#include <cstdint>
#include <optional>

#include "receiver/bridge/rx_block.h"

namespace kvplugin {

// One request on its way to the request handler on OBS's UI thread.
struct RxRequestRecord {
  std::uint32_t kind = 0;
  bool ok = false;  // filled by the handler
  std::int64_t time_ns = 0;
  std::uint32_t session_id = 0;     // 0 unless the block numbers its requests per session
  std::uint32_t request_id = 0;     // likewise
  std::uint32_t pc_generation = 0;  // likewise
  char result_text[96] = {};        // filled by the handler
  char argument[64] = {};
};

// The scene editor's requests: the argument is the request's tag, the text is in the edit block.
inline constexpr std::uint32_t kEditRequestKind = 13;

inline constexpr std::int64_t kRequestMaxAgeNs = 3'000'000'000ll;
inline constexpr std::int64_t kRequestMaxAheadNs = 1'000'000'000ll;

class RequestPoll {
 public:
  // `thread_start_ns`: requests made before the poller's thread started are never handed on.
  explicit RequestPoll(std::int64_t thread_start_ns) : thread_start_ns_(thread_start_ns) {}

  // Looks at the header once. A request is returned at most once; one that is stale, from before
  // the thread's start, of kind 0 or of another session is taken and dropped.
  std::optional<RxRequestRecord> poll(const kvbridge::RxBlock& header, std::int64_t now_ns);
  // A different block (or none) is watched from now on.
  void forget_session() { session_known_ = false; }

 private:
  std::int64_t thread_start_ns_;
  bool session_known_ = false;
  std::uint32_t session_ = 0;
  std::uint32_t last_number_ = 0;
};

}  // namespace kvplugin
