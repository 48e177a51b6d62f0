/*
 * Answers a diag.collect request by building the report as a ZIP in memory, then sending it as
 * numbered base64 chunks and a closing hash. diag_attach puts this in front of the existing
 * session handler; diag_send picks between the report and a one-line answer. The sender is checked
 * before the build and again after it, since it may stop being active meanwhile. The state mutex
 * is held just for each check, the build mutex just for the build.
 */
#include "receiver/support/diag_link.h"

#include "platform/clock.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/secrets.h"
#include "receiver/core/sha.h"
#include "receiver/link/conn.h"
#include "receiver/link/link_crypto.h"
#include "receiver/support/report.h"
#include "receiver/support/zip_writer.h"

namespace kvsupport {
namespace {

constexpr std::string_view kUnavailable = "{\"t\":\"diag.unavailable\"}";
constexpr std::string_view kRefused = "{\"t\":\"diag.refused\"}";

bool still_active(kvrx::State& st, const kvrx::SenderRef& sender) {
  std::lock_guard<std::mutex> l(st.mutex);
  return st.is_active_sender(sender);
}

}  // namespace

bool diag_link_report(std::string& zip) {
  std::vector<ReportEntry> entries;
  PrivacyList privacy;
  bool trimmed = false;
  bool ok = report_parts(entries, privacy, trimmed, true);
  // The note goes in before report_budget runs, so it is among the entries that have to fit.
  // Privacy is checked again because the entries have changed since report_parts.
  if (ok && zip_size(entries) > k_report_budget) {
    entries.push_back({"live/limit.txt", std::string(k_report_limit_note)});
    ok = report_budget(entries, trimmed, k_report_budget) && report_privacy_check(privacy, entries);
  }
  if (ok) zip = zip_write(entries, k_zip_report_date, k_zip_report_time);
  // Reached on success and refusal alike, so an early return above would leave the privacy list
  // unwiped.
  privacy_wipe(privacy);
  return ok;
}

bool diag_chunks(const DiagSend& send, const std::string& zip, std::uint64_t deadline_ms) {
  if (zip.empty()) return false;
  const std::string hash = kvcore::sha256_soft_hex(zip.data(), zip.size());
  if (hash.size() != 64) return false;
  const std::uint64_t deadline = kvos::tick_ms() + deadline_ms;
  std::uint64_t index = 0;
  // A ZIP of 70,000 bytes goes out as chunks 0 and 1 of 32,768 bytes and chunk 2 of 4,464.
  for (std::size_t off = 0; off < zip.size(); off += k_diag_chunk, ++index) {
    if (kvos::tick_ms() > deadline) return false;
    const std::size_t n = std::min(k_diag_chunk, zip.size() - off);
    const std::string b64 = kvcore::base64_encode(zip.data() + off, n);
    if (b64.empty()) return false;
    if (!send("{\"t\":\"diag.chunk\",\"i\":" + std::to_string(index) + ",\"b64\":\"" + b64 + "\"}")) return false;
  }
  return send("{\"t\":\"diag.end\",\"sha256\":\"" + hash + "\"}");
}

bool diag_send(const DiagSend& send, const kvrx::SenderRef& sender, kvrx::State* state) {
  kvrx::State& st = state ? *state : kvrx::state();
  // The session's own check: the key id and pairing generation it logged in under.
  if (!still_active(st, sender)) return send(kUnavailable);
  std::string zip;
  {
    // A build already running elsewhere gives an immediate diag.unavailable instead of blocking
    // this session.
    std::unique_lock<std::mutex> lock(report_build_mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return send(kUnavailable);
    if (!diag_link_report(zip)) return send(kRefused);
  }
  // Sent outside the build lock: a slow gaming PC must not hold the panel's report up.
  if (!still_active(st, sender) || zip.empty()) return send(kUnavailable);
  return diag_chunks(send, zip);
}

void diag_attach(kvlink::SessionServices& services) {
  // Copied before the handler is replaced, so the new one can pass other kinds on.
  auto next = services.handler;
  services.handler = [next](std::string_view kind, const std::string& message,
                            const kvlink::MessageContext& ctx) -> std::optional<std::string> {
    if (kind != "diag.collect") return next ? next(kind, message, ctx) : std::nullopt;
    if (!ctx.connection || !ctx.crypto) return std::nullopt;
    kvlink::Conn& conn = *ctx.connection;
    kvlink::LinkCrypto& crypto = *ctx.crypto;
    conn.socket().set_send_timeout(k_diag_send_timeout_ms);
    const DiagSend send = [&](std::string_view m) { return kvlink::send_sealed(conn, crypto, m); };
    if (!diag_send(send, {ctx.kid, ctx.generation})) return std::nullopt;
    return std::string();  // every answer went out as its own frames
  };
}

}  // namespace kvsupport
