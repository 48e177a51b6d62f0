#pragma once
// The labels of the plug-in's own control path (the older login on the plug-in's loopback port):
// login and session keys, the SRT passphrase, and the two direction tags. Kept here, below both the
// plug-in and the link, so that the link's label table can list them with its own and hold all of
// them to its "no two equal" check, and so that the test sender reads them from the same export.
#include <string_view>

namespace kvcore::ctl_labels {

// Each of these three is zero-padded to 32 bytes and used as a whole 32-byte HMAC message.
inline constexpr std::string_view login = "kv-ctl-login1";      // 13
inline constexpr std::string_view session = "kv-ctl-session1";  // 15
inline constexpr std::string_view srt = "kv-ctl-srt1";          // 11
// Used as it is: the second step of the SRT passphrase.
inline constexpr std::string_view passphrase_word = "kv-ctlpass";  // 10
// Mixed into every MAC: the client's lines and proofs carry one, the plug-in's the other.
inline constexpr std::string_view client_tag = "c";
inline constexpr std::string_view server_tag = "s";

inline constexpr std::size_t padded_size = 32;
static_assert(login.size() <= padded_size && session.size() <= padded_size && srt.size() <= padded_size,
              "a padded control label is longer than its 32 bytes");
static_assert(passphrase_word.size() == 10, "the passphrase word is 10 bytes");
static_assert(client_tag.size() == 1 && server_tag.size() == 1 && client_tag != server_tag,
              "the control tags are two different single bytes");

}  // namespace kvcore::ctl_labels
