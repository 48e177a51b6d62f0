/*
 * Decides whether a stream destination is public or private and keeps a short JSON summary of
 * where OBS's active outputs send. A service or URL is reduced to a host, matched against known
 * platforms, then against private address ranges and names. On OBS's UI thread each tick walks a
 * cached list of weak output references, classifies the active ones and stores the finished text
 * under a mutex. Readers on other threads copy that text only while it is fresh, so they never
 * touch an OBS object. At unload the cached references must be released through the stop function.
 */
#include "plugin/core/platforms.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "plugin/core/frontend.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/program_info.h"

namespace kvplugin {
namespace {

struct Platform {
  std::string_view pattern;
  std::string_view label;
};
// Matched in this order, as case-insensitive substrings of the service name, then of the host.
constexpr Platform kPlatforms[] = {
    {"twitch", "Twitch"},         {"live-video.net", "Twitch/Kick"}, {"youtube", "YouTube"},
    {"youtu.be", "YouTube"},      {"tiktok", "TikTok"},              {"kick", "Kick"},
    {"facebook", "Facebook"},     {"fbcdn", "Facebook"},             {"instagram", "Instagram"},
    {"restream", "Restream"},     {"twitter", "X"},                  {"pscp.tv", "X"},
    {"periscope", "X"},           {"trovo", "Trovo"},                {"linkedin", "LinkedIn"},
    {"rumble", "Rumble"},         {"dlive", "DLive"},                {"streamlabs", "Streamlabs"},
    {"castr", "Castr"},           {"vimeo", "Vimeo"},                {"dailymotion", "Dailymotion"},
};
// A new row has to raise this count as well, a reminder to give it a case in the test that goes
// through every row.
static_assert(std::size(kPlatforms) == 21);

// Changes only ASCII letters, whatever the locale; the bytes of other UTF-8 characters pass
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A pattern may match anywhere, so "push.tiktokcdn.com" gives TikTok. The result points into the
// static table and needs no release; null means no platform matched.
const Platform* platform_in(std::string_view text) {
  const std::string l = lower(text);
  for (const Platform& p : kPlatforms)
    if (l.find(p.pattern) != std::string::npos) return &p;
  return nullptr;
}

// Four dot-separated numbers below 256, nothing else.
bool parse_ipv4(std::string_view s, std::uint32_t* out) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    std::uint32_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) n = n * 10 + static_cast<std::uint32_t>(s[i++] - '0');
    if (i == start || n > 255) return false;
    value = (value << 8) | n;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i != s.size()) return false;
  *out = value;
  return true;
}

// Expects a lower-case host without port or brackets. The order matters: an IPv6 address such as
// "2001:db8::1" has no dot, so the rule for names without a dot would call it private if the colon
// check did not come first.
bool private_host(std::string_view host) {
  std::uint32_t a = 0;
  if (parse_ipv4(host, &a)) {
    struct Range {
      std::uint32_t net, mask;
    } ranges[] = {{0x0A000000, 0xFF000000}, {0x7F000000, 0xFF000000}, {0x64400000, 0xFFC00000},
                  {0xA9FE0000, 0xFFFF0000}, {0xAC100000, 0xFFF00000}, {0xC0A80000, 0xFFFF0000}};
    return std::any_of(std::begin(ranges), std::end(ranges), [&](const Range& r) { return (a & r.mask) == r.net; });
  }
  if (host.find(':') != std::string_view::npos) {
    if (host == "::1") return true;
    // Comparing text is enough here: the block fe80::/10 covers the third hex digits 8 to b, and
    // fc00::/7 covers fc and fd.
    constexpr std::string_view kPrefixes[] = {"fc", "fd", "fe8", "fe9", "fea", "feb"};
    for (std::string_view p : kPrefixes)
      if (host.substr(0, p.size()) == p) return true;
    return false;
  }
  if (host == "localhost" || host.find('.') == std::string_view::npos) return true;
  // Each suffix starts with its dot, so that only a whole last label counts: "example.wlan" does
  // not match ".lan".
  constexpr std::string_view kSuffixes[] = {".local", ".lan", ".home", ".internal", ".home.arpa", kTailnetSuffix};
  for (std::string_view suffix : kSuffixes)
    if (ends_with(host, suffix)) return true;
  return false;
}

