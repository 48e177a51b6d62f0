#pragma once
// The windows' part of the module's life cycle: the Qt dialogs, the Tools items that open them, the
// status window with its tray icon, and their closing at OBS's exit and at unload.
#include "plugin/core/module_entry.h"

namespace kvui {

inline constexpr char kPairMenuText[] = "Korvanel: Pair with gaming PC";
inline constexpr char kStatusMenuText[] = "Korvanel: Status";
inline constexpr char kReportMenuText[] = "Korvanel: Save test report";
inline constexpr std::uint32_t kExitCloseMs = 2000;
inline constexpr std::uint32_t kUnloadCloseMs = 3000;

const kvplugin::UiHooks& ui_hooks();

}  // namespace kvui
