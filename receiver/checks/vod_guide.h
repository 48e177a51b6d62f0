#pragma once
// The VOD guide: a help page built into the receiver that walks the streamer through the two OBS
// settings that keep the music out of a Twitch VOD, then to the Music check. The panel serves it
// as "/vod-guide.html" through its static-file hook; the page hook answers only that path and hands
// every other path to the hook installed before it.
#include <functional>
#include <string>
#include <string_view>

namespace kvvod {

// The panel server's static-file hook: true when it produced the body for the path.
using FileHook = std::function<bool(std::string_view path, std::string& body)>;

// Puts the page hook in front of `server_hook`, once per process; later calls change nothing.
void hook(FileHook& server_hook);
// The installed hook: the page for "/vod-guide.html" (unless the hook before it has a file of that
// name, which wins), every other path to the previous hook.
bool vod_guide_page(std::string_view path, std::string& body);
// The built-in page.
const std::string& page();

}  // namespace kvvod
