/*
 * Takes one text command, hands what follows its prefix to the matching feature, and puts the JSON
 * answer in slot B and "ok" or a reason in `result`. A command without a known prefix is read as a
 * capture card command, whose words are turned into a JSON request for the card feature. The
 * answer to "list" fills card_cache_, and "set" picks from it by index, so a list has to come
 * first. Card commands refused before a request is sent leave slot B as it was.
 */
#include "plugin/core/command_dispatch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvplugin {
namespace {

// `ok` stays false, so prefixed() reports the "why" as the result. Both texts go in unescaped and
// must need no escaping.
FeatureAnswer missing(const char* family, const char* feature) {
  FeatureAnswer a;
  a.json = std::string("{\"t\":\"") + family + ".error\",\"why\":\"" + feature + " isn't part of this OBS plug-in yet.\"}";
  return a;
}

// substr shortens the count when `s` is the shorter one, so a short command compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The C rule for a leading decimal integer: 0 when there is none; out of range is clamped.
int leading_int(const char* word) {
  errno = 0;
  long v = std::strtol(word, nullptr, 10);
  // Where long has 64 bits, strtol can return more than an int holds: 99999999999 becomes
  // 2147483647.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

constexpr char kUnknownCard[] = "Unknown card command";
constexpr char kCardNotListed[] = "That card isn't listed any more. Look again.";

}  // namespace

// Copies up to the next quote without unescaping, so a "why" text must hold no escaped quote. If
// the closing quote is missing, the rest of the answer is taken.
std::string answer_why(std::string_view json) {
  constexpr std::string_view key = "\"why\":\"";
  std::size_t at = json.find(key);
  if (at == std::string_view::npos) return "Couldn't do that";
  std::string_view rest = json.substr(at + key.size());
  return std::string(rest.substr(0, rest.find('"')));
}

std::string json_escape(std::string_view text) {
  std::string out;
  // Unsigned, so that UTF-8 bytes from 128 up are not negative and taken for control characters.
  for (unsigned char c : text) {
    if (c < 32) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void CommandDispatcher::write_b(std::int32_t session_id, std::int32_t request_id, std::string_view text) {
  if (card_block_) kvbridge::text_slot_write(card_block_->slot_b, session_id, request_id, clock_.mono_ns(), text);
}

// Slot B is written for refusals too, so its reader gets the whole JSON while `result` carries
// only the reason.
bool CommandDispatcher::prefixed(const FeatureAnswer& answer, std::int32_t session_id, std::int32_t request_id,
                                 std::string* result) {
  write_b(session_id, request_id, answer.json);
  *result = answer.ok ? "ok" : answer_why(answer.json);
  return answer.ok;
}

bool CommandDispatcher::dispatch(std::string_view command, std::int32_t session_id, std::int32_t request_id,
                                 std::string* result) {
  // The handler is a pointer to member, so one static table serves every dispatcher and a feature
  // replaced through features() counts from the next command.
  struct Route {
    const char* prefix;
    CommandFeatures::Text CommandFeatures::*handler;
    const char* family;
    const char* feature;
  };
  // Each prefix ends in a space: "lists" or a bare "ls" matches none and goes on to the card
  // commands.
  static const Route routes[] = {
      {"ls ", &CommandFeatures::live_studio_sound, "ls", "LIVE Studio sound"},
      {"local ", &CommandFeatures::local_delay, "local", "The local camera and mic delay"},
      {"proj ", &CommandFeatures::projector, "proj", "The LIVE Studio projector control"},
      {"self ", &CommandFeatures::self_sync, "self", "Self sync"},
      {"chan ", &CommandFeatures::channels, "chan", "The sound channel control"},
  };
  for (const Route& r : routes) {
    std::string_view p = r.prefix;
    if (!starts_with(command, p)) continue;
    const auto& handler = features_.*(r.handler);
    FeatureAnswer answer = handler ? handler(command.substr(p.size())) : missing(r.family, r.feature);
    return prefixed(answer, session_id, request_id, result);
  }
  if (starts_with(command, "mc ")) {
    FeatureAnswer answer;
    // Both functions are required, so a fix is not run where it could not be undone.
    if (!features_.music_fix || !features_.music_undo) {
      answer.json = "{\"t\":\"mc.error\",\"why\":\"The music check fixes aren't part of this OBS plug-in yet.\",\"undo\":0}";
    } else if (starts_with(command, "mc fix ")) {
      // Only a plain decimal number names an offer; anything else names none (0).
      const std::string number(command.substr(7));
      // At most 12 digits count as a number. "mc fix 2x" and an empty number both give 0, and the
      // feature is still called.
      const bool digits = !number.empty() && number.size() <= 12 && number.find_first_not_of("0123456789") == std::string::npos;
      answer = features_.music_fix(digits ? std::strtol(number.c_str(), nullptr, 10) : 0);
    } else if (command == "mc undo") {
      answer = features_.music_undo();
    } else {
      unsigned undo = features_.music_undo_count ? features_.music_undo_count() : 0;
      answer.json = "{\"t\":\"mc.error\",\"why\":\"Unknown music command.\",\"undo\":" + std::to_string(undo) + "}";
    }
    return prefixed(answer, session_id, request_id, result);
  }
  return card_command(command, session_id, request_id, result);
}

bool CommandDispatcher::card_command(std::string_view command, std::int32_t session_id, std::int32_t request_id,
                                     std::string* result) {
  // sscanf needs a terminating NUL, which a string_view does not promise.
  const std::string text(command);
  char word1[16] = {}, word2[48] = {}, word3[8] = {};
  // Each width is one less than its array, leaving room for the NUL. Empty or blank text gives
  // EOF, which is below 1.
  if (std::sscanf(text.c_str(), "%15s %47s", word1, word2) < 1) {
    *result = kUnknownCard;
    return false;
  }
  const std::string_view w1 = word1;
  // A missing or non-numeric second word gives 0, and each branch below decides what 0 means; for
  // "set" it is the first card.
  const int number = leading_int(word2);
  std::string kind, request;
  if (w1 == "list" || w1 == "fix_echo" || w1 == "buffering" || w1 == "check" || w1 == "cancel" || w1 == "state" ||
      w1 == "clear") {
    kind = "card." + std::string(w1);
    request = "{\"t\":\"" + kind + "\"}";
  } else if (w1 == "set") {
    // With three names cached, 0 to 2 pass. Before any list the cache is empty and every index is
    // refused.
    if (number < 0 || static_cast<std::size_t>(number) >= card_cache_.size()) {
      *result = kCardNotListed;
      return false;
    }
    kind = "card.set";
    // The cache holds unescaped names, so the name has to be escaped again.
    request = "{\"t\":\"card.set\",\"source\":\"" + json_escape(card_cache_[number]) + "\"}";
  } else if (w1 == "audio") {
    char a2[48] = {};
    std::sscanf(text.c_str(), "%*15s %47s %7s", a2, word3);
    const std::string_view v2 = a2, v3 = word3;
    // "dorezo_live" and "dorezo live" are the same request; both add live_ok. An unknown word
    // falls back to "auto".
    const bool live = v2 == "dorezo_live" || (v2 == "dorezo" && v3 == "live");
    const char* use = v2 == "card" ? "card" : (live || v2 == "dorezo") ? "dorezo" : "auto";
    kind = "card.audio";
    request = std::string("{\"t\":\"card.audio\",\"use\":\"") + use + "\"" + (live ? ",\"live_ok\":1" : "") + "}";
  } else if (w1 == "start") {
    kind = "card.start";
    // Out of range means the default, not the nearest limit: 4 and 31 both become 15.
    request = "{\"t\":\"card.start\",\"secs\":" + std::to_string(number >= 5 && number <= 30 ? number : 15) + "}";
  } else if (w1 == "finish") {
    kind = "card.finish";
    request = "{\"t\":\"card.finish\",\"apply\":" + std::to_string(number != 0 ? 1 : 0) + "}";
  } else if (w1 == "enable") {
    kind = "card.enable";
    // Only 1 turns it on, so "enable 2" sends 0, whereas "finish 2" above sends 1.
    request = "{\"t\":\"card.enable\",\"on\":" + std::to_string(number == 1 ? 1 : 0) + "}";
  } else if (w1 == "apply") {
    kind = "card.apply";
    request = "{\"t\":\"card.apply\",\"ticket\":" + std::to_string(number) + "}";
  } else {
    *result = kUnknownCard;
    return false;
  }
  std::string answer = features_.card
                           ? features_.card(kind, request)
                           : "{\"t\":\"card.error\",\"why\":\"The capture card check isn't part of this OBS plug-in yet.\"}";
  // Any answer to a list replaces the cache, so one without names makes later "set" commands fail.
  if (kind == "card.list") rebuild_card_cache(answer);
  write_b(session_id, request_id, answer);
  // The answer counts as failed only if it holds this text; an empty answer gives "ok".
  if (answer.find("\"card.error\"") != std::string::npos) {
    *result = answer_why(answer);
    return false;
  }
  *result = "ok";
  return true;
}

// Finds a card only where "name" is the first member of its object and no spaces are in between.
// Names keep the order of the answer, because "set" uses their position.
void CommandDispatcher::rebuild_card_cache(std::string_view answer) {
  constexpr std::string_view key = "{\"name\":\"";
  card_cache_.clear();
  std::size_t at = 0;
  while (card_cache_.size() < kCardCacheSize && (at = answer.find(key, at)) != std::string_view::npos) {
    at += key.size();
    std::string name;
    while (at < answer.size() && answer[at] != '"') {
      char c = answer[at++];
      if (c == '\\' && at < answer.size()) {
        char e = answer[at++];
        if (e == 'n') c = '\n';
        else if (e == 'r') c = '\r';
        else if (e == 't') c = '\t';
        else if (e == 'u') {
          c = '?';
          at = std::min(answer.size(), at + 4);
        } else c = e;
      }
      // Bytes past the limit are dropped, but the loop still runs to the closing quote so that the
      // next search starts after this name.
      if (name.size() < kCardNameMax) name += c;
    }
    card_cache_.push_back(std::move(name));
  }
}

void CommandDispatcher::card_state_publish() {
  if (!card_block_) return;
  std::string answer = features_.card ? features_.card("card.state", "{\"t\":\"card.state\"}") : std::string();
  // Both ids are 0 because no request asked for this write. Without a card feature the text is
  // empty.
  kvbridge::text_slot_write(card_block_->slot_a, 0, 0, clock_.mono_ns(), answer);
}

}  // namespace kvplugin