std::string cut(std::string_view s, std::size_t max) { return std::string(s.substr(0, max)); }

}  // namespace

DestinationClass classify_destination(std::string_view service, std::string_view server) {
  DestinationClass d;
  std::string host;
  if (!server.empty()) {
    std::string_view rest = server;
    const std::size_t scheme = server.find("://");
    if (scheme != std::string_view::npos) {
      d.protocol = lower(server.substr(0, std::min(scheme, kDestinationProtocolMax)));
      rest = server.substr(scheme + 3);
    } else {
      d.protocol = "rtmp";
    }
    // The path is cut off before the user part is looked for, so that an '@' in the path or query
    // cannot move the start of the host. Without any of these characters the whole rest is kept.
    rest = rest.substr(0, std::min(rest.size(), rest.find_first_of("/?#")));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
      const std::size_t close = rest.find(']');
      // "[fd00::1]:9000" has its closing bracket at 8, so seven characters from 1 give "fd00::1".
      // Without a closing bracket everything after the opening one is kept.
      rest = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else if (const std::size_t colon = rest.find(':');
               colon != std::string_view::npos && colon == rest.rfind(':')) {
      rest = rest.substr(0, colon);  // an IPv6 address without brackets keeps its colons
    }
    host = lower(rest.substr(0, kDestinationHostMax));
  }
  // A platform match returns with the default kind, public, before the host is checked. A service
  // named "Twitch" is therefore public even with a server at 192.168.1.5.
  for (std::string_view text : {service, std::string_view(host)}) {
    if (const Platform* p = platform_in(text)) {
      d.label = std::string(p->label);
      return d;
    }
  }
  if (!host.empty() && private_host(host)) {
    d.kind = kDestinationPrivate;
    d.label = cut(host, kDestinationLabelMax);
    return d;
  }
  d.label = cut(!host.empty() ? std::string_view(host) : !service.empty() ? service : "a custom server",
                kDestinationLabelMax);
  return d;
}

// A null service gives the public "a custom server" without a protocol. The service name is read
// only for OBS's built-in type.
DestinationClass classify_service(obs_service_t* service) {
  if (!service) return classify_destination({}, {});
  obs_data_t* settings = obs_service_get_settings(service);
  const char* type = obs_service_get_type(service);
  const std::string name =
      type && std::string_view(type) == "rtmp_common" ? obs_data_get_string(settings, "service") : "";
  const char* url = obs_service_get_url(service);
  std::string server = url ? url : "";
  if (server.empty()) server = obs_data_get_string(settings, "server");
  // Released only now, because the strings read from the settings belong to them; both were copied
  // first.
  obs_data_release(settings);
  return classify_destination(name, server);
}

namespace {

// Guards summary_text and summary_ms, which the UI thread writes and other threads read.
std::mutex summary_lock;
std::string summary_text;
std::uint64_t summary_ms = 0;

// Leaves the JSON object open: the caller adds "main" or nothing, and then the closing brace.
std::string entry_text(const DestinationClass& d) {
  std::string e = std::string("{\"kind\":\"") + (d.kind == kDestinationPublic ? "public" : "private") + "\",\"label\":";
  append_json_string(e, d.label);
  e += ",\"proto\":";
  append_json_string(e, d.protocol);
  return e;
}

// OBS's outputs as last enumerated: weak references, so that an output removed meanwhile is
// seen as gone rather than kept alive; enumerated again every 2000 ms, when OBS's video has just
// become active, or at the next tick after a reference stopped resolving. UI thread only.
struct OutputCache {
  std::vector<obs_weak_output_t*> refs;
  bool incomplete = false;
  bool enumerated = false;
  bool video_was_active = false;
  std::uint64_t next_ms = 0;

