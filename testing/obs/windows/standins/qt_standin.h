#pragma once
// What the test kit's Qt6Widgets.dll gives the other stand-ins (obs-browser's makes its panel).
extern "C" {
__declspec(dllimport) void* kvstandin_panel();
// "panel", "floating" (the panel's own window), "main" (OBS's main window), "other" or "null".
__declspec(dllimport) const char* kvstandin_qt_name(const void* object);
}
