#pragma once
// What the gaming PC's sender asks of the dongle over the plug-in's control path ("dongle.*"
// lines): the device list with the status object, the on-air flag, a small preview picture, a
// device choice or one setting; and the per-device settings file "dongle.txt" behind it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/dongle/dongle_text.h"
#include "plugin/dongle/engine.h"

namespace kvdongle {

// The status object; the caller holds the engine's state_mutex. `now_ns` is the monotonic clock.
std::string dongle_status_json(KvdEngine& e, std::int64_t now_ns);
// The status object's pacing line (the separator is a middle dot).
std::string kvd_pace_text(const KvdPacerStats& p, int depth);

// The settings file. Save writes the chosen device's line (others kept in order, this one last);
// the caller holds state_mutex. False only when a save was due and failed (logged). Load resets the
// device settings and reads that id's lines (a later line wins).
bool kvd_settings_save(KvdEngine& e);
void kvd_settings_load(KvdEngine& e, const std::string& id);
// The saved settings of one id put into the engine's device settings.
void kvd_settings_apply(KvdEngine& e, std::string_view text, const std::string& id);
// The line a save writes for the engine's device.
std::string kvd_settings_line(const KvdEngine& e);

// The preview: the JPEG decoded, stretched to width x height by area averaging and encoded again.
bool kvd_preview_encode(const std::uint8_t* jpeg, std::size_t n, std::uint32_t width, std::uint32_t height,
                        float quality, std::vector<std::uint8_t>& out);

std::string dongle_selected_id(KvdEngine& e);
std::string dongle_list_reply(KvdEngine& e);
std::string dongle_set(KvdEngine& e, std::string_view line);
// The dispatcher of the five kinds; `picture` receives dongle.preview's bytes when given.
std::string dongle_command(KvdEngine& e, std::string_view line, std::vector<std::uint8_t>* picture);
// dongle_command after refreshing the on-air flag from `is_live` for dongle.set and dongle.sync.
std::string dongle_dispatch(KvdEngine& e, std::string_view line, std::vector<std::uint8_t>* picture,
                            bool (*is_live)());
// The control path's entry: the module's engine, or the "no dongle source here" reply when the
// dongle part is not loaded. `bytes` (when given) receives the picture bytes that follow the reply.
std::string dongle_link_command(std::string_view line, std::string* bytes);

}  // namespace kvdongle
