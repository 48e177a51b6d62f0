// The update offer's rules: versions, limits, and the state the health line carries.
#include "plugin/core/update_offer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/checked_file.h"
#include "receiver/core/crypto.h"
#include "testing/temp_dir.h"

namespace {

TEST(VersionCompare, ThreeNonNegativeIntegersOrNothing) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"0.6.11", "0.6.10", 1}, {"0.6.10", "0.6.10", 0}, {"0.6.9", "0.6.10", -1}, {"1.0.0", "0.99.99", 1},
      {"1.2", "0.0.0", 0},     {"1.2.3x", "0.0.0", 0},  {"-1.0.0", "0.0.0", 0},  {"1.2.3.4", "0.0.0", 0},
      {"", "0.0.0", 0},        {"a.b.c", "0.0.0", 0},   {"1..3", "0.0.0", 0},    {"10.0.0", "9.9.9", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(kvplugin::version_compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

std::string offer(const char* ver, const std::string& sha, long long len) {
  return std::string("{\"t\":\"update.offer\",\"ver\":\"") + ver + "\",\"sha256\":\"" + sha +
         "\",\"len\":" + std::to_string(len) + "}";
}

TEST(UpdateOffer, LimitsVersionsAndTheOneWaitingOffer) {
  const std::string sha(64, 'a'), upper(64, 'F');
  struct Case {
    std::string line;
    bool live;
    bool data_dir;
    const char* why;  // empty: accepted
  } cases[] = {
      {offer("0.6.11", sha, 1), false, true, ""},
      {offer("0.6.11", upper, 67108864), false, true, ""},
      {offer("0.6.11", sha, 0), false, true, kvplugin::kUpdateNotValid},
      {offer("0.6.11", sha, 67108865), false, true, kvplugin::kUpdateNotValid},
      {offer("0.6.11", sha.substr(0, 63), 5), false, true, kvplugin::kUpdateNotValid},
      {offer("0.6.11", sha.substr(0, 63) + "g", 5), false, true, kvplugin::kUpdateNotValid},
      {offer("1.2", sha, 5), false, true, kvplugin::kUpdateNotValid},
      {offer("1.2.3x", sha, 5), false, true, kvplugin::kUpdateNotValid},
      {offer("-1.0.0", sha, 5), false, true, kvplugin::kUpdateNotValid},
      {offer("0.0.0", sha, 5), false, true, kvplugin::kUpdateNotValid},
      {offer("0.6.10", sha, 5), false, true, kvplugin::kUpdateNotNewer},
      {offer("0.6.11", sha, 5), true, true, kvplugin::kUpdateLive},
      {offer("0.6.11", sha, 5), false, false, kvplugin::kUpdateNoPlace},
      {"{\"t\":\"update.offer\"}", false, true, kvplugin::kUpdateNotValid},
  };
  for (const auto& c : cases) {
    kvplugin::UpdateOffer o;
    EXPECT_EQ(kvplugin::update_offer_refusal(c.line, "0.6.10", c.live, c.data_dir, &o), c.why) << c.line;
    if (!*c.why) {
      EXPECT_EQ(o.version, "0.6.11");
    }
  }
  auto& s = kvplugin::update_state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.state = "offered";
    s.version = "0.6.11";
    s.reason = "say \"hi\"\n";
  }
  kvplugin::UpdateOffer o;
  EXPECT_EQ(kvplugin::update_offer_refusal(offer("0.6.12", sha, 5), "0.6.10", false, true, &o),
            kvplugin::kUpdateWaiting);
  EXPECT_EQ(kvplugin::update_state_json(), ",\"update\":{\"state\":\"offered\",\"ver\":\"0.6.11\",\"why\":\"say \\\"hi\\\"\"}");
  std::lock_guard<std::mutex> lock(s.mutex);
  s.state.clear();
  s.version.clear();
  s.reason.clear();
}

}  // namespace

