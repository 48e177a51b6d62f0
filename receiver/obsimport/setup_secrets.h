#pragma once
// Secrets kept out of a scene collection that comes from the gaming PC: members whose key names a
// secret and strings that hold one (stream URLs, URLs with user information or key parameters,
// authorization headers, stream keys) are removed wherever they stand. OBS's own structural members
// that happen to contain the word "key" (hotkey bindings, the key filters' colour settings) and the
// members that identify sources and scenes are never taken for secrets.
#include <string>
#include <string_view>
#include <vector>

#include "receiver/core/json.h"

namespace kvobsimport {

// The lower-case words of a key name: camel case, digits and separators split it (streamKey gives
// stream, key; APIKey gives api, key; x-api-key gives x, api, key).
std::vector<std::string> key_words(std::string_view key);
bool is_secret_key(std::string_view key);
bool is_secret_value(std::string_view text);
// Edits the value in place; silent, never fails.
void strip_secrets(Json& value);

}  // namespace kvobsimport
