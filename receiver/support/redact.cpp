#include "receiver/support/redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/host_names.h"
#include "platform/known_folders.h"
#include "receiver/core/text.h"
#include "receiver/link/rx_state.h"

namespace kvsupport {

// Bounds of one search: a rule that would need more gives up, and its text is not let through.
constexpr std::uint32_t k_match_limit = 10'000'000;
constexpr std::uint32_t k_depth_limit = 50'000;
constexpr std::size_t k_jit_stack_max = 4 * 1024 * 1024;

class Regex {
 public:
  Regex(std::string_view pattern, bool caseless) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    // CR and LF both end a line, so "." stops before either, as it does in ECMAScript.
    pcre2_set_newline(cc, PCRE2_NEWLINE_ANYCRLF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    const std::uint32_t options =
        PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP | (caseless ? PCRE2_CASELESS : 0);
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, cc);
    pcre2_compile_context_free(cc);
    if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is missing
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  const pcre2_code* code() const { return code_; }

 private:
  pcre2_code* code_ = nullptr;
};

namespace {

// Per-thread match state: match data, limits and a JIT stack, made on a thread's first search.
struct MatchState {
  MatchState() {
    data = pcre2_match_data_create(16, nullptr);
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, k_match_limit);
    pcre2_set_depth_limit(context, k_depth_limit);
    jit = pcre2_jit_stack_create(64 * 1024, k_jit_stack_max, nullptr);
    if (jit) pcre2_jit_stack_assign(context, nullptr, jit);
  }
  ~MatchState() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(jit);
  }
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit = nullptr;
};
// Match states are lent from a pool rather than kept per thread: the panel answers each request
// on a thread of its own, and a per-thread state's destructor runs in the thread's exit, which on
// Windows (MinGW's runtime) called into freed memory and crashed the receiver after a report. A
// few states stay for the next searches; the pool itself is never destroyed, so a search during
// the program's exit still finds it.
class MatchLease {
 public:
  MatchLease() {
    {
      std::lock_guard<std::mutex> hold(pool_lock());
      if (!pool().empty()) {
        state_ = std::move(pool().back());
        pool().pop_back();
      }
    }
    if (!state_) state_ = std::make_unique<MatchState>();
  }
  ~MatchLease() {
    std::lock_guard<std::mutex> hold(pool_lock());
    if (pool().size() < k_kept) pool().push_back(std::move(state_));
  }
  MatchLease(const MatchLease&) = delete;
  MatchLease& operator=(const MatchLease&) = delete;
  MatchState* operator->() const { return state_.get(); }

 private:
  static constexpr std::size_t k_kept = 8;
  static std::mutex& pool_lock() {
    static std::mutex* m = new std::mutex;
    return *m;
  }
  static std::vector<std::unique_ptr<MatchState>>& pool() {
    static auto* p = new std::vector<std::unique_ptr<MatchState>>;
    return *p;
  }
  std::unique_ptr<MatchState> state_;
};

enum class Kind { text, ipv4 };

struct Rule {
  Rule(RegexPtr r, std::string repl, Kind k = Kind::text, std::string_view req = {})
      : re(std::move(r)), replacement(std::move(repl)), kind(k), required(req) {}
  RegexPtr re;
  std::string replacement;    // "$1", "$2" are groups; the rest is literal
  Kind kind = Kind::text;
  std::string_view required;  // a literal every match contains (case-sensitive), or empty
};

RegexPtr compile(std::string_view pattern, bool caseless) { return std::make_shared<const Regex>(pattern, caseless); }

std::string_view group(std::string_view subject, const PCRE2_SIZE* ov, int count, int n) {
  if (n >= count || ov[2 * n] == PCRE2_UNSET) return {};
  return subject.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
}

int octet(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

const char* ipv4_placeholder(int a, int b) {
  if (a == 127) return "<loopback>";
  if (a == 100 && b >= 64 && b <= 127) return "<tailscale-ip>";
  if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return "<lan-ip>";
  if (a == 169 && b == 254) return "<link-local-ip>";
  return "<ip>";
}

void expand(std::string& out, const Rule& rule, std::string_view subject, const PCRE2_SIZE* ov, int count) {
  if (rule.kind == Kind::ipv4) {
    out += ipv4_placeholder(octet(group(subject, ov, count, 1)), octet(group(subject, ov, count, 2)));
    return;
  }
  const std::string& r = rule.replacement;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] == '$' && i + 1 < r.size() && r[i + 1] >= '1' && r[i + 1] <= '9') {
      out += group(subject, ov, count, r[i + 1] - '0');
      ++i;
    } else {
      out += r[i];
    }
  }
}

