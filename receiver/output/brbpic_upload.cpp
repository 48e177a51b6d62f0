/*
 * Answers each upload message with one ack, using only the session's BrbpicUpload, the caller's
 * clock value and the store's callbacks. A begin fills the state, chunks append to it in strict
 * order, and end checks size, digest and JPEG markers before the store gets the bytes. Any answer
 * that is not ok leaves no upload running, so the sender has to start again with begin.
 */
#include "receiver/output/brbpic_upload.h"

#include "receiver/core/hex_base64.h"
#include "receiver/core/sha.h"

namespace kvoutput {

namespace {

// Where the member's value starts: after the quoted name (found exactly once), spaces, a colon and
// spaces; npos when absent, named twice or not followed by a colon.
std::size_t value_at(std::string_view text, std::string_view name) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  const std::size_t at = text.find(quoted);
  if (at == std::string_view::npos) return std::string_view::npos;
  // The search knows nothing of nesting, so a member inside an inner object counts as a second
  // one: {"m":{"n":1},"n":1} has no usable n. A quoted value spelled like the name counts too.
  if (text.find(quoted, at + 1) != std::string_view::npos) return std::string_view::npos;
  std::size_t i = at + quoted.size();
  while (i < text.size() && text[i] == ' ') ++i;
  if (i >= text.size() || text[i] != ':') return std::string_view::npos;
  ++i;
  while (i < text.size() && text[i] == ' ') ++i;
  return i;
}

// An empty id passes here; begin tests for that separately.
bool alnum_id(std::string_view id) {
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// Capital digits are refused because end compares the digest as text.
bool hex_lower64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

void brbpic_upload_reset(BrbpicUpload& u) {
  u.active = false;
  u.id.clear();
  u.sha256.clear();
  // Swapping with a new string gives the reserved memory back, which clear() need not do.
  std::string().swap(u.data);
  u.bytes = 0;
  u.next_chunk = 0;
}

bool brbpic_uint_field(std::string_view text, std::string_view name, std::int64_t& value) {
  std::size_t i = value_at(text, name);
  if (i == std::string_view::npos) return false;
  const std::size_t start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const std::size_t digits = i - start;
  // Ten digits give at most 9999999999, so the sum below cannot overflow 64 bits.
  if (digits < 1 || digits > 10) return false;
  if (digits > 1 && text[start] == '0') return false;
  if (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ' ') return false;
  std::int64_t v = 0;
  for (std::size_t k = start; k < i; ++k) v = v * 10 + (text[k] - '0');
  value = v;
  return true;
}

bool brbpic_text_field(std::string_view text, std::string_view name, std::string& value, std::size_t max_length) {
  const std::size_t i = value_at(text, name);
  if (i == std::string_view::npos || i >= text.size() || text[i] != '"') return false;
  const std::size_t end = text.find('"', i + 1);
  if (end == std::string_view::npos) return false;
  const std::string_view v = text.substr(i + 1, end - i - 1);
  // Escapes are not decoded. In a\"b the search stops at the escaped quote, and the backslash left
  // in the value gets it refused.
  if (v.size() > max_length || v.find('\\') != std::string_view::npos) return false;
  value.assign(v);
  return true;
}

// Nothing is escaped, so the texts passed in must not hold quotes or backslashes. why is ignored
// when ok is true, which lets clear pass "write" in both cases.
std::string brbpic_ack_json(std::string_view op, bool ok, std::string_view why, std::string_view pic, std::int32_t n) {
  std::string out = "{\"t\":\"brbpic.ack\",\"op\":\"";
  out += op;
  out += ok ? "\",\"ok\":1" : "\",\"ok\":0";
  if (!ok) {
    out += ",\"why\":\"";
    out += why;
    out += '"';
  }
  if (n >= 0) out += ",\"n\":" + std::to_string(n);
  out += ",\"pic\":\"";
  out += pic;
  out += "\"}";
  return out;
}

std::string brbpic_message(BrbpicUpload& u, std::string_view kind, std::string_view text, std::uint64_t now_ms,
                           const kvbrbpic::Store& store) {
  std::string pic = store.current ? store.current() : std::string();
  const std::string suffix = brbpic_op(kind);
  auto refuse = [&](std::string_view op, std::string_view why) {
    brbpic_upload_reset(u);
    return brbpic_ack_json(op, false, why, pic, -1);
  };
  const bool begin = kind == "brbpic.begin", clear = kind == "brbpic.clear", status = kind == "brbpic.status";
  // A pause of exactly 20,000 ms is still allowed. Only begin and accepted chunks renew last_ms,
  // so status messages do not keep an upload alive. The difference is unsigned, so now_ms must not
  // run backwards.
  if (u.active && now_ms - u.last_ms > k_brbpic_idle_ms) {
    brbpic_upload_reset(u);
    if (!begin && !clear && !status) return brbpic_ack_json(suffix, false, "idle", pic, -1);
  }
  if (status) return brbpic_ack_json("status", true, "", pic, -1);
  if (clear) {
    brbpic_upload_reset(u);
    const bool ok = store.clear && store.clear();
    // Read again, because the digest fetched at the top may name the picture just removed.
    pic = store.current ? store.current() : std::string();
    return brbpic_ack_json("clear", ok, "write", pic, -1);
  }
  if (begin) {
    // A begin ends the running upload even if its own members are then refused.
    brbpic_upload_reset(u);
    std::string id, sha;
    std::int64_t bytes = 0, w = 0, h = 0;
    if (!brbpic_text_field(text, "id", id, 16) || id.empty() || !brbpic_text_field(text, "sha256", sha, 64) ||
        !hex_lower64(sha) || !brbpic_uint_field(text, "bytes", bytes) || !brbpic_uint_field(text, "w", w) ||
        !brbpic_uint_field(text, "h", h) || !alnum_id(id))
      return refuse("begin", "args");
    if (bytes < 4 || static_cast<std::uint64_t>(bytes) > k_brbpic_max_bytes) return refuse("begin", "size");
    if (w < 1 || w > 1920 || h < 1 || h > 1080) return refuse("begin", "dim");
    u.id = id;
    u.sha256 = sha;
    u.bytes = static_cast<std::uint64_t>(bytes);
    u.width = static_cast<std::int32_t>(w);
    u.height = static_cast<std::int32_t>(h);
    u.next_chunk = 0;
    u.active = true;
    u.last_ms = now_ms;
    u.data.reserve(u.bytes);
    return brbpic_ack_json("begin", true, "", pic, 0);
  }
  // Everything from here on needs a running upload. An unknown kind gets "order" without one and
  // "args" with one.
  if (!u.active) return refuse(suffix, "order");
  std::string id;
  if (!brbpic_text_field(text, "id", id, 16) || id != u.id) return refuse(suffix, "id");
  if (kind == "brbpic.chunk") {
    std::int64_t n = 0;
    std::string data;
    if (!brbpic_uint_field(text, "n", n) || !brbpic_text_field(text, "data", data, k_brbpic_chunk_text))
      return refuse("chunk", "args");
    if (n != u.next_chunk) return refuse("chunk", "order");
    std::string piece;
    if (!kvcore::base64_decode(data, piece, k_brbpic_chunk)) return refuse("chunk", "format");
    const std::uint64_t have = u.data.size();
    const std::uint64_t left = u.bytes > have ? u.bytes - have : 0;
    const std::uint64_t want = left < k_brbpic_chunk ? left : k_brbpic_chunk;
    // Every chunk but the last must be full: 100000 bytes arrive as 49152, 49152 and 1696. The
    // test for 0 is needed since an empty piece would otherwise match a want of 0.
    if (left == 0 || piece.size() != want) return refuse("chunk", "size");
    u.data += piece;
    ++u.next_chunk;
    u.last_ms = now_ms;
    return brbpic_ack_json("chunk", true, "", pic, u.next_chunk);
  }
  if (kind == "brbpic.end") {
    // The data is taken out and the state reset before the checks, so the upload is over whatever
    // their outcome.
    const std::string data = std::move(u.data);
    const std::string sha = u.sha256;
    const std::uint64_t bytes = u.bytes;
    const std::int32_t w = u.width, h = u.height;
    brbpic_upload_reset(u);
    auto no = [&](std::string_view why) { return brbpic_ack_json("end", false, why, pic, -1); };
    if (data.size() != bytes) return no("size");
    if (kvcore::sha256_soft_hex(data.data(), data.size()) != sha) return no("sha");
    const auto* b = reinterpret_cast<const std::uint8_t*>(data.data());
    // The length test comes first to keep the indexes in range. The end marker must be the very
    // last two bytes, so no padding may follow it.
    if (data.size() <= 3 || b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF || b[data.size() - 2] != 0xFF ||
        b[data.size() - 1] != 0xD9)
      return no("format");
    std::string digest, error;
    if (!store.save || !store.save(data, w, h, digest, error)) return no(error.empty() ? "write" : error);
    return brbpic_ack_json("end", true, "", digest, -1);
  }
  return refuse("?", "args");
}

}  // namespace kvoutput
