#pragma once
// The plug-in's four dialogs and the status texts they and the tray share.
#include <cstdint>
#include <string>

#include "plugin/ui/dialog.h"

namespace kvui {

inline constexpr char kPairTitle[] = "Korvanel's receiver isn't running";
inline constexpr char kPairMenuHint[] = "Tools > \"Korvanel: Pair with gaming PC\"";
inline constexpr char kGoingLiveTitle[] = "Korvanel: you're going live";
inline constexpr char kGoingLiveFooter[] = "This closes by itself in 20 seconds";
inline constexpr std::uint32_t kGoingLiveCloseMs = 20000;
inline constexpr std::size_t kGoingLiveBodyMax = 299;
inline constexpr char kUpdateButton[] = "Update now";
inline constexpr char kUpdateFooter[] = "Close this window to update later";
inline constexpr char kYourGamingPc[] = "your gaming PC";
inline constexpr char kReceiverFailedTitle[] = "Korvanel's receiver didn't start";
inline constexpr std::size_t kReceiverLineMax = 200;

inline constexpr std::size_t kStatusTitleMax = 159;   // 160-byte buffer
inline constexpr std::size_t kStatusDetailMax = 299;  // 300-byte buffer

// The dialogs' descriptions. Pairing happens in the receiver's panel; this dialog is shown when no
// receiver runs to open it, with the receiver's last line and where its log is.
kv_dialog pair_dialog(const std::string& last_line, const std::string& log_path);
// Names the peer, or "your gaming PC" when the name is empty; the body is cut at 299 bytes.
kv_dialog going_live_dialog(const std::string& peer);
kv_dialog update_offer_dialog(const std::string& title, const std::string& body);
kv_dialog status_dialog();
// The receiver stopped with an error: its last line (cut at 200 bytes) and where its log is.
kv_dialog receiver_failed_dialog(const std::string& last_line, const std::string& log_path);

// Each runs its dialog on the calling thread (started detached by their callers).
void pair_dialog_thread(std::string last_line, std::string log_path);
void going_live_dialog_thread(std::string peer);
void status_dialog_thread();
// Lets only one status dialog exist: runs it on a new thread and waits for it; false, at once, when
// one is already open.
bool status_dialog_once();

// What the status texts are made of.
struct StatusInputs {
  bool paired = false;
  std::string peer;             // the paired gaming PC's name ("your gaming PC" when empty)
  bool attached = false;        // an SRT source of this scene collection holds a port receiver
  bool connected = false;       // such a receiver has a sender connected
  double total_delay_ms = 0;    // that receiver's total delay; 0 when not known
  bool has_dock = false;        // OBS took the Korvanel dock (only with obs-browser)
  // The receiver's own state, from its feed block (the path the Gaming PC source reads).
  bool receiver = false;              // its block is watched
  std::uint32_t receiver_feed = 0;    // 0 waiting, 1 receiving, 2 lost
  std::string receiver_peer;          // the active gaming PC; empty while none is paired
  int receiver_delay_ms = 0;          // 0 while not known
};
// Reads the SRT port receivers (under their list's lock), then the pairing state, then the
// receiver's state as the supervisor last read it and whether there is a dock.
StatusInputs status_inputs();
// Fills title and detail; returns the status index (0 not paired, 1 no source, 3 waiting, 4
// connected).
int status_texts_of(const StatusInputs& in, std::string& title, std::string& detail);
int status_texts(std::string& title, std::string& detail);

// The paired gaming PC's name now (empty when none).
std::string peer_name_now();

}  // namespace kvui