// Replaces every non-overlapping match, left to right, into `text`; false when the engine could
// not finish a search (then `text` is left as it was).
bool replace_all(const Regex& re, const Rule& rule, std::string& text, std::string& scratch) {
  if (!re.code()) return false;
  if (!rule.required.empty() && text.find(rule.required) == std::string::npos) return true;
  const MatchLease ms;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE at = 0, copied = 0;
  bool any = false;
  scratch.clear();
  while (at <= text.size()) {
    const int rc = pcre2_match(re.code(), subject, text.size(), at, 0, ms->data, ms->context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return false;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(ms->data);
    if (!any) scratch.reserve(text.size() + 64);
    any = true;
    scratch.append(text, copied, ov[0] - copied);
    expand(scratch, rule, text, ov, rc);
    copied = ov[1];
    if (ov[1] == ov[0]) {
      // An empty match: the next search starts one byte on, that byte copied as it is.
      if (ov[1] >= text.size()) break;
      scratch += text[ov[1]];
      copied = at = ov[1] + 1;
    } else {
      at = ov[1];
    }
  }
  if (!any) return true;
  scratch.append(text, copied, std::string::npos);
  text.swap(scratch);
  return true;
}

bool apply(const std::vector<Rule>& rules, std::string& text, std::string& scratch) {
  for (const Rule& r : rules)
    if (!replace_all(*r.re, r, text, scratch)) return false;
  return true;
}

// Text as a pattern matching it literally (the characters \ ^ $ . | ? * + ( ) [ ] { } escaped).
std::string escape(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (std::strchr("\\^$.|?*+()[]{}", c) && c != 0) out += '\\';
    out += c;
  }
  return out;
}

// The user's own folder when it is not below /home (which the fixed rules cover), without a
// trailing slash; empty when there is none worth a rule.
std::string own_home() {
  std::string home = kvos::known_folder(kvos::KnownFolder::home);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.size() < 2 || home.rfind("/home/", 0) == 0) return {};
  return home;
}

// The quoted-string tails of R2, C7 and C10, written so that the engine needs no stack per
// character: the same matches as (?:[^"\\]|\\.)*" (no other way to split the text exists).
#define KV_QUOTED_TAIL "[^\"\\\\]*+(?:\\\\.[^\"\\\\]*+)*+\""
#define KV_QUOTED_LINE_TAIL "[^\"\\\\\\r\\n]*+(?:\\\\.[^\"\\\\\\r\\n]*+)*+\""
#define KV_SECRET_WORDS "(?:passphrase|password|passwd|pw|token|secret|key|lk|kid|code)"
#define KV_NAME_KEYS "(?:name|host|hostname|peer|pc|computer|rx_name|home_name|user)"

struct Rules {
  std::vector<Rule> report;  // R2 .. R8 (R1 is separate: it replaces the whole line)
  RegexPtr pairing_code;     // R1
  std::vector<Rule> log;     // L1 .. L6
  std::vector<Rule> common_before_names;  // C1 .. C3
  std::vector<Rule> common_after_names;   // C6 .. C12

  Rules() {
    pairing_code = compile(R"(^\s*[0-9](?:[ \t]+[0-9]){5}\s*$)", false);
    const std::string home = own_home();
    report = {
        {compile("(\"(?:[^\"\\\\]*[_-])?" KV_SECRET_WORDS "\"\\s*:\\s*)\"" KV_QUOTED_TAIL, true), "$1\"<redacted>\""},
        {compile(R"(((?:^|[\s,?&])(?:[\w-]+[_-])?)" KV_SECRET_WORDS R"(\s*[:=]\s*).*)", true), "$1<redacted>"},
        {compile(R"(https?://[^\s"<>]+)", true), "<web URL removed>"},
        {compile(R"((?:rtmps?|srt|rist)://[^\s"<>]+)", true), "<stream URL removed>"},
        // A start right after another letter would scan the same run as the start before it, so
        // only the first of them is tried (\G: where the search resumes): the same matches
        // without work that grows with the square of a long word.
        {compile(R"((?:(?<![a-z])|\G)([a-z][a-z0-9+.-]*://[^\s"?<>]+)\?[^\s"<>]*)", true), "$1"},
        {compile(R"([a-z]:[\\/]+Users[\\/][^\\/"\r\n]+[\\/](?:[^\\/"\r\n<>|*?]*[\\/])*([^\\/"\r\n<>|*?]*))", true), "$1"},
        // This PC's own user folders: the same cut for /home/<name>/ and the user's own $HOME.
        {compile(R"(/home/[^/"\r\n]+/(?:[^/"\r\n<>|*?]*/)*([^/"\r\n<>|*?]*))", false), "$1"},
    };
    if (!home.empty())
      report.push_back({compile(R"((?<![\w.~-]))" + escape(home) + R"(/(?:[^/"\r\n<>|*?]*/)*([^/"\r\n<>|*?]*))", false),
                        "$1"});
    report.push_back({compile(R"(\b[0-9a-f]{2}(?:[:-][0-9a-f]{2}){5}\b)", true), "<mac removed>"});

