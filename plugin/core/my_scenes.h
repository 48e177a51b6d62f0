#pragma once
// "My scenes": the game captures and the older SRT sources of every scene of the current
// collection swapped for the Gaming PC sources in one step, with a backup of the collection file
// and an undo journal written first, and undone from that journal.
#include <string>

#include <obs.h>

namespace kvplugin {

struct Module;

struct MyScenesCounts {
  int scenes = 0, video = 0, cam = 0, mic = 0, app = 0, done = 0;
};

// 1 picture (game capture, the older SRT source), 3 microphone (the older sound track 2), 0 none.
int myscenes_kind(obs_source_t* source);
MyScenesCounts myscenes_counts(Module& m);
// "scenes=%d video=%d cam=%d mic=%d app=%d done=%d"
std::string myscenes_counts_text(const MyScenesCounts& c);
// The request kinds 8 (swap) and 9 (undo): whether it was done, with the user's text.
bool myscenes_swap(Module& m, std::string* text);
bool myscenes_undo(Module& m, std::string* text);
// Copies the collection's file beside itself as "<file>.kv-backup-<local stamp>", never over a file.
bool myscenes_backup(Module& m, std::string* name);
// The journal's path in the module's configuration folder.
std::string myscenes_journal_path(const Module& m);

}  // namespace kvplugin
