// Installing an offered update: a real installer file made and signed at test time (the test PKI,
// osslsigncode, a counter-signature), the real checks, and a runner script in place of Windows'
// program start; the fetch is injected (the HTTPS fetch has its own tests).
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/process.h"
#include "receiver/core/pe_image_test_files.h"
#include "receiver/core/sha.h"
#include "receiver/support/update_check.h"
#include "receiver/support/update_test_support.h"
#include "testing/temp_dir.h"

namespace kvsupport {
namespace {

using testfeed::Payload;
using testfeed::World;

// Lies under kBase, the download base that testfeed::trust() gives the checker.
const std::string kUrl = testfeed::kBase + "Korvanel-ZezoZU-Setup.exe";

// Each test follows one path: installer() makes the file, offer() puts it and a signed feed into
// the world's table, update_check() accepts the feed, install() runs the worker and expect_state()
// compares what the checker then reports. Certificates are shared by the whole suite; the world,
// the checker and the folder are new for each test.
class UpdateInstall : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    pki_ = new Pki;
    Pki& p = *pki_;
    p.root = kvtest::make_cert({"Korvanel Test Root", "Korvanel", nullptr, true, -1, 3650, 1});
    // Both leaf certificates come from the same root, so a file signed by the stranger still
    // chains to a trusted root and can be refused only for whose certificate it is.
    p.signer = kvtest::make_cert({"Korvanel Releases", "Korvanel", &p.root, false, -1, 365, 3});
    p.stranger = kvtest::make_cert({"Someone", "Someone Else", &p.root, false, -1, 365, 4});
    kvtest::write_pem(p.dir.file("roots.pem"), {&p.root});
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  struct Pki {
    kvtest::TempDir dir;
    kvtest::TestCert root, signer, stranger;
  };
  // Filled in SetUpTestSuite and freed in TearDownTestSuite, so installer() may be called only
  // from within a test. Tests share it and should leave it unchanged.
  static Pki* pki_;

  // The installer of version 1.2.0 as the publisher ships it, or changed by `spec_change`.
  static std::string installer(const std::function<void(kvtest::PeSpec&)>& spec_change = {},
                               const kvtest::TestCert* signer = nullptr, bool stamp = true) {
    kvtest::PeSpec spec;
    // The version sits in 16-bit halves: 0x00010002 is 1 and 2, and the high half of file_ls is
    // the third number, so these two values give 1.2.0, the version the feed offers by default.
    spec.file_ms = 0x00010002;
    spec.file_ls = 0x00000000;
    spec.product_name = "Korvanel";
    spec.file_description = "Korvanel Live PC update";
    if (spec_change) spec_change(spec);
    const std::string pe = kvtest::make_pe(spec);
    // A null signer stands for the publisher's own certificate.
    std::string signed_pe = kvtest::osslsigncode_sign(pki_->dir, pe, signer ? *signer : pki_->signer, {&pki_->root});
    // ASSERT_* needs a function returning void, so a failed signing is only recorded here and the
    // function goes on.
    EXPECT_FALSE(signed_pe.empty());
    return stamp ? kvtest::add_countersignature(signed_pe) : signed_pe;
  }

