#pragma once
// The plug-in's own small dialogs, in the product's dark style: one seam (`dialog_run` on a
// `kv_dialog`, and a message box) with a Qt implementation for OBS's window and a headless one that
// never presses for the user. Any thread may call them; each call returns when its dialog closed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kvui {

inline constexpr std::size_t kButtonTextMax = 31;  // 32-byte field
inline constexpr std::size_t kFooterMax = 159;     // 160-byte field
inline constexpr std::uint32_t kDefaultAccent = 0x7F8A99;
inline constexpr int kOpenDialogSlots = 8;

// Colours (0xRRGGBB).
inline constexpr std::uint32_t kBackground = 0x0B0D10;
inline constexpr std::uint32_t kPrimaryText = 0xF8FAFC;
inline constexpr std::uint32_t kSecondaryText = 0xB7C1CE;
inline constexpr std::uint32_t kDivider = 0x262E38;
inline constexpr std::uint32_t kButton = 0x43D7FF;
inline constexpr std::uint32_t kButtonHover = 0x7AE2FF;
inline constexpr std::uint32_t kButtonText = 0x03151C;

// Filled by the caller and owned by the caller's thread for the dialog's whole life. The keep-open
// callback runs on the thread that draws the dialog while the caller waits for it.
struct kv_dialog {
  std::string title;
  std::string body;         // line feeds kept
  std::string button_text;  // "OK" when empty
  std::string footer;       // optional one line with a dot, in the accent colour
  std::optional<std::uint32_t> accent;
  // Called on every tick (250 ms); false closes the dialog. May change title and body.
  std::function<bool(kv_dialog&)> keep_open;
  std::uint32_t auto_close_ms = 0;  // 0: never; else after the first tick
  bool pressed = false;             // out: the user pressed the button
};

// How dialogs are shown. The module sets the Qt one at load; until then (and in programs without a
// window) the headless one answers: no window, nothing pressed.
class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  virtual void run(kv_dialog& dialog) = 0;
  virtual void message_box(const std::string& title, const std::string& text) = 0;
  // Asks the open dialog with this id to close (from any thread).
  virtual void post_close(std::uint64_t id) = 0;
  // One step of the close wait: lets the dialogs' own thread work when called from it.
  virtual void wait_step(std::uint32_t ms) = 0;
};

class HeadlessBackend final : public DialogBackend {
 public:
  void run(kv_dialog& dialog) override { dialog.pressed = false; }
  void message_box(const std::string&, const std::string&) override {}
  void post_close(std::uint64_t) override {}
  void wait_step(std::uint32_t ms) override;
};

void set_dialog_backend(DialogBackend* backend);  // null: the headless one
DialogBackend& dialog_backend();

// Shows the dialog and returns when it is closed; the caller then reads `pressed`.
void dialog_run(kv_dialog& dialog);
// An information message box titled "Korvanel"-style by the caller; returns when it is closed.
void message_box(const std::string& title, const std::string& text);

// The open-dialog table (8 ids, changed with compare-and-swap) and the count of open dialogs
// (every open one, listed or not).
struct OpenDialogs {
  std::atomic<std::uint64_t> entries[kOpenDialogSlots] = {};
  std::atomic<int> count{0};
};
OpenDialogs& open_dialogs();
// Lists a newly shown dialog and counts it; returns its slot, or -1 when the table was full (the
// dialog still shows, but a close of all dialogs does not reach it).
int open_dialog_add(std::uint64_t id);
void open_dialog_remove(int slot, std::uint64_t id);
// Asks every listed dialog to close and waits, in 10 ms steps, until none is open or `timeout_ms`
// passed; true when none is left open.
bool close_open_dialogs(std::uint32_t timeout_ms);

}  // namespace kvui
