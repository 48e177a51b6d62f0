// The dock page in a real browser (Debian's headless Chromium): served as obs-browser would open
// it, beside a second server playing the receiver's panel. It moves to the panel only when the
// panel's dock picture has the size panel.dock names.
#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "plugin/core/dock.h"
#include "testing/child.h"
#include "testing/chromium.h"
#include "testing/free_ports.h"
#include "testing/temp_dir.h"

namespace {

// Sixteen and, below, thirty-two lowercase hex digits, the lengths the page's patterns ask for;
// two of the bad cases cut the first character off.
constexpr char kDockId[] = "0123456789abcdef";
constexpr char kKey[] = "00112233445566778899aabbccddeeff";

// python3's http.server on a loopback port, serving one folder.
class StaticServer {
 public:
  // The -u option keeps Python from buffering its output, so the start line reaches read_line as
  // soon as it is printed. Without that line ready_ stays false, which SetUp reports.
  StaticServer(const std::string& folder, int port)
      : child_({"/usr/bin/python3", "-u", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
                folder}) {
    if (auto line = child_.read_line(20000)) ready_ = line->find("Serving HTTP") != std::string::npos;
  }
  bool ready() const { return ready_; }

 private:
  kvtest::Child child_;
  bool ready_ = false;
};

class DockPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kvtest::chromium_program().empty()) GTEST_SKIP() << "Chromium is not installed";
    kvos::ErrorCode error = 0;
    ASSERT_TRUE(kvplugin::dock_write_page(page_dir_.path(), &error)) << error;
    // The panel server is another origin because its port differs. An image can still be loaded
    // and measured across origins, which the page relies on; this one measures 37 by 23.
    kvtest::write_file(panel_dir_.file(std::string("dock-") + kDockId + ".svg"),
                       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"37\" height=\"23\"></svg>");
    kvtest::write_file(panel_dir_.file("live.html"), "<html><body>KV-PANEL-LIVE</body></html>");
    const auto ports = kvtest::free_loopback_ports(2);
    page_port_ = ports[0];
    panel_port_ = ports[1];
    page_ = std::make_unique<StaticServer>(page_dir_.path(), page_port_);
    panel_ = std::make_unique<StaticServer>(panel_dir_.path(), panel_port_);
    ASSERT_TRUE(page_->ready() && panel_->ready()) << "python3 http.server did not start";
  }
  // Written beside the page and not into the panel's folder, since the page fetches these three
  // names relative to its own address.
  void files(const std::string& port, const std::string& dock, const std::string& key) {
    kvtest::write_file(page_dir_.file("panel.port"), port);
    kvtest::write_file(page_dir_.file("panel.dock"), dock);
    kvtest::write_file(page_dir_.file("panel.key"), key);
  }
  std::string dom() {
    return kvtest::chromium_dump_dom("http://127.0.0.1:" + std::to_string(page_port_) + "/obs-dock.html", 15000);
  }
  std::string port() const { return std::to_string(panel_port_) + "\n"; }

  kvtest::TempDir page_dir_, panel_dir_;
  int page_port_ = 0, panel_port_ = 0;
  // Declared after the folders, so the servers are destroyed before the folders they serve.
  std::unique_ptr<StaticServer> page_, panel_;
};

TEST_F(DockPage, MovesToThePanelWhenItsDockPictureHasTheNamedSize) {
  // The newlines at the ends exercise the page's trimming; 37 and 23 match the picture that SetUp
  // wrote.
  files(port(), std::string(kDockId) + " 37 23\n", std::string(kKey) + "\n");
  const std::string d = dom();
  EXPECT_NE(d.find("KV-PANEL-LIVE"), std::string::npos) << d.substr(0, 400);
}

// Each case spoils one value and keeps the rest good. With 38 the picture loads but its width of
// 37 does not match; the other four are refused before a picture is requested.
TEST_F(DockPage, StaysAndSaysSoWhenThePanelIsNotTheReceiversOrTheFilesAreBad) {
  const std::string id = kDockId, key = kKey;
  const struct {
    const char* what;
    std::string port, dock, key;
  } cases[] = {
      {"wrong picture size", port(), id + " 38 23", key},
      {"port 0", "0", id + " 37 23", key},
      {"port 70000", "70000", id + " 37 23", key},
      {"15 hex digits", port(), id.substr(1) + " 37 23", key},
      {"31-character key", port(), id + " 37 23", key.substr(1)},
  };
  for (const auto& c : cases) {
    files(c.port, c.dock, c.key);
    const std::string d = dom();
    EXPECT_EQ(d.find("KV-PANEL-LIVE"), std::string::npos) << c.what;
    // The text comes on the sixth try, about 6 seconds in, so the page must have run that long
    // before its DOM is taken.
    EXPECT_NE(d.find("Korvanel isn't answering on this PC."), std::string::npos) << c.what << ": " << d.substr(0, 600);
  }
}

}  // namespace