  // Releases each weak reference exactly once. next_ms and video_was_active stay as they are;
  // enumerate sets the first anew and out_summary_stop resets both.
  void drop() {
    for (obs_weak_output_t* w : refs) obs_weak_output_release(w);
    refs.clear();
    incomplete = false;
    enumerated = false;
  }
  void enumerate(std::uint64_t now_ms) {
    drop();
    obs_enum_outputs(
        [](void* param, obs_output_t* output) {
          return kvplugin::from_obs_or<bool>(false, "listing the outputs", [&]() -> bool {
            auto* c = static_cast<OutputCache*>(param);
            // Reached only for a 65th output, so exactly 64 still count as complete. Returning
            // false ends OBS's enumeration.
            if (c->refs.size() >= kOutSummaryOutputs) {
              c->incomplete = true;
              return false;
            }
            if (obs_weak_output_t* w = obs_output_get_weak_output(output)) c->refs.push_back(w);
            return true;
          });
        },
        this);
    enumerated = true;
    next_ms = now_ms + kOutSummaryEnumerateMs;
  }
};
OutputCache* cache = nullptr;

}  // namespace

void out_summary_tick(Frontend& frontend, std::uint64_t now_ms, bool transition) {
  if (!cache) cache = new OutputCache;
  const bool video = obs_video_active();
  // next_ms less 2000 is the time of the last enumeration, so a clock that went backwards also
  // causes a new one. After an enumeration at 10000, a tick at 11999 uses the kept list, while
  // 12000 or 9999 enumerates again.
  if (!cache->enumerated || now_ms >= cache->next_ms || now_ms < cache->next_ms - kOutSummaryEnumerateMs ||
      (video && !cache->video_was_active))
    cache->enumerate(now_ms);
  cache->video_was_active = video;
  bool unknown = cache->incomplete || transition;
  // This reference is owned here and released after the loop, since the loop compares pointers
  // with it.
  obs_output_t* main = frontend.streaming_output();
  bool main_seen = false, any = false, any_public = false;
  std::string entries;
  for (obs_weak_output_t* ref : cache->refs) {
    obs_output_t* out = obs_weak_output_get_output(ref);
    if (!out) {
      // Gone since the enumeration: this summary may miss what replaced it.
      unknown = true;
      cache->next_ms = now_ms;
      continue;
    }
    if (obs_output_active(out)) {
      if (obs_service_t* service = obs_output_get_service(out)) {
        const DestinationClass d = classify_service(service);
        const bool is_main = out == main;
        main_seen = main_seen || is_main;
        if (any) entries += ',';
        entries += entry_text(d) + ",\"main\":" + (is_main ? "true" : "false") + "}";
        any = true;
        any_public = any_public || d.kind == kDestinationPublic;
      } else if (obs_output_get_flags(out) & OBS_OUTPUT_SERVICE) {
        unknown = true;
      }
    }
    obs_output_release(out);
  }
  obs_output_release(main);
  // OBS reports a stream, yet no active output in the list was its streaming output, so the list
  // cannot be the whole picture.
  if (!main_seen && frontend.streaming_active()) unknown = true;
  // Doubt counts as live, and as public only when no destination is listed. With one private entry
  // and an output gone, the result is live true, public false, known false.
  std::string text = ",\"out\":{\"dests\":[" + entries + "],\"live\":" + (any || unknown ? "true" : "false") +
                     ",\"public\":" + (any_public || (unknown && !any) ? "true" : "false");
  if (unknown) text += ",\"known\":false";
  if (obs_service_t* next = frontend.streaming_service()) text += ",\"next\":" + entry_text(classify_service(next)) + "}";
  text += '}';
  // Taken only after the text is complete, so that readers wait for no more than a move.
  std::lock_guard<std::mutex> lock(summary_lock);
  summary_text = std::move(text);
  summary_ms = now_ms;
}

// The cache object itself stays, but holds no references; a later tick finds it not enumerated and
// fills it again.
void out_summary_stop() {
  if (cache) {
    cache->drop();
    cache->video_was_active = false;
    cache->next_ms = 0;
  }
  std::lock_guard<std::mutex> lock(summary_lock);
  summary_text.clear();
  summary_ms = 0;
}

std::string out_summary_latest(std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(summary_lock);
  // An age of 999 ms still returns the text, 1000 ms returns nothing. A time before the summary's
  // own is refused first, as the unsigned difference would wrap.
  if (summary_text.empty() || now_ms < summary_ms || now_ms - summary_ms >= kOutSummaryFreshMs) return {};
  return summary_text;
}

}  // namespace kvplugin
