// The module's windows on Windows: the dialogs in GDI through the platform's product dialog, the
// status window's tray icon in the shell's notification area, and the SRT source's slates drawn
// with the mark and the system's text lines.
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/product_dialog.h"
#include "plugin/ui/dialogs.h"
#include "plugin/ui/mark.h"
#include "plugin/ui/slate.h"
#include "plugin/ui/ui_backends.h"
#include "receiver/core/text.h"

namespace kvui {
namespace {

// A title or body longer than these is cut with an ellipsis, so the button stays on the screen.
constexpr std::size_t kTitleShownMax = 200;
constexpr std::size_t kBodyShownMax = 1200;

std::string shown(const std::string& text, std::size_t max) {
  return text.size() <= max ? text : kvcore::clip_utf8(text, max) + "\xE2\x80\xA6";
}

kvos::ProductDialog product_dialog_of(kv_dialog& d) {
  kvos::ProductDialog p;
  p.caption = "Korvanel";
  p.name = "Korvanel";
  p.title = shown(d.title, kTitleShownMax);
  p.body = shown(d.body, kBodyShownMax);
  p.button = d.button_text.empty() ? std::string("OK") : kvcore::clip_utf8(d.button_text, kButtonTextMax);
  p.footer = kvcore::clip_utf8(d.footer, kFooterMax);
  if (!d.accent) d.accent = kDefaultAccent;
  p.accent = *d.accent;
  p.colours = {kBackground, kPrimaryText, kSecondaryText, kDivider, kButton, kButtonHover, kButtonText};
  p.mark = [](int size) { return mark_picture(size); };
  p.auto_close_ms = d.auto_close_ms;
  if (d.keep_open) {
    p.tick = [&d](std::string& title, std::string& body) {
      const bool keep = d.keep_open(d);
      title = shown(d.title, kTitleShownMax);
      body = shown(d.body, kBodyShownMax);
      return keep;
    };
  }
  return p;
}

class GdiDialogBackend final : public DialogBackend {
 public:
  void run(kv_dialog& dialog) override {
    kvos::ProductDialog p = product_dialog_of(dialog);
    int slot = -1;
    std::uint64_t listed = 0;
    p.shown = [&](std::uint64_t id) {
      if (id) {
        listed = id;
        slot = open_dialog_add(id);
      } else if (listed) {
        open_dialog_remove(slot, listed);
        listed = 0;
      }
    };
    dialog.pressed = kvos::run_product_dialog(p).pressed;
  }
  void message_box(const std::string& title, const std::string& text) override {
    kv_dialog d;
    d.title = title;
    d.body = text;
    run(d);
  }
  void post_close(std::uint64_t id) override { kvos::close_product_dialog(id); }
  void wait_step(std::uint32_t ms) override { kvos::sleep_ms(ms); }
};

int tray_size() { return kvos::small_icon_size() <= 16 ? 16 : 32; }

// The icon's own window thread is started with an add and ended with the remove (or a failed add),
// so an unloaded module leaves no thread behind.
class WindowsStatusTray final : public StatusTray {
 public:
  bool add(int icon, const std::string& tooltip) override {
    if (!icon_) {
      icon_ = kvos::make_status_icon();
      std::vector<std::vector<std::uint8_t>> pictures;
      const int size = tray_size();
      for (int i = 0; i < kTrayIcons; ++i) pictures.push_back(tray_picture(i, size));
      if (!icon_->start(pictures, size, [] {
            try {
              std::thread([] { status_dialog_once(); }).detach();
            } catch (const std::system_error&) {
            }
          })) {
        icon_.reset();
        return false;
      }
    }
    if (icon_->add(icon, tooltip)) return true;
    // No notification area yet (Explorer not up): no window thread waits meanwhile; the next pass
    // makes both again.
    icon_->stop();
    icon_.reset();
    return false;
  }
  void modify(int icon, const std::string& tooltip) override {
    if (icon_) icon_->modify(icon, tooltip);
  }
  void balloon(const std::string& title, const std::string& text) override {
    if (icon_) icon_->balloon(title, text);
  }
  void remove() override {
    if (icon_) icon_->stop();
    icon_.reset();
  }

 private:
  std::unique_ptr<kvos::StatusIcon> icon_;
};

}  // namespace

// Kept for the process's life: dialog threads may outlive the unload.
DialogBackend& host_dialog_backend() {
  static GdiDialogBackend* b = new GdiDialogBackend;
  return *b;
}

StatusTray& host_status_tray() {
  static WindowsStatusTray* t = new WindowsStatusTray;
  return *t;
}

bool slate_picture(const char* title, const char* line, std::vector<std::uint8_t>* bgra) {
  if (!bgra) return false;
  std::vector<std::uint8_t> picture = notice_picture_bgra(1280, 720, title ? title : "", line ? line : "");
  if (picture.empty()) return false;
  *bgra = std::move(picture);
  return true;
}

}  // namespace kvui
