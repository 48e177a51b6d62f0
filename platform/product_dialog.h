#pragma once
// The product's own small dialog window, drawn by the system's 2D layer in the product's dark style
// (GDI on Windows, where it works from any thread): a mark with the product's name, a title, a
// wrapped body, an optional footer line with a dot, a divider and one button. The window runs its own
// message loop on the calling thread and returns when it closed. On Linux the plug-in draws its
// dialogs with OBS's Qt instead: there this window cannot be made.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace kvos {

struct ProductDialogColours {
  std::uint32_t background = 0, primary_text = 0, secondary_text = 0, divider = 0;
  std::uint32_t button = 0, button_hover = 0, button_text = 0;  // 0xRRGGBB
};

struct ProductDialog {
  std::string caption;  // the window's caption
  std::string name;     // the product's name beside the mark
  std::string title;
  std::string body;     // line feeds kept
  std::string button;
  std::string footer;   // empty: no footer line
  std::uint32_t accent = 0;
  ProductDialogColours colours;
  // Draws the mark as BGRA rows (straight alpha), `size` pixels square.
  std::function<std::vector<std::uint8_t>(int size)> mark;
  int dpi = 0;  // 0: the screen's (below 96 counts as 96)
  // Called on every 250 ms tick with the title and body, which it may change; false closes.
  std::function<bool(std::string& title, std::string& body)> tick;
  std::uint32_t auto_close_ms = 0;  // 0: never; else that long after the first tick
  const Clock* clock = nullptr;     // the auto-close deadline's clock; the system clock when null
  // Called on the dialog's thread before its window is made (with the id `close_product_dialog`
  // takes: a close asked for meanwhile closes the window as soon as it exists) and once more with 0
  // as it goes, also when no window could be made.
  std::function<void(std::uint64_t id)> shown;
};

struct ProductDialogResult {
  bool shown = false;    // false: no window could be made (nothing was pressed)
  bool pressed = false;  // the button, Enter or Space
  int width = 0;         // the window's client size and button rectangle, in pixels
  int height = 0;
  int button_left = 0, button_top = 0, button_width = 0, button_height = 0;
};

// Shows the dialog centred in the work area and returns when it closed.
ProductDialogResult run_product_dialog(const ProductDialog& dialog);

// Asks the dialog with that id to close (any thread); false when no such window is open.
bool close_product_dialog(std::uint64_t id);

// The pixel size of the system's small icons (16 on most screens).
int small_icon_size();

// The notification-area icon of a hidden status window, with its own thread for the window's
// messages. Pictures are BGRA rows (straight alpha), square.
class StatusIcon {
 public:
  virtual ~StatusIcon() = default;
  // Makes the window and the icons; `on_click` runs on the window's thread on a click or a
  // keyboard select of the icon. False when there is no window system for it.
  virtual bool start(const std::vector<std::vector<std::uint8_t>>& pictures, int size,
                     std::function<void()> on_click) = 0;
  // Adds the icon; false while the notification area is not there (try again later).
  virtual bool add(int picture, const std::string& tooltip) = 0;
  virtual void modify(int picture, const std::string& tooltip) = 0;
  virtual void balloon(const std::string& title, const std::string& text) = 0;
  // Removes the icon, destroys the window and the icons and ends the thread.
  virtual void stop() = 0;
};

std::unique_ptr<StatusIcon> make_status_icon();

}  // namespace kvos