    log = {
        // A stream address keeps its server and application name; what follows them is where
        // services put the stream key, so the panel's text and the report cut it alike.
        {compile(R"(((?:rtmps?|srt|rist)://[^\s"/?]+/[^\s"/?]*)/[^\s"?]+)", true), "$1/<redacted>"},
        {compile(R"(((?:srt|rist|rtmp|rtmps|udp|tcp)://[^\s"?]+)\?[^\s"]*)", true), "$1?<redacted>"},
        {compile(R"((passphrase|password|passwd|pw|token|secret|key|lk|mac|code)(["']?\s*[:=]\s*["']?)[^"'&\s,}]+)", true),
         "$1$2<redacted>"},
        {compile(R"(((?:X-KV-Token|Authorization):[ \t]*)[^\r\n]*)", true), "$1<redacted>"},
        {compile(R"([0-9a-fA-F]{32,})", false), "<hex redacted>"},
        {compile(R"(\b\d[ \t]+\d[ \t]+\d[ \t]+\d[ \t]+\d[ \t]+\d\b)", false), "<code redacted>"},
        {compile(R"(((?:capturing window|window not found|target is back)[^"]*")[^"]*("))", false),
         "$1<title removed>$2"},
    };

    common_before_names = {
        {compile(R"(\b(25[0-5]|2[0-4]\d|1?\d?\d)\.(25[0-5]|2[0-4]\d|1?\d?\d)\.(25[0-5]|2[0-4]\d|1?\d?\d)\.(25[0-5]|2[0-4]\d|1?\d?\d)\b)",
                 false),
         "", Kind::ipv4},
        {compile(R"(\b(?:[0-9a-fA-F]{1,4}:){5,7}[0-9a-fA-F]{1,4}(?:%\w+)?\b)", false), "<ipv6>"},
        {compile(R"((?:\b[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{1,4})*)?::(?:[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{1,4})*)?(?:%\w+)?)",
                 false),
         "<ipv6>", Kind::text, "::"},
    };

    common_after_names = {
        {compile(R"(([A-Za-z]:[\\/]+Users[\\/]+)(?:[^\\/"\r\n:<>|*?]{1,104}(?=[\\/])|[^\\/"\s]+))", true), "$1<user>"},
        {compile(R"((/home/+)(?:[^/"\r\n:<>|*?]{1,104}(?=/)|[^/"\s]+))", false), "$1<user>"},
    };
    if (!home.empty()) {
      const std::size_t slash = home.find_last_of('/');
      common_after_names.push_back({compile(R"((?<![\w.~-])()" + escape(home.substr(0, slash + 1)) + ")" +
                                                escape(home.substr(slash + 1)) + R"((?![\w.-]))",
                                            false),
                                    "$1<user>"});
    }
    const std::vector<Rule> rest = {
        {compile(R"((["']?)" KV_NAME_KEYS R"(["']?\s*[:=]\s*"))" KV_QUOTED_LINE_TAIL, true), "$1<name>\""},
        {compile(R"((["']?)" KV_NAME_KEYS R"(["']?\s*[:=]\s*')[^'\r\n]*')", true), "$1<name>'"},
        {compile(R"((["']?)" KV_NAME_KEYS R"(["']?\s*[:=]\s*["']?)[^"'&\s,}]+)", true), "$1<name>"},
        {compile(R"((["'](?:title|window|game_title|game_window|source_window)["']\s*:\s*"))" KV_QUOTED_TAIL, true),
         "$1<title removed>\""},
        {compile(R"re("[^"]*:[^":]*:([A-Za-z0-9 _.\-]+\.exe)")re", false), "\"<title removed>:$1\"", Kind::text, ".exe"},
        // Every start inside one run of the first class ends the same way, so only the run's first
        // position (or where the search resumes) is tried.
        {compile(R"((?:(?<![^"\s:<])|\G)[^"\s:<]*:[^"\s:]*:([A-Za-z0-9 _.\-]+\.exe))", false), "<title removed>:$1",
         Kind::text, ".exe"},
    };
    common_after_names.insert(common_after_names.end(), rest.begin(), rest.end());
  }
};

const Rules& rules() {
  static const Rules r;
  return r;
}

