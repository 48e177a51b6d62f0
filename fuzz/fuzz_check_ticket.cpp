// The check ticket and music word parsers on hostile input. Beyond "no crash": whatever the parsers
// accept writes back to exactly the text they read, and an accepted ticket keeps within the
// request argument's 63 characters even with a music word behind it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "receiver/checks/check_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kvchecks::CheckTicket ticket;
  if (kvchecks::parse_ticket(text, ticket)) {
    if (kvchecks::ticket_text(ticket) != text) std::abort();
    if (ticket.id == 0) std::abort();
    if (ticket.kind == 'P' && text.size() + 25 > 63) std::abort();
  }
  kvchecks::MusicWord word;
  if (kvchecks::parse_music_word(text, word)) {
    if (kvchecks::music_word_text(word) != text) std::abort();
    if (word.phase > 4 || (word.flags & 0xF0u) != 0 || (word.flags & 3u) > 2) std::abort();
  }
  return 0;
}
