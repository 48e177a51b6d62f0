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

// Builds the line by plain joining, with no escaping, so `ver` and `sha` must not hold quotes or
// backslashes. The length goes in as a bare number.
std::string offer(const char* ver, const std::string& sha, long long len) {
  return std::string("{\"t\":\"update.offer\",\"ver\":\"") + ver + "\",\"sha256\":\"" + sha +
         "\",\"len\":" + std::to_string(len) + "}";
}

// Each row is judged by a PC that has 0.6.10. The length limits are tested on both sides: 1 and
// 67108864 pass, 0 and 67108865 don't. The table relies on an empty update state, because a
// waiting offer is itself a reason to refuse; that case therefore comes after the loop.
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
    // A fresh offer for each row, so that the version check below can't pass on what an earlier
    // row left behind.
    kvplugin::UpdateOffer o;
    EXPECT_EQ(kvplugin::update_offer_refusal(c.line, "0.6.10", c.live, c.data_dir, &o), c.why) << c.line;
    if (!*c.why) {
      EXPECT_EQ(o.version, "0.6.11");
    }
  }
  auto& s = kvplugin::update_state();
  {
    // The lock must end with this block: update_state_json takes the same mutex, and a std::mutex
    // can't be locked twice by one thread.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.state = "offered";
    s.version = "0.6.11";
    // Quotes and a line break in the reason try the JSON text: the quotes must come out escaped
    // and the line break must be gone, since the health line is a single line.
    s.reason = "say \"hi\"\n";
  }
  kvplugin::UpdateOffer o;
  // 0.6.12 is newer and valid in every other way, so only the offer already waiting can be the
  // cause of the refusal.
  EXPECT_EQ(kvplugin::update_offer_refusal(offer("0.6.12", sha, 5), "0.6.10", false, true, &o),
            kvplugin::kUpdateWaiting);
  EXPECT_EQ(kvplugin::update_state_json(), ",\"update\":{\"state\":\"offered\",\"ver\":\"0.6.11\",\"why\":\"say \\\"hi\\\"\"}");
  // The state is shared by the whole process, so it is emptied again for the tests that run after
  // this one.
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
  // The runner records what it was given next to itself: its arguments one per line in
  // runner.sh.args, and the content behind its first argument in runner.sh.bytes.
  kvtest::write_file(runner, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\ncat \"$1\" > \"$0.bytes\"\n");
  std::filesystem::permissions(runner, std::filesystem::perms::owner_all);
  const std::string setup = dir.file("Korvanel-Setup-0.6.11.exe");
  kvtest::write_file(setup, "checked bytes");
  kvos::CheckedFile file = kvos::CheckedFile::open(setup);
  ASSERT_TRUE(file.valid());
  std::string read;
  // Appending piece by piece shows that the pieces arrive in order and without gaps. It also reads
  // the file to its end before the start below, so the later look at runner.sh.bytes proves that
  // the runner still gets the content from the first byte.
  EXPECT_TRUE(file.read_all([&](const std::uint8_t* d, std::size_t n) {
    read.append(reinterpret_cast<const char*>(d), n);
    return true;
  }, 4));
  EXPECT_EQ(read, "checked bytes");
  // Swapped after the check.
  kvtest::write_file(dir.file("other"), "swapped bytes");
  // A rename puts a different file under the name and leaves the opened one as it was. Writing to
  // `setup` directly would change the very file that the descriptor holds and prove nothing about
  // the swap.
  std::filesystem::rename(dir.file("other"), setup);

  kvos::Process p;
  EXPECT_EQ(kvplugin::installer_start(file, runner, true, &p), "");
  int code = -1;
  // The runner's files are complete only once it has exited, so the test stops here if it doesn't.
  ASSERT_TRUE(p.wait(60000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(kvtest::read_file(runner + ".bytes"), "checked bytes");
  // The first argument names the descriptor and not the path, which is why the swapped file can't
  // be reached. Each switch is an argument of its own, and `autostart` true has become
  // /AUTOSTART=1.
  EXPECT_EQ(kvtest::read_file(runner + ".args"),
            "/dev/fd/3\n/SILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/ROLE=streaming\n/AUTOSTART=1\n/WAITOBS=1\n"
            "/RESTARTOBS=1\n");

  EXPECT_EQ(kvplugin::installer_start(file, "", false, nullptr), kvplugin::kInstallerNotStarted) << "no runner";
  EXPECT_EQ(kvplugin::installer_start(file, dir.file("missing"), false, nullptr), kvplugin::kInstallerNotStarted);
  // A default CheckedFile holds no open file, so it is refused even with a working runner.
  EXPECT_EQ(kvplugin::installer_start(kvos::CheckedFile(), runner, false, nullptr), kvplugin::kInstallerNotStarted);
  EXPECT_EQ(kvplugin::installer_runner(), "") << "this build configures none";

  // The link points to a file that exists, so the failed open is due to the link itself and not to
  // a missing target.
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
    // A file that fails the second check is deleted. It stays when nobody answered, when the user
    // closed the dialog and when the PC went live, since none of these says anything against the
    // file.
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
      // Every row starts from a waiting offer, so "offered" after the answer `nobody` means that
      // the state was left alone.
      s.state = "offered";
      s.reason.clear();
    }
    if (c.change) kvtest::write_file(path, c.change);
    if (c.remove) std::filesystem::remove(path);
    // The digest is that of the bytes that arrived, not of the file as it is now, so the rewritten
    // file in the "changed" row no longer matches it.
    const kvplugin::UpdateHandOver offer{path, "0.6.11", kvcore::sha256_hex(bytes)};
    // With empty pins no signature can pass, so a file whose digest is right ends as unsigned and
    // the runner is not reached. The "went live" row holds the same unsigned file but reports the
    // stream, which shows that the live question comes before the file check.
    kvplugin::update_after_answer(offer, c.answer, [&] { return c.live; }, {{}, "/bin/true"});
    // Locked only after the call has returned, because the call sets this state itself.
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

#include "platform/registry.h"
#include "receiver/core/pe_image_test_files.h"

namespace {

// The second check at "Update now" on installers signed at test time, and the start of one that
// passes.
class UpdateFileVerify : public ::testing::Test {
 protected:
  // The certificates are made once and shared by the suite's tests. A root has to exist before the
  // signers under it, because they are issued from its address.
  static void SetUpTestSuite() {
    pki_ = new Pki;
    Pki& p = *pki_;
    p.root = kvtest::make_cert({"Korvanel Test Root", "Korvanel", nullptr, true, -1, 3650, 1});
    p.signer = kvtest::make_cert({"Korvanel Releases", "Korvanel", &p.root, false, -1, 365, 2});
    p.stranger = kvtest::make_cert({"Someone", "Someone Else", &p.root, false, -1, 365, 3});
    p.other_root = kvtest::make_cert({"Other Root", "Korvanel", nullptr, true, -1, 3650, 4});
    p.other_signer = kvtest::make_cert({"Korvanel Elsewhere", "Korvanel", &p.other_root, false, -1, 365, 5});
    // Both roots are in the trusted file. The signer under `other_root` therefore has a trusted
    // chain and the right organisation, and only the pinned thumbprint of `root` can turn it away.
    kvtest::write_pem(p.dir.file("roots.pem"), {&p.root, &p.other_root});
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  struct Pki {
    kvtest::TempDir dir;
    kvtest::TestCert root, signer, stranger, other_root, other_signer;
  };
  // Static because googletest builds a new fixture object for each test, while the certificates
  // have to outlive them.
  static Pki* pki_;
  static kvcore::AuthenticodePins pins() {
    return {"Korvanel", kvtest::cert_sha1(pki_->root), pki_->dir.file("roots.pem")};
  }
  // Signs a generated image and puts the root in beside the signer. With the default `spec` the
  // product version is newer than 0.6.10, as the "good" row needs.
  static std::string installer(const kvtest::TestCert& signer, const kvtest::TestCert& root,
                               const kvtest::PeSpec& spec = {}) {
    return kvtest::osslsigncode_sign(pki_->dir, kvtest::make_pe(spec), signer, {&root});
  }
};
UpdateFileVerify::Pki* UpdateFileVerify::pki_ = nullptr;

// The rows also fix the order of the checks. A signed file with one byte changed is reported as
// changed and not as unsigned, so the digest is compared first; a rightly signed file can still
// fail on its version, which comes last.
TEST_F(UpdateFileVerify, DigestSignaturePublisherRootAndProductVersion) {
  Pki& p = *pki_;
  kvtest::PeSpec file_newer;  // file version 0.7.0, product version still 0.6.10
  file_newer.file_ms = 0x00000007;
  file_newer.file_ls = 0;
  file_newer.product_ls = 0x000a0000;
  kvtest::PeSpec no_version;
  // An image without a version resource has no product version to show, so it is refused as not
  // newer even though its signature is good.
  no_version.version_resource = false;
  const std::string good = installer(p.signer, p.root);
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* what;
    std::string arrived;  // the bytes whose SHA-256 the offer named
    std::string now;      // the file at "Update now"
    const char* why;
  } cases[] = {
      {"good", good, good, ""},
      {"a byte changed after arrival", good, std::string(good).replace(0x200, 1, "\x90"), kvplugin::kUpdateChanged},
      {"unsigned", kvtest::make_pe(), kvtest::make_pe(), kvplugin::kUpdateUnsigned},
      {"another root", installer(p.other_signer, p.other_root), "", kvplugin::kUpdateUnsigned},
      {"another organisation", installer(p.stranger, p.root), "", kvplugin::kUpdateUnsigned},
      {"file version newer, product version not", installer(p.signer, p.root, file_newer), "",
       kvplugin::kUpdateNotNewerFile},
      {"no version resource", installer(p.signer, p.root, no_version), "", kvplugin::kUpdateNotNewerFile},
  };
  for (const Case& c : cases) {
    kvtest::TempDir dir;
    const std::string path = dir.file("Korvanel-Setup-0.6.11.exe");
    // An empty `now` stands for a file that hasn't changed since it arrived.
    kvtest::write_file(path, c.now.empty() ? c.arrived : c.now);
    kvos::CheckedFile file = kvos::CheckedFile::open(path);
    ASSERT_TRUE(file.valid()) << c.what;
    EXPECT_EQ(kvplugin::update_file_verify(file, kvcore::sha256_hex(c.arrived), pins(), "0.6.10"), c.why) << c.what;
  }
}

TEST_F(UpdateFileVerify, UpdateNowStartsACheckedInstallerThroughTheRunner) {
  kvtest::TempDir dir;
  kvtest::ScopedEnv config("XDG_CONFIG_HOME", dir.path());  // the Run values of this test only
  const std::string runner = dir.file("runner.sh");
  // The marker runner.sh.done is made last, so once it exists the other two files are complete.
  // The test needs it because update_after_answer gives back no process to wait for.
  kvtest::write_file(runner, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\ncat \"$1\" > \"$0.bytes\"\ntouch \"$0.done\"\n");
  std::filesystem::permissions(runner, std::filesystem::perms::owner_all);
  const std::string bytes = installer(pki_->signer, pki_->root);
  const std::string path = dir.file("Korvanel-Setup-0.6.11.exe");
  kvtest::write_file(path, bytes);
  auto& s = kvplugin::update_state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.state = "offered";
  }
  kvplugin::update_after_answer({path, "0.6.11", kvcore::sha256_hex(bytes)}, kvplugin::UpdateAnswer::now,
                                [] { return false; }, {pins(), runner});
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_EQ(s.state, "accepted");
    EXPECT_EQ(s.reason, "");
    s.state.clear();
  }
  ASSERT_TRUE(kvtest::wait_for_file(runner + ".done", 60000));
  EXPECT_EQ(kvtest::read_file(runner + ".bytes"), bytes);
  // The configuration folder of this test holds no Run value yet, so the installer is told
  // /AUTOSTART=0.
  EXPECT_EQ(kvtest::read_file(runner + ".args"),
            "/dev/fd/3\n/SILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/ROLE=streaming\n/AUTOSTART=0\n/WAITOBS=1\n"
            "/RESTARTOBS=1\n");
  EXPECT_TRUE(std::filesystem::exists(path)) << "the installer's file stays for it";

  // OBS starts at sign-in through our Run value: the installer is told to keep that.
  ASSERT_TRUE(kvos::Registry::set("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Korvanel (OBS)",
                                  kvos::reg::sz, std::string("o\0b\0s\0\0\0", 8)));
  // Without this the wait below would end at once on the first run's marker, and the arguments
  // read could still be those of the first run.
  std::filesystem::remove(runner + ".done");
  kvplugin::update_after_answer({path, "0.6.11", kvcore::sha256_hex(bytes)}, kvplugin::UpdateAnswer::now,
                                [] { return false; }, {pins(), runner});
  ASSERT_TRUE(kvtest::wait_for_file(runner + ".done", 60000));
  // The line break is part of the search, so that only the exact value 1 matches.
  EXPECT_NE(kvtest::read_file(runner + ".args").find("/AUTOSTART=1\n"), std::string::npos);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.state.clear();
}

}  // namespace