bool common_rules(std::string& text, std::string& scratch) {
  const Rules& r = rules();
  if (!apply(r.common_before_names, text, scratch)) return false;
  for (const NamePattern& n : redact_user()) {
    const Rule rule{n.pattern, n.placeholder};
    if (!replace_all(*n.pattern, rule, text, scratch)) return false;
  }
  {
    std::lock_guard<std::mutex> lock(redact_names_mutex());
    for (const PcName& n : redact_names()) {
      const Rule rule{n.pattern, "<other-pc>"};
      if (!replace_all(*n.pattern, rule, text, scratch)) return false;
    }
  }
  return apply(r.common_after_names, text, scratch);
}

bool log_rules(std::string& text, std::string& scratch) {
  return apply(rules().log, text, scratch) && common_rules(text, scratch);
}

bool mentions_secret_word(std::string_view line) {
  const std::string lower = kvcore::ascii_lower(line);
  for (const char* w : {"key", "token", "password", "auth"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

bool pairing_code_line(std::string_view line) {
  const MatchLease ms;
  const Regex& re = *rules().pairing_code;
  if (!re.code()) return false;
  return pcre2_match(re.code(), reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, ms->data, ms->context) >= 0;
}

constexpr std::size_t k_max_report_line = 4096;
constexpr std::string_view k_overlong = "<overlong line removed>";

}  // namespace

RegexPtr name_regex(std::string_view name) { return compile("\\b" + escape(name) + "\\b", true); }

RegexPtr regex_compile(std::string_view pattern, bool caseless) { return compile(pattern, caseless); }

bool regex_replace(const RegexPtr& re, std::string_view replacement, std::string& text) {
  std::string scratch;
  const Rule rule{re, std::string(replacement)};
  return re && replace_all(*re, rule, text, scratch);
}

std::vector<NamePattern> redact_user_list(const std::string& computer, const std::string& user) {
  std::vector<NamePattern> out;
  if (computer.size() > 2 && computer.size() <= 259) out.push_back({name_regex(computer), "<pc>"});
  if (user.size() > 2 && user.size() <= 259) out.push_back({name_regex(user), "<user>"});
  return out;
}

const std::vector<NamePattern>& redact_user() {
  static const std::vector<NamePattern> list = redact_user_list(kvos::computer_name(), kvos::user_name());
  return list;
}

std::vector<PcName>& redact_names() {
  static std::vector<PcName> names;
  return names;
}

std::mutex& redact_names_mutex() {
  static std::mutex m;
  return m;
}

void redact_add_pc_names() {
  kvrx::State& st = kvrx::state();
  std::lock_guard<std::mutex> state_lock(st.mutex);
  for (const kvrx::PairingRecord& pc : st.paired_pcs) {
    if (pc.name.size() <= 2) continue;
    std::lock_guard<std::mutex> lock(redact_names_mutex());
    std::vector<PcName>& names = redact_names();
    bool known = false;
    for (const PcName& n : names) known = known || n.name == pc.name;
    if (!known) names.push_back({pc.name, name_regex(pc.name)});
  }
}

std::string redact_log_more(std::string_view text) {
  std::string out(text), scratch;
  if (!common_rules(out, scratch)) return "(redaction failed)\n";
  return out;
}

std::string redact_log(std::string_view text) {
  std::string out(text), scratch;
  if (!log_rules(out, scratch)) return "(redaction failed)\n";
  return out;
}

std::string redact_report(std::string_view text, bool strict) {
  const Rules& r = rules();
  std::string out, line, scratch;
  out.reserve(text.size() + 256);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const bool has_nl = nl != std::string_view::npos;
    const std::string_view piece = text.substr(pos, (has_nl ? nl : text.size()) - pos);
    pos = has_nl ? nl + 1 : text.size();
    if (piece.size() > k_max_report_line) {
      out += k_overlong;
    } else if (strict && mentions_secret_word(piece)) {
      continue;  // the line goes with its line break
    } else {
      line.assign(piece);
      if (pairing_code_line(line)) line = "<pairing code removed>";
      if (!apply(r.report, line, scratch) || !log_rules(line, scratch)) line = k_overlong;
      out += line;
    }
    if (has_nl) out += '\n';
  }
  if (!kvcore::is_valid_utf8(out)) return utf8_from_windows_1252(out);
  return out;
}

std::string utf8_from_windows_1252(std::string_view text) {
  // 0x80 .. 0x9F; the five unassigned bytes keep their own code point, as Windows maps them.
  static const char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    const char32_t cp = c < 0x80 ? c : c < 0xA0 ? high[c - 0x80] : c;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace kvsupport