namespace {

// The checked installer reaches the runner through the descriptor that was checked: a file swapped
// in under its name afterwards is not what runs, and a link is not opened at all.
TEST(InstallerStart, TheRunnerGetsTheCheckedDescriptorAndTheSwitches) {
  kvtest::TempDir dir;
  const std::string runner = dir.file("runner.sh");
  kvtest::write_file(runner, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\ncat \"$1\" > \"$0.bytes\"\n");
  std::filesystem::permissions(runner, std::filesystem::perms::owner_all);
  const std::string setup = dir.file("Korvanel-Setup-0.6.11.exe");
  kvtest::write_file(setup, "checked bytes");
  kvos::CheckedFile file = kvos::CheckedFile::open(setup);
  ASSERT_TRUE(file.valid());
  std::string read;
  EXPECT_TRUE(file.read_all([&](const std::uint8_t* d, std::size_t n) {
    read.append(reinterpret_cast<const char*>(d), n);
    return true;
  }, 4));
  EXPECT_EQ(read, "checked bytes");
  // Swapped after the check.
  kvtest::write_file(dir.file("other"), "swapped bytes");
  std::filesystem::rename(dir.file("other"), setup);

  kvos::Process p;
  EXPECT_EQ(kvplugin::installer_start(file, runner, true, &p), "");
  int code = -1;
  ASSERT_TRUE(p.wait(60000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(kvtest::read_file(runner + ".bytes"), "checked bytes");
  EXPECT_EQ(kvtest::read_file(runner + ".args"),
            "/dev/fd/3\n/SILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/ROLE=streaming\n/AUTOSTART=1\n/WAITOBS=1\n"
            "/RESTARTOBS=1\n");

  EXPECT_EQ(kvplugin::installer_start(file, "", false, nullptr), kvplugin::kInstallerNotStarted) << "no runner";
  EXPECT_EQ(kvplugin::installer_start(file, dir.file("missing"), false, nullptr), kvplugin::kInstallerNotStarted);
  EXPECT_EQ(kvplugin::installer_start(kvos::CheckedFile(), runner, false, nullptr), kvplugin::kInstallerNotStarted);
  EXPECT_EQ(kvplugin::installer_runner(), "") << "this build configures none";

  std::filesystem::create_symlink(setup, dir.file("link.exe"));
  EXPECT_FALSE(kvos::CheckedFile::open(dir.file("link.exe")).valid());
  EXPECT_FALSE(kvos::CheckedFile::open(dir.path()).valid()) << "not a regular file";
}

}  // namespace

namespace {

// What follows the user's answer to the update dialog, from a file that arrived checked.
TEST(UpdateAnswer, StateFileAndLogForEachAnswer) {
  struct Case {
    const char* what;
    kvplugin::UpdateAnswer answer;
    bool live;
    const char* change;  // written over the file before the answer; null: kept
    bool remove;         // the file is gone before the answer
    const char* state;
    const char* reason;
    bool file_stays;
  } cases[] = {
      {"nobody to ask", kvplugin::UpdateAnswer::nobody, false, nullptr, false, "offered", "", true},
      {"closed", kvplugin::UpdateAnswer::later, false, nullptr, false, "declined", kvplugin::kUpdateLater, true},
      {"went live", kvplugin::UpdateAnswer::now, true, nullptr, false, "failed", kvplugin::kUpdateWentLive, true},
      {"changed", kvplugin::UpdateAnswer::now, false, "other bytes", false, "failed", kvplugin::kUpdateChanged, false},
      {"gone", kvplugin::UpdateAnswer::now, false, nullptr, true, "failed", kvplugin::kUpdateGone, false},
      {"unsigned", kvplugin::UpdateAnswer::now, false, nullptr, false, "failed", kvplugin::kUpdateUnsigned, false},
  };
  for (const Case& c : cases) {
    kvtest::TempDir dir;
    const std::string path = dir.file("Korvanel-Setup-0.6.11.exe");
    const std::string bytes = "installer bytes";
    kvtest::write_file(path, bytes);
    auto& s = kvplugin::update_state();
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.state = "offered";
      s.reason.clear();
    }
    if (c.change) kvtest::write_file(path, c.change);
    if (c.remove) std::filesystem::remove(path);
    const kvplugin::UpdateHandOver offer{path, "0.6.11", kvcore::sha256_hex(bytes)};
    kvplugin::update_after_answer(offer, c.answer, [&] { return c.live; }, "/bin/true");
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_EQ(s.state, c.state) << c.what;
    EXPECT_EQ(s.reason, c.reason) << c.what;
    EXPECT_EQ(std::filesystem::exists(path), c.file_stays) << c.what;
    s.state.clear();
    s.reason.clear();
  }
  EXPECT_EQ(kvplugin::update_body("0.6.11", "0.6.10"),
            "Your gaming PC sent Korvanel 0.6.11 (this PC has 0.6.10), so both PCs match.\n\nOBS closes for about a "
            "minute and opens again by itself. Windows asks for permission first.");
}

}  // namespace
