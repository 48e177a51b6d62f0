/*
 * Copies at most one request per call out of the shared block. Number, session and sequence are
 * read before the copy and again after it; a mismatch returns before last_number_ advances, so a
 * later call tries again. Age and start-time checks run on the finished copy only.
 */
#include "plugin/core/rx_requests.h"

namespace kvplugin {

using kvbridge::rx_load;

std::optional<RxRequestRecord> RequestPoll::poll(const kvbridge::RxBlock& h, std::int64_t now_ns) {
  const std::uint32_t session = rx_load(h.session_id);
  if (session == 0) return std::nullopt;
  if (!session_known_ || session != session_) {
    // A new run: with per-session numbering its first request counts; an old-style block's
    // request left from before is never replayed.
    session_known_ = true;
    session_ = session;
    last_number_ = rx_load(h.request_seq_present) != 0 ? 0 : rx_load(h.request.number);
  }
  const std::uint32_t present = rx_load(h.request_seq_present);
  const std::uint32_t seq = present ? rx_load(h.request_seq) : 0;
  if (seq & 1u) return std::nullopt;  // the receiver is writing the request
  const std::uint32_t number = rx_load(h.request.number);
  if (number == last_number_) return std::nullopt;

  RxRequestRecord r;
  r.kind = rx_load(h.request.kind);
  r.time_ns = rx_load(h.request.time_ns);
  if (present) {
    r.request_id = rx_load(h.request_id);
    r.pc_generation = rx_load(h.request_pc_generation);
  }
  for (int i = 0; i < 63; ++i) r.argument[i] = rx_load(h.request.argument[i]);
  r.argument[63] = '\0';
  kvbridge::rx_fence();
  if (rx_load(h.request.number) != number || rx_load(h.session_id) != session ||
      rx_load(h.request_seq_present) != present || (present && rx_load(h.request_seq) != seq))
    return std::nullopt;  // torn: read again next pass

  // Recorded before the checks below, so a refused request is spent as well: at 110 s, one stamped
  // 106.5 s is 3.5 s old, over the 3 s limit, and its number is not looked at again.
  last_number_ = number;
  const std::int64_t age = kvbridge::rx_diff(now_ns, r.time_ns);
  if (r.time_ns <= 0 || now_ns <= 0 || age > kRequestMaxAgeNs || age < -kRequestMaxAheadNs || r.kind == 0 ||
      r.time_ns < thread_start_ns_ || (present && session != session_))
    return std::nullopt;
  if (present) r.session_id = session;
  return r;
}

}  // namespace kvplugin
