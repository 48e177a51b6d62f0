#pragma once
// Where OBS streams to, as the gaming PC's panel shows it: each destination is public (a known
// platform, or any host on the internet) or private (this PC, the home network, the tailnet).
#include <obs.h>

#include <cstdint>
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
// The same for one of OBS's stream services.
DestinationClass classify_service(obs_service_t* service);

inline constexpr std::size_t kOutSummaryOutputs = 64;
inline constexpr std::uint64_t kOutSummaryFreshMs = 1000;
inline constexpr std::uint64_t kOutSummaryEnumerateMs = 2000;

// The ",\"out\":{...}" member of "obs.state": where OBS's active outputs send to, made on OBS's
// UI thread (about every 250 ms) and read by the control connections.
class Frontend;
void out_summary_tick(Frontend& frontend, std::uint64_t now_ms, bool transition);
// The latest summary when it is younger than 1000 ms at `now_ms`; empty otherwise.
std::string out_summary_latest(std::uint64_t now_ms);
// At unload: the held output references released, the summary dropped (UI thread).
void out_summary_stop();

}  // namespace kvplugin
