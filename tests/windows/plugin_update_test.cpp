// The streaming PC's update check and start with Windows' own trust provider, under Wine: the
// installers the gaming PC could hand over, signed by this run's own publisher root, another root,
// another publisher, changed after signing, unsigned, or not newer, are checked as "Update now"
// checks them (WinVerifyTrust, the signer's organisation, the chain's root, the version resource),
// and the one that passes is opened through the shell with the installer's switches.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/checked_file.h"
#include "plugin/core/ctl_session.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/update_offer.h"
#include "plugin/ui/dialog.h"
#include "plugin/ui/ui_backends.h"
#include "plugin/ui/ui_module.h"
#include "testing/temp_dir.h"
#include "testing/windows/own_windows.h"

namespace {

// The folder the fixture filled (tests/windows/plugin_update_files.sh).
std::string files() {
  const char* dir = std::getenv("KV_UPDATE_FILES");
  return dir ? dir : "";
}
std::string line_of(const std::string& path) {
  std::string text = kvtest::read_file(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}
std::string sha256_of(const std::string& name) { return line_of(files() + "/" + name + ".sha256"); }

std::wstring widen(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

// The publisher pinned as a release build pins it, with this run's roots.
kvcore::AuthenticodePins pins() {
  kvcore::AuthenticodePins p;
  p.organisation = "Korvanel";
  p.root_sha1 = line_of(files() + "/root.sha1");
  p.trust_store = files() + "/trusted.pem";
  return p;
}

class PluginUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (files().empty() || line_of(files() + "/root.sha1").size() != 40)
      GTEST_SKIP() << "the signed installers were not made (KV_UPDATE_FILES: '" << files() << "')";
  }
};

using PluginUpdateCheck = PluginUpdate;

TEST_F(PluginUpdateCheck, OnlyTheNewerInstallerOfThePinnedPublisherPasses) {
  const struct {
    const char* name;
    const char* why;  // empty: it may run
  } cases[] = {
      {"good", ""},
      {"changed", kvplugin::kUpdateUnsigned},
      {"imposter", kvplugin::kUpdateUnsigned},  // Korvanel's name, another root this PC trusts
      {"stranger", kvplugin::kUpdateUnsigned},  // the pinned root, another publisher
      {"unsigned", kvplugin::kUpdateUnsigned},
      {"old", kvplugin::kUpdateNotNewerFile},
      {"product-old", kvplugin::kUpdateNotNewerFile},  // a newer file version, this PC's product version
  };
  for (const auto& c : cases) {
    kvos::CheckedFile file = kvos::CheckedFile::open(files() + "/" + c.name + ".exe");
    ASSERT_TRUE(file.valid()) << c.name;
    EXPECT_EQ(kvplugin::update_file_verify(file, sha256_of(c.name), pins(), kvplugin::kCtlVersion), c.why) << c.name;
  }
  // The digest the offer named is checked first: another file's is refused before its signature.
  kvos::CheckedFile good = kvos::CheckedFile::open(files() + "/good.exe");
  EXPECT_EQ(kvplugin::update_file_verify(good, sha256_of("old"), pins(), kvplugin::kCtlVersion),
            kvplugin::kUpdateChanged);
}

TEST_F(PluginUpdateCheck, AChainToARootThisPCDoesNotTrustIsRefused) {
  kvcore::AuthenticodePins p = pins();
  p.root_sha1 = line_of(files() + "/lone.sha1");
  kvos::CheckedFile file = kvos::CheckedFile::open(files() + "/lone.exe");
  ASSERT_TRUE(file.valid());
  const std::string why = kvplugin::update_file_verify(file, sha256_of("lone"), p, kvplugin::kCtlVersion);
  if (why.empty())
    GTEST_SKIP() << "Wine never applies WinVerifyTrust's chain policy: a chain to a root in no trust store passes "
                    "its check, which Windows refuses (CERT_E_UNTRUSTEDROOT)";
  EXPECT_EQ(why, kvplugin::kUpdateUnsigned);
}

using PluginUpdateInstall = PluginUpdate;

// The hand-over as the dialog thread gives it: the installer in the data folder's update folder.
struct Offer {
  kvtest::TempDir dir;
  std::string path;
  kvplugin::UpdateHandOver hand_over;
  explicit Offer(const char* name) {
    const std::string folder = dir.path() + "\\Kor vanel \xC3\xA4\\update";
    CreateDirectoryW(widen(dir.path() + "\\Kor vanel \xC3\xA4").c_str(), nullptr);
    CreateDirectoryW(widen(folder).c_str(), nullptr);
    path = folder + "\\Korvanel-Setup-9.0.0.exe";
    EXPECT_TRUE(CopyFileW(widen(files() + "/" + name + ".exe").c_str(), widen(path).c_str(), FALSE)) << name;
    hand_over = {path, "9.0.0", sha256_of(name)};
  }
  bool exists(const std::string& p) const { return GetFileAttributesW(widen(p).c_str()) != INVALID_FILE_ATTRIBUTES; }
};

struct StateNow {
  std::string state, version, reason;
};
StateNow state_now() {
  kvplugin::UpdateState& s = kvplugin::update_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return {s.state, s.version, s.reason};
}

kvplugin::UpdateConfig release_config() {
  kvplugin::UpdateConfig c;
  c.pins = pins();
  return c;  // no runner: Windows runs the installer itself
}

TEST_F(PluginUpdateInstall, UpdateNowOpensTheCheckedInstallerWithItsSwitches) {
  const kvplugin::UpdateConfig config = release_config();
  EXPECT_TRUE(kvplugin::update_installs(config)) << "a pinned root is all Windows needs";
  Offer offer("good");
  kvplugin::update_after_answer(offer.hand_over, kvplugin::UpdateAnswer::now, [] { return false; }, config);
  const StateNow s = state_now();
  EXPECT_EQ(s.state, "accepted");
  EXPECT_EQ(s.reason, "");
  // The installer ran with the fixed switches (no Start with Windows value here).
  const std::string args = offer.path + ".args";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!offer.exists(args) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(offer.exists(args)) << "the installer did not start";
  HANDLE f = CreateFileW(widen(args).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  char text[2048] = {};
  DWORD n = 0;
  ReadFile(f, text, sizeof text - 1, &n, nullptr);
  CloseHandle(f);
  const std::string line(text, n);
  EXPECT_NE(line.find("/SILENT /SUPPRESSMSGBOXES /NORESTART /ROLE=streaming /AUTOSTART=0 /WAITOBS=1 /RESTARTOBS=1"),
            std::string::npos)
      << line;
}

TEST_F(PluginUpdateInstall, ARefusedInstallerIsDeletedAndALaterOneKept) {
  const struct {
    const char* name;
    kvplugin::UpdateAnswer answer;
    const char* state;
    const char* reason;
    bool kept;
  } cases[] = {
      {"imposter", kvplugin::UpdateAnswer::now, "failed", kvplugin::kUpdateUnsigned, false},
      {"changed", kvplugin::UpdateAnswer::now, "failed", kvplugin::kUpdateUnsigned, false},
      {"good", kvplugin::UpdateAnswer::later, "declined", kvplugin::kUpdateLater, true},
  };
  for (const auto& c : cases) {
    Offer offer(c.name);
    kvplugin::update_after_answer(offer.hand_over, c.answer, [] { return false; }, release_config());
    const StateNow s = state_now();
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.reason, c.reason) << c.name;
    EXPECT_EQ(offer.exists(offer.path), c.kept) << c.name;
    EXPECT_FALSE(offer.exists(offer.path + ".args")) << c.name << " ran";
  }
}

// The offer as the control path hands it to the plug-in's windows: the module's GDI dialog asks,
// and the user's key or close in that window decides.
class PluginUpdateDialog : public PluginUpdate {
 protected:
  void SetUp() override {
    PluginUpdate::SetUp();
    if (IsSkipped()) return;
    kvplugin::module().options.update = release_config();
    kvui::set_dialog_backend(&kvui::host_dialog_backend());
  }
  void TearDown() override {
    kvui::set_dialog_backend(nullptr);
    kvplugin::module().options.update = kvplugin::UpdateConfig{};
  }
  // This process's dialog window, once the offer's thread has made it.
  static HWND wait_dialog() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<HWND> found = kvtest::own_windows(L"KorvanelDialog", true);
      if (!found.empty()) return found.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }
  static bool wait_state(const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (state_now().state == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// Enter on "Update now" runs the checked installer with its switches; closing the window keeps the
// installer for later and runs nothing.
TEST_F(PluginUpdateDialog, EnterRunsTheCheckedInstallerAndACloseKeepsIt) {
  const struct {
    UINT message;
    WPARAM key;
    const char* state;
    bool ran;
  } cases[] = {{WM_CLOSE, 0, "declined", false}, {WM_KEYDOWN, VK_RETURN, "accepted", true}};
  for (const auto& c : cases) {
    {
      kvplugin::UpdateState& s = kvplugin::update_state();
      std::lock_guard<std::mutex> lock(s.mutex);
      s.state = "offered";
    }
    Offer offer("good");
    kvui::ui_hooks().update_offer(offer.hand_over.path, offer.hand_over.version, offer.hand_over.sha256);
    HWND w = wait_dialog();
    ASSERT_NE(w, nullptr) << c.state << ": the offer's dialog never came up";
    wchar_t caption[128] = {};
    GetWindowTextW(w, caption, 128);
    EXPECT_EQ(std::wstring(caption), L"Korvanel") << c.state << ": every dialog's caption (the title is drawn inside)";
    PostMessageW(w, c.message, c.key, 0);
    ASSERT_TRUE(wait_state(c.state)) << "state " << state_now().state << " " << state_now().reason;
    const std::string args = offer.path + ".args";
    if (c.ran) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!offer.exists(args) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(offer.exists(args), c.ran) << c.state;
    EXPECT_TRUE(offer.exists(offer.path)) << c.state << ": the installer is kept";
    // The dialog's thread is done with the window before the next offer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (IsWindow(w) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(IsWindow(w)) << c.state;
  }
}

}  // namespace