  void SetUp() override {
    // attach() leaves c_.install alone, so a test may attach again without losing the install
    // world set below.
    testfeed::attach(c_, w_, dir_.path());
#ifdef _WIN32
    // A Windows program starts no shell script: the runner is a program of the tests' own.
    runner_ = KV_INSTALLER_RUNNER;
    runner_dir_.emplace("KV_RUNNER_DIR", dir_.path());
#else
    runner_ = dir_.file("runner.sh");
    // The script writes its arguments one per line, adds the SHA-256 of what it reads from
    // descriptor 3, and exits with the number in exit.txt. The first redirection truncates
    // args.txt, so each run leaves only its own lines.
    std::ofstream(runner_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir_.file("args.txt") << "'\n"
                           << "sha256sum < /dev/fd/3 | cut -c1-64 >> '" << dir_.file("args.txt") << "'\n"
                           << "exit $(cat '" << dir_.file("exit.txt") << "')\n";
    // The script is started as a program, which needs the execute bit.
    kvos::set_mode(runner_, 0700);
#endif
    // Success unless a test overwrites the file; the script reads it at the end of each run.
    std::ofstream(dir_.file("exit.txt")) << "0\n";
    // The world is built anew at each call from the members' current values, so a test can still
    // change runner_ or hook_ after SetUp. The 4242 comes back as /WAITPID=4242.
    c_.install = [this] {
      InstallWorld world{"Korvanel", kvtest::cert_sha1(pki_->root), pki_->dir.file("roots.pem"), runner_, 4242, hook_};
      return world;
    };
  }

  // Offers `bytes` as the installer of 1.2.0 and accepts the feed, as a check from the panel would.
  void offer(const std::string& bytes, const std::string& sha = "", std::int64_t size = -1, const char* seq = "5") {
    Payload p;
    p.seq = seq;
    p.url = "\"" + kUrl + "\"";
    // An empty `sha` and a negative `size` mean the true values of `bytes`. The added quotes are
    // needed because Payload takes JSON texts.
    p.sha256 = "\"" + (sha.empty() ? kvcore::sha256_soft_hex(bytes.data(), bytes.size()) : sha) + "\"";
    p.size = std::to_string(size < 0 ? static_cast<std::int64_t>(bytes.size()) : size);
    // The offer lives 1000 seconds on the world's clock, which moves only when a test moves it.
    p.expires_unix = std::to_string(w_.now + 1000);
    // Both entries replace earlier ones in the table. The checker learns of them only at its next
    // fetch.
    w_.served[testfeed::kFeedUrl] = testfeed::feed(p);
    w_.served[kUrl] = bytes;
  }

  // Files left in the update folder (the private folders and what is in them).
  int left_in_update_folder() {
    std::vector<kvos::DirEntry> entries;
    kvos::list_dir(dir_.file("update"), &entries);
    int n = 0;
    // Counts two levels: one private folder holding one installer gives 2, and an empty update
    // folder gives 0.
    for (const kvos::DirEntry& e : entries) {
      ++n;
      std::vector<kvos::DirEntry> inner;
      kvos::list_dir(dir_.file("update/" + e.name), &inner);
      n += static_cast<int>(inner.size());
    }
    return n;
  }

  // Runs an install as the API would (busy set), then waits for the worker and any installer.
  void install() {
    // Has to be set before the worker runs, as the loop below takes a cleared flag for the end of
    // the install.
    c_.busy.store(true);
    // Called directly on the test's thread, because the world's spawn only counts and starts
    // nothing.
    update_install_thread(&c_);
    // 60 seconds on the monotonic clock, so a wait that never ends fails the test and doesn't hang
    // it.
    const std::uint64_t deadline = kvos::system_clock().mono_ns() + 60'000'000'000ull;
    while (c_.busy.load() && kvos::system_clock().mono_ns() < deadline) kvos::sleep_ms(5);
    ASSERT_FALSE(c_.busy.load()) << "the installer wait never ended";
  }

  void expect_state(const char* state, const char* reason, const std::string& message) {
    // Held over all three comparisons, so they see the fields as of one moment.
    std::lock_guard<std::mutex> lock(c_.mutex);
    EXPECT_EQ(c_.state, state);
    EXPECT_EQ(c_.reason, reason);
    EXPECT_EQ(c_.message, message);
  }

  kvtest::TempDir dir_;
  // Declared before c_ and so destroyed after it: the checker's functions hold references to this
  // world.
  World w_;
  UpdateChecker c_;
  std::string runner_;
  // Gets the path of the saved download, which lets a test alter the file between its download and
  // its start.
  std::function<void(const std::string&)> hook_;
  std::optional<kvtest::ScopedEnv> runner_dir_;
};
UpdateInstall::Pki* UpdateInstall::pki_ = nullptr;

TEST_F(UpdateInstall, AVerifiedInstallerRunsWithItsSwitchesAndItsExitDecides) {
  const std::string bytes = installer();
  offer(bytes);
  ASSERT_TRUE(update_check(c_));
  install();
  expect_state("current", "none", "");
  std::ifstream in(dir_.file("args.txt"));
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // Seven arguments and the digest line that the runner adds.
  ASSERT_EQ(args.size(), 8u);
#ifdef _WIN32
  // The path of the file held open since its checks, which nobody can change while it is held.
  const std::string update_folder = dir_.file("update") + "/";
  EXPECT_EQ(args[0].substr(0, update_folder.size()), update_folder) << args[0];
  // sizeof counts the name's ending NUL, which makes up for the slash in front: a name of 9
  // characters gives 10, the length of the slash and the name.
  EXPECT_EQ(args[0].substr(args[0].size() - sizeof k_installer_name), std::string("/") + k_installer_name);
#else
  EXPECT_EQ(args[0], "/dev/fd/3") << "the checked descriptor itself runs";
#endif
  EXPECT_EQ(args[1], "/VERYSILENT");
  EXPECT_EQ(args[2], "/SUPPRESSMSGBOXES");
  EXPECT_EQ(args[3], "/NORESTART");
  EXPECT_EQ(args[4], "/WAITPID=4242");
  EXPECT_EQ(args[5], "/WAITCLOSE=43200");
  // Only the two ends are compared, because the folder between them differs from run to run. The 5
  // and the 10 are the lengths of "/LOG=" and "/setup.log".
  EXPECT_EQ(args[6].substr(0, 5), "/LOG=");
  EXPECT_EQ(args[6].substr(args[6].size() - 10), "/setup.log");
  // The runner took this digest from the file it was handed, so a match shows that the offered
  // bytes are the ones that reached the start.
  EXPECT_EQ(args[7], kvcore::sha256_soft_hex(bytes.data(), bytes.size()));

  // Windows' 3010 (restart needed) is no success; where a process's exit status carries 8 bits it
  // arrives as 194.
  std::ofstream(dir_.file("exit.txt")) << "3010\n";
  // The first install ended in "current"; this puts the offer back without another check.
  c_.state = "available";
  install();
#ifdef _WIN32
  expect_state("available", "launch_failed", "the installer stopped (exit 3010)");
#else
  // 3010 is 11 * 256 + 194, and the low 8 bits are what remains.
  expect_state("available", "launch_failed", "the installer stopped (exit 194)");
#endif
}

TEST_F(UpdateInstall, FaultsLeaveTheOfferAndNoFile) {
  const std::string good = installer();
  std::string short_one = good;
  // The feed still announces the size and hash of the whole file.
  short_one.pop_back();
  struct Case {
    const char* name;
    std::function<void(UpdateInstall&)> arrange;  // after the offer was accepted
    const char* state;
    const char* reason;
    std::string message;
  };
  // Each change is made after the check has accepted the feed, so the fault first shows during the
  // install. The flipped bit in "hash mismatch" keeps the length, so the size check passes and the
  // hash has to catch it.
  const Case cases[] = {
      {"one byte short", [&](UpdateInstall& t) { t.w_.served[kUrl] = short_one; }, "available", "bad_package",
       "the download has the wrong size"},
      {"hash mismatch", [&](UpdateInstall& t) { t.w_.served[kUrl][100] ^= 1; }, "available", "bad_package",
       "the download doesn't match the signed update list"},
      {"fetch fails", [](UpdateInstall& t) { t.w_.served.erase(kUrl); }, "available", "download_failed",
       "no connection"},
      {"changed before its start",
       [](UpdateInstall& t) {
         t.hook_ = [](const std::string& path) {
           kvos::OpenOptions o;
           o.write = true;
           kvos::File f = kvos::File::open(path, o);
           f.write_all("X", 1);
         };
       },
       "available", "bad_package", "the saved download changed"},
      {"expires mid-download",
       [](UpdateInstall& t) {
         // The clock jumps 2000 seconds as the installer is fetched, past the 1000 the offer had
         // left. The feed is therefore valid when the install starts and expired when the download
         // ends.
         t.w_.on_fetch = [&t](const std::string& url) {
           if (url == kUrl) t.w_.now += 2000;
         };
       },
       "untrusted", "bad_feed", "the update list expired during the download"},
      {"not safe at the end",
       [](UpdateInstall& t) {
         // The count is 0 until the installer has been fetched, so a safety check before the
         // download passes and one after it answers "game".
         t.c_.safety = [&t]() -> const char* { return t.w_.fetched[kUrl] ? "game" : nullptr; };
       },
       "deferred", "game", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    UpdateInstall& t = *this;
    // Assigned in place, so references to w_ stay good, while the table, the counters and the last
    // case's on_fetch are dropped.
    w_ = World{};
    testfeed::attach(c_, w_, dir_.path());
    // attach() doesn't set this member, so a safety function left by an earlier case would stay in
    // force.
    c_.safety = [] { return static_cast<const char*>(nullptr); };
    hook_ = nullptr;
    // Forgets what the last case accepted, so each case starts like a new checker.
    c_.seen_seq = 0;
    c_.seen_digest.clear();
    c_.seen_version.clear();
    // Has to come after the world was replaced, which emptied the table of served files.
    offer(good);
    ASSERT_TRUE(update_check(c_));
    k.arrange(t);
    install();
    expect_state(k.state, k.reason, k.message);
    // Neither the download nor its private folder may remain after a fault.
    EXPECT_EQ(left_in_update_folder(), 0);
  }
}

TEST_F(UpdateInstall, InstallersThatAreNotOursAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // Each file is offered with its true size and hash, so the download checks pass and the refusal
  // comes from the signature, the names or the version. In "another version", file_ls 0x00010000
  // has 1 in its high half, which makes 1.2.1.
  const Case cases[] = {
      {"unsigned", kvtest::make_pe(), "not validly signed (0x800b0100)"},
      {"another publisher", installer({}, &pki_->stranger), "not signed by Korvanel's publisher"},
      {"no time stamp", installer({}, nullptr, false), "the signature has no timestamp"},
      {"the gaming PC's installer",
       installer([](kvtest::PeSpec& s) { s.file_description = "Korvanel Setup (Play PC)"; }),
       "not the Korvanel installer for this PC"},
      {"another version", installer([](kvtest::PeSpec& s) { s.file_ms = 0x00010002; s.file_ls = 0x00010000; }),
       "the installer is version 1.2.1, not 1.2.0"},
      {"no names", installer([](kvtest::PeSpec& s) { s.product_name.clear(); s.file_description.clear(); }),
       "not the Korvanel installer for this PC"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Every case offers sequence 5 again with different bytes, so the memory of the case before is
    // cleared.
    c_.seen_seq = 0;
    c_.seen_digest.clear();
    offer(k.bytes);
    ASSERT_TRUE(update_check(c_));
    install();
    expect_state("available", "bad_package", k.message);
    EXPECT_EQ(left_in_update_folder(), 0);
  }
}

TEST_F(UpdateInstall, AReSignedFeedStopsBeforeAnyDownload) {
  const std::string good = installer();
  offer(good);
  ASSERT_TRUE(update_check(c_));
  offer(good + "more", "", -1, "6");  // the same version with another installer
  // The second offer changed only the served table, so the install can notice it only by fetching
  // the feed again.
  install();
  expect_state("available", "changed", "A different update was found. Check it, then press Update again.");
  EXPECT_EQ(w_.fetched[kUrl], 0);
}

TEST_F(UpdateInstall, ALinkedUpdateFolderIsNeverUsed) {
  if (!kvtest::symlinks_supported())
    GTEST_SKIP() << (kvtest::under_wine() ? "Wine 8's CreateSymbolicLinkW reports success and makes no link"
                                          : "this host makes no symbolic links for a test")
                 << ": no linked update folder can be made";
  kvtest::TempDir elsewhere;
  std::ofstream(elsewhere.file("keep.txt")) << "mine";
  // The link stands where the update folder belongs before any install has run.
  kvtest::make_symlink(elsewhere.path(), dir_.file("update"));
  offer(installer());
  ASSERT_TRUE(update_check(c_));
  install();
  expect_state("available", "launch_failed", "the update folder is a link");
  // The refusal comes before the download, so nothing is written through the link.
  EXPECT_EQ(w_.fetched[kUrl], 0);
  kvos::FileInfo info;
  // The folder behind the link keeps its file: cleaning up must not reach through the link either.
  EXPECT_TRUE(kvos::path_info(elsewhere.file("keep.txt"), false, &info));
}

#ifdef _WIN32
TEST_F(UpdateInstall, WithoutARunnerWindowsStartsTheVerifiedInstallerAndItsExitDecides) {
  // The installer's own code ends it with the exit code its build was given.
  struct Case {
    std::int64_t exit_code;
    const char* state;
    const char* reason;
    const char* message;
  } cases[] = {{0, "current", "none", ""},
               {3010, "available", "launch_failed", "the installer stopped (exit 3010)"},
               {1, "available", "launch_failed", "the installer stopped (exit 1)"}};
  // The install world reads runner_ at each call, so clearing it here is early enough.
  runner_.clear();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.exit_code);
    // The first case ends in "current", so the state is put back for the next one.
    c_.state = "available";
    c_.seen_seq = 0;
    c_.seen_digest.clear();
    offer(installer([&](kvtest::PeSpec& s) { s.exit_code = k.exit_code; }));
    ASSERT_TRUE(update_check(c_));
    install();
    expect_state(k.state, k.reason, k.message);
  }
}
#else
TEST_F(UpdateInstall, WithoutARunnerTheVerifiedInstallerStaysForTheUser) {
  const std::string good = installer();
  offer(good);
  ASSERT_TRUE(update_check(c_));
  runner_.clear();
  install();
  expect_state("available", "launch_failed", "the installer didn't start");
  // Unlike the faults above, which leave 0, a verified file that didn't start is kept.
  EXPECT_EQ(left_in_update_folder(), 2) << "its private folder and the installer";
}
#endif

TEST(InstalledCopies, PathsAndComparisons) {
  // An empty path counts as neither copy, so the ASSERTs below must rule out empty paths first.
  EXPECT_FALSE(is_plugin_copy(""));
  EXPECT_FALSE(is_program_copy(""));
  const std::string plugin = installed_copy_path(InstalledCopy::plugin);
  const std::string program = installed_copy_path(InstalledCopy::program);
  ASSERT_FALSE(plugin.empty());
  ASSERT_FALSE(program.empty());
  EXPECT_TRUE(is_plugin_copy(plugin));
  EXPECT_FALSE(is_plugin_copy(program));
  EXPECT_TRUE(is_program_copy(program));
#ifdef _WIN32
  const std::string tail = "\\Programs\\Korvanel\\Korvanel.exe";
  // A shorter path would make the subtraction below wrap and substr throw.
  ASSERT_GT(program.size(), tail.size());
  EXPECT_EQ(program.substr(program.size() - tail.size()), tail);
#else
  // 20 is the length of the expected ending.
  EXPECT_EQ(program.substr(program.size() - 20), "/.local/bin/Korvanel");
#endif
}

}  // namespace
}  // namespace kvsupport
