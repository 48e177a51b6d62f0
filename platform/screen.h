#pragma once
// The desktop the user sees: what a window of ours may cover.

namespace kvos {

// The work area of the primary screen in pixels (the screen less the panels a desktop keeps for
// itself, when its window manager says so; else the whole screen). False when no display can be
// reached (no graphical session, or no X library on this host).
bool primary_work_area(int* width, int* height);

}  // namespace kvos
