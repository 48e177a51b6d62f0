// The plug-in on Linux draws its dialogs and tray icon with OBS's Qt (plugin/ui's Qt files): this
// window layer has no form here, and says so by making nothing.
#include "platform/product_dialog.h"

namespace kvos {
namespace {

class NoStatusIcon final : public StatusIcon {
 public:
  bool start(const std::vector<std::vector<std::uint8_t>>&, int, std::function<void()>) override { return false; }
  bool add(int, const std::string&) override { return false; }
  void modify(int, const std::string&) override {}
  void balloon(const std::string&, const std::string&) override {}
  void stop() override {}
};

}  // namespace

ProductDialogResult run_product_dialog(const ProductDialog&) { return {}; }
bool close_product_dialog(std::uint64_t) { return false; }
int small_icon_size() { return 16; }
std::unique_ptr<StatusIcon> make_status_icon() { return std::make_unique<NoStatusIcon>(); }

}  // namespace kvos
