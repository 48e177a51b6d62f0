#pragma once
// Where OBS streams to, as the gaming PC's panel shows it: each destination is public (a known
// platform, or any host on the internet) or private (this PC, the home network, the tailnet).
#include <string>
#include <string_view>

namespace kvplugin {

inline constexpr int kDestinationPrivate = 1;
inline constexpr int kDestinationPublic = 2;
inline constexpr std::size_t kDestinationLabelMax = 47;
inline constexpr std::size_t kDestinationProtocolMax = 7;
inline constexpr std::size_t kDestinationHostMax = 127;
// The DNS suffix of names on the user's tailnet.
inline constexpr char kTailnetSuffix[] = ".ts.net";

struct DestinationClass {
  int kind = kDestinationPublic;
  std::string label;     // at most 47 characters
  std::string protocol;  // lower case, at most 7 characters; empty without a server
};

// From OBS's service name (for its built-in services; empty otherwise) and the server URL.
DestinationClass classify_destination(std::string_view service, std::string_view server);

}  // namespace kvplugin
