#include "receiver/obsimport/setup_secrets.h"

#include <array>

#include "receiver/core/text.h"

namespace kvobsimport {
namespace {

constexpr std::array<std::string_view, 18> k_secret_words = {
    "key", "token", "password", "passwd", "pwd", "secret", "auth", "bearer", "authorization", "credential",
    "credentials", "cookie", "cookies", "apikey", "passphrase", "username", "oauth", "refresh"};
constexpr std::array<std::string_view, 4> k_secret_parts = {"streamkey", "apikey", "password", "accesstoken"};
constexpr std::array<std::string_view, 3> k_secret_headers = {"authorization", "proxy-authorization", "x-api-key"};
constexpr std::array<std::string_view, 5> k_stream_schemes = {"rtmp://", "rtmps://", "srt://", "rist://", "whip://"};
constexpr std::array<std::string_view, 8> k_secret_params = {"token=",  "key=",      "auth=",       "password=",
                                                            "access_token=", "streamid=", "passphrase=", "secret="};
// Members that name or point at sources, scenes and transitions: their values are never tested as
// secrets, since a source called "live_..." would otherwise lose its name and break every scene
// item that refers to it.
constexpr std::array<std::string_view, 7> k_identity_members = {
    "name", "uuid", "id", "versioned_id", "current_scene", "current_program_scene", "current_transition"};
// The key filters' colour settings: "key" is their first word but they hold a colour.
constexpr std::array<std::string_view, 2> k_key_filter_members = {"key_color", "key_color_type"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  for (std::string_view x : set)
    if (x == s) return true;
  return false;
}

bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Inside a "hotkeys" container, OBS stores each binding as {"key":"OBS_KEY_...", modifiers...}:
// that "key" is the key pressed, not a secret.
void strip(Json& value, bool in_hotkeys) {
  if (value.kind == Json::k_array) {
    for (Json& element : value.values) {
      if (element.kind == Json::k_string) {
        if (is_secret_value(element.text)) element.text.clear();
      } else {
        strip(element, in_hotkeys);
      }
    }
    return;
  }
  if (value.kind != Json::k_object) return;
  if (value.has("value")) {
    const std::string name = kvcore::ascii_lower(value.member("name").as_string());
    if (is_secret_key(value.member("header").as_string()) || one_of(name, k_secret_headers)) value.erase("value");
  }
  std::size_t i = 0;
  while (i < value.keys.size()) {
    const std::string& key = value.keys[i];
    Json& member = value.values[i];
    const bool binding_key = in_hotkeys && key == "key" && member.kind == Json::k_string;
    // A binding's "key" and the key filters' colours are spared the key-name test only: a secret
    // text put in them still goes.
    const bool structural = binding_key || one_of(key, k_key_filter_members);
    bool remove = !structural && is_secret_key(key);
    if (!remove && member.kind == Json::k_string && !one_of(key, k_identity_members))
      remove = is_secret_value(member.text);
    if (remove) {
      value.keys.erase(value.keys.begin() + static_cast<std::ptrdiff_t>(i));
      value.values.erase(value.values.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    strip(member, in_hotkeys || key == "hotkeys");
    ++i;
  }
}


// Calls take(word) for each lower-case word of the key, until take returns true; returns whether
// one did. One buffer for all words: the secret test runs on every key of a 16 MiB collection.
template <class Take>
bool each_word(std::string_view key, Take take) {
  std::string current;
  const auto finish = [&] {
    if (current.empty()) return false;
    for (char& c : current)
      if (is_upper(static_cast<unsigned char>(c))) c = static_cast<char>(c + 32);
    const bool stop = take(std::string_view(current));
    current.clear();
    return stop;
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (is_upper(c)) {
      if (!current.empty()) {
        const unsigned char last = static_cast<unsigned char>(current.back());
        const bool next_lower = i + 1 < key.size() && is_lower(static_cast<unsigned char>(key[i + 1]));
        if ((is_lower(last) || (is_upper(last) && next_lower)) && finish()) return true;
      }
      current.push_back(static_cast<char>(c));
    } else if (is_lower(c) || is_digit(c)) {
      current.push_back(static_cast<char>(c));
    } else if (finish()) {
      return true;
    }
  }
  return finish();
}

}  // namespace

std::vector<std::string> key_words(std::string_view key) {
  std::vector<std::string> words;
  each_word(key, [&](std::string_view w) {
    words.emplace_back(w);
    return false;
  });
  return words;
}

bool is_secret_key(std::string_view key) {
  if (each_word(key, [](std::string_view w) { return one_of(w, k_secret_words); })) return true;
  char lower[64];
  std::string long_lower;
  std::string_view view;
  if (key.size() <= sizeof lower) {
    for (std::size_t i = 0; i < key.size(); ++i)
      lower[i] = is_upper(static_cast<unsigned char>(key[i])) ? static_cast<char>(key[i] + 32) : key[i];
    view = std::string_view(lower, key.size());
  } else {
    long_lower = kvcore::ascii_lower(key);
    view = long_lower;
  }
  for (std::string_view part : k_secret_parts)
    if (view.find(part) != std::string_view::npos) return true;
  return false;
}

bool is_secret_value(std::string_view text) {
  const std::string t = kvcore::ascii_lower(kvcore::trim(text));
  const std::string_view v(t);
  if (v.starts_with("bearer ") || v.starts_with("authorization:") || v.starts_with("proxy-authorization:")) return true;
  for (std::string_view scheme : k_stream_schemes)
    if (v.starts_with(scheme)) return true;
  const std::size_t scheme_end = v.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string_view rest = v.substr(scheme_end + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return true;
  }
  for (std::string_view param : k_secret_params) {
    for (std::size_t at = v.find(param, 1); at != std::string_view::npos; at = v.find(param, at + 1)) {
      const char before = v[at - 1];
      if (before == '?' || before == '&' || before == '_') return true;
    }
  }
  return v.starts_with("live_") && v.size() > 20;
}

void strip_secrets(Json& value) { strip(value, false); }

}  // namespace kvobsimport
