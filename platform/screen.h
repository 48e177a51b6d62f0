#pragma once
// The desktop the user sees: what a window of ours may cover, and the windows on it.
#include <string>
#include <vector>

namespace kvos {

// The work area of the primary screen in pixels (the screen less the panels a desktop keeps for
// itself, when its window manager says so; else the whole screen). False when no display can be
// reached (no graphical session, or no X library on this host).
bool primary_work_area(int* width, int* height);

// The titles of the display's top-level windows (a window manager's frame stands for the window it
// holds): the UTF-8 _NET_WM_NAME, else WM_NAME; windows without a title are left out. False when
// no display can be reached.
bool top_level_window_titles(std::vector<std::string>* titles);

}  // namespace kvos
