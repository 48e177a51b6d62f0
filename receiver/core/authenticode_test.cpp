// Authenticode checks of program files signed at test time by osslsigncode with a test PKI, each
// file both as bytes (this build's own reader) and as an open file (the system's trust provider
// where it has one: WinVerifyTrust on Windows).
#include "receiver/core/authenticode.h"

#include <gtest/gtest.h>

#include "platform/checked_file.h"
#include "receiver/core/pe_image_test_files.h"

namespace {

class AuthenticodeCheck : public ::testing::Test {
 protected:
  // One PKI for the whole suite: RSA keys take a while to make.
  static void SetUpTestSuite() {
    pki_ = new Pki;
    Pki& p = *pki_;
    p.root = kvtest::make_cert({"Korvanel Test Root", "Korvanel", nullptr, true, -1, 3650, 1});
    p.intermediate = kvtest::make_cert({"Korvanel Test Signing CA", "Korvanel", &p.root, true, -1, 3650, 2});
    p.signer = kvtest::make_cert({"Korvanel Releases", "Korvanel", &p.intermediate, false, -1, 365, 3});
    p.stranger = kvtest::make_cert({"Someone", "Someone Else", &p.intermediate, false, -1, 365, 4});
    p.expired = kvtest::make_cert({"Korvanel Old", "Korvanel", &p.intermediate, false, -400, -1, 5});
    p.other_root = kvtest::make_cert({"Other Root", "Korvanel", nullptr, true, -1, 3650, 6});
    p.other_signer = kvtest::make_cert({"Korvanel Elsewhere", "Korvanel", &p.other_root, false, -1, 365, 7});
    kvtest::write_pem(p.dir.file("roots.pem"), {&p.root});
    kvtest::write_pem(p.dir.file("both-roots.pem"), {&p.root, &p.other_root});
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  struct Pki {
    kvtest::TempDir dir;
    kvtest::TestCert root, intermediate, signer, stranger, expired, other_root, other_signer;
  };
  static Pki* pki_;

  static kvcore::AuthenticodePins pins() {
    return {"Korvanel", kvtest::cert_sha1(pki_->root), pki_->dir.file("roots.pem")};
  }
  // The check of the file as it lies on the disk, opened as the update path opens it.
  static kvcore::Authenticode file_check(const std::string& bytes, const kvcore::AuthenticodePins& pins,
                                         kvcore::AuthenticodeSigner* who = nullptr) {
    static int n = 0;
    const std::string path = pki_->dir.file("check" + std::to_string(++n) + ".exe");
    kvtest::write_file(path, bytes);
    const kvos::CheckedFile file = kvos::CheckedFile::open(path);
    EXPECT_TRUE(file.valid()) << path;
    return kvcore::authenticode_check_file(file, pins, who);
  }
  struct Case {
    const char* what;
    std::string file;
    kvcore::AuthenticodePins pins;
    kvcore::Authenticode want;
  };
  // Every case through one of the two forms.
  enum class Form { bytes, open_file };
  static void expect_cases(const std::vector<Case>& cases, Form form) {
    for (const Case& c : cases) {
      const kvcore::Authenticode got = form == Form::bytes
                                           ? kvcore::authenticode_check(kvcore::pe_source_of(c.file), c.pins)
                                           : file_check(c.file, c.pins);
      EXPECT_EQ(got, c.want) << c.what << ": " << kvcore::authenticode_text(got);
    }
  }
  // Files whose chain does not end in a trusted root.
  std::vector<Case> chain_cases() {
    Pki& p = *pki_;
    kvcore::AuthenticodePins missing_store = pins();
    missing_store.trust_store = p.dir.file("no-such-store");
    return {
        {"an expired signer", signed_by(p.expired, p.root, &p.intermediate), pins(),
         kvcore::Authenticode::untrusted_chain},
        {"another root, not in the store", signed_by(p.other_signer, p.other_root, nullptr), pins(),
         kvcore::Authenticode::untrusted_chain},
        {"a trust store that is missing", signed_by(p.signer, p.root, &p.intermediate), missing_store,
         kvcore::Authenticode::untrusted_chain},
    };
  }
  // Files of the pinned organisation under the pinned root whose signer may not sign code.
  std::vector<Case> signer_cases() {
    Pki& p = *pki_;
    kvtest::TestCert forged = kvtest::make_cert({"Korvanel Releases", "Korvanel", &p.signer, false, -1, 365, 9});
    std::string by_leaf =
        kvtest::osslsigncode_sign(p.dir, kvtest::make_pe(), forged, {&p.signer, &p.intermediate, &p.root});
    EXPECT_FALSE(by_leaf.empty());
    return {
        {"a server certificate as signer", signed_by(server_cert(), p.root, &p.intermediate), pins(),
         kvcore::Authenticode::untrusted_chain},
        // A signing certificate is no authority: one it issued does not chain to the root.
        {"signed by a certificate a signer issued", by_leaf, pins(), kvcore::Authenticode::untrusted_chain},
    };
  }
  // A certificate of the pinned organisation under the pinned root that may only serve web sites.
  static kvtest::TestCert server_cert() {
    Pki& p = *pki_;
    kvtest::TestCert tls = kvtest::make_cert({"Korvanel Web", "Korvanel", &p.intermediate, false, -1, 365, 8});
    const int at = X509_get_ext_by_NID(tls.cert.get(), NID_ext_key_usage, -1);
    X509_EXTENSION_free(X509_delete_ext(tls.cert.get(), at));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, p.intermediate.cert.get(), tls.cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, "serverAuth");
    X509_add_ext(tls.cert.get(), e, -1);
    X509_EXTENSION_free(e);
    X509_sign(tls.cert.get(), p.intermediate.key.get(), EVP_sha256());
    return tls;
  }
  static std::string signed_by(const kvtest::TestCert& signer, const kvtest::TestCert& chain_root,
                               const kvtest::TestCert* intermediate) {
    std::vector<const kvtest::TestCert*> chain;
    if (intermediate) chain.push_back(intermediate);
    chain.push_back(&chain_root);
    std::string out = kvtest::osslsigncode_sign(pki_->dir, kvtest::make_pe(), signer, chain);
    EXPECT_FALSE(out.empty()) << "osslsigncode could not sign";
    return out;
  }
};
AuthenticodeCheck::Pki* AuthenticodeCheck::pki_ = nullptr;

TEST_F(AuthenticodeCheck, OnlyTheUnchangedFileOfThePinnedPublisherPasses) {
  Pki& p = *pki_;
  const std::string good = signed_by(p.signer, p.root, &p.intermediate);
  ASSERT_FALSE(good.empty());
  kvcore::AuthenticodeSigner who;
  EXPECT_EQ(kvcore::authenticode_check(kvcore::pe_source_of(good), pins(), &who), kvcore::Authenticode::trusted);
  EXPECT_EQ(who.organisation, "Korvanel");
  EXPECT_EQ(who.root_sha1, kvtest::cert_sha1(p.root));
  EXPECT_EQ(who.trust_status, 0u);
  kvcore::AuthenticodeSigner from_file;
  EXPECT_EQ(file_check(good, pins(), &from_file), kvcore::Authenticode::trusted);
  EXPECT_EQ(from_file.organisation, "Korvanel");
  EXPECT_EQ(from_file.root_sha1, kvtest::cert_sha1(p.root));
  EXPECT_EQ(from_file.trust_status, 0u);
  EXPECT_FALSE(from_file.timestamped);

  const kvtest::PeLayout l;
  auto changed = [&](std::size_t at) {
    std::string f = good;
    f[at] = static_cast<char>(f[at] ^ 0x01);
    return f;
  };
  std::string appended = good + std::string(8, '\0');
  std::string cut = good.substr(0, good.size() - 16);
  kvcore::AuthenticodePins upper = pins();
  for (char& c : upper.organisation) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : upper.root_sha1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  kvcore::AuthenticodePins other_pin = pins();
  other_pin.root_sha1 = kvtest::cert_sha1(p.other_root);
  kvcore::AuthenticodePins both_roots = pins();
  both_roots.trust_store = p.dir.file("both-roots.pem");

  const std::vector<Case> cases = {
      {"pins compared ignoring case", good, upper, kvcore::Authenticode::trusted},
      {"the checksum is not signed", changed(l.optional_header + 64), pins(), kvcore::Authenticode::trusted},
      {"one byte of code changed", changed(l.text), pins(), kvcore::Authenticode::digest_differs},
      {"one byte of a header changed", changed(l.optional_header + 40), pins(), kvcore::Authenticode::digest_differs},
      {"the version resource changed", changed(l.version_info + 40 + 16), pins(), kvcore::Authenticode::digest_differs},
      {"unsigned", kvtest::make_pe(), pins(), kvcore::Authenticode::unsigned_file},
      {"not a program", "MZ but nothing else", pins(), kvcore::Authenticode::not_a_program},
      {"bytes after the certificate table", appended, pins(), kvcore::Authenticode::damaged},
      {"the certificate table cut short", cut, pins(), kvcore::Authenticode::damaged},
      {"another organisation", signed_by(p.stranger, p.root, &p.intermediate), pins(),
       kvcore::Authenticode::other_publisher},
      {"another root in the store but not pinned", signed_by(p.other_signer, p.other_root, nullptr), both_roots,
       kvcore::Authenticode::other_root},
      {"the pinned root is another", good, other_pin, kvcore::Authenticode::other_root},
  };
  expect_cases(cases, Form::bytes);
  expect_cases(cases, Form::open_file);
}

// A file re-signed under another root is refused whatever the system makes of that root: its
// chain ends in a root that is not the pinned one.
TEST_F(AuthenticodeCheck, AFileReSignedUnderAnotherRootIsRefused) {
  Pki& p = *pki_;
  const std::string resigned = signed_by(p.other_signer, p.other_root, nullptr);
  ASSERT_FALSE(resigned.empty());
  for (const bool open_file : {false, true}) {
    kvcore::AuthenticodeSigner who;
    const kvcore::Authenticode r = open_file ? file_check(resigned, pins(), &who)
                                             : kvcore::authenticode_check(kvcore::pe_source_of(resigned), pins(), &who);
    EXPECT_TRUE(r == kvcore::Authenticode::untrusted_chain || r == kvcore::Authenticode::other_root)
        << (open_file ? "open file: " : "bytes: ") << kvcore::authenticode_text(r);
  }
}

// The chain must end in a trusted root, through certificates that may sign code.
TEST_F(AuthenticodeCheck, TheChainMustEndInATrustedRoot) { expect_cases(chain_cases(), Form::bytes); }
TEST_F(AuthenticodeCheck, TheChainMustEndInATrustedRootAlsoForAnOpenFile) {
  expect_cases(chain_cases(), Form::open_file);
}

// A signer certificate that may not sign code, or one issued by another signer rather than a CA,
// is refused even under the pinned root.
TEST_F(AuthenticodeCheck, TheSignerMustBeACodeSigningCertificate) { expect_cases(signer_cases(), Form::bytes); }
TEST_F(AuthenticodeCheck, TheSignerMustBeACodeSigningCertificateAlsoForAnOpenFile) {
  expect_cases(signer_cases(), Form::open_file);
}

// The verdict as Windows numbers it travels with the result, also when the signature was refused.
TEST_F(AuthenticodeCheck, TheTrustVerdictIsReportedInWindowsNumbers) {
  Pki& p = *pki_;
  std::string changed = signed_by(p.signer, p.root, &p.intermediate);
  changed[kvtest::PeLayout().text] ^= 0x01;
  const struct {
    const char* what;
    std::string file;
    std::uint32_t status;
  } cases[] = {
      {"unsigned", kvtest::make_pe(), 0x800b0100u},
      {"changed after signing", changed, 0x80096010u},
      {"not a program", "MZ but nothing else", 0x800b0003u},
      {"another organisation", signed_by(p.stranger, p.root, &p.intermediate), 0u},
  };
  for (const auto& c : cases) {
    kvcore::AuthenticodeSigner bytes_who, file_who;
    kvcore::authenticode_check(kvcore::pe_source_of(c.file), pins(), &bytes_who);
    file_check(c.file, pins(), &file_who);
    EXPECT_EQ(bytes_who.trust_status, c.status) << c.what;
    EXPECT_EQ(file_who.trust_status, c.status) << c.what;
  }
}

}  // namespace

namespace {

// osslsigncode's own verifier, an independent reader of the same files, agrees with the check on
// which of them are signed and unchanged under the trusted roots.
TEST_F(AuthenticodeCheck, OsslsigncodeVerifyAgrees) {
  Pki& p = *pki_;
  std::string changed = signed_by(p.signer, p.root, &p.intermediate);
  changed[kvtest::PeLayout().text] ^= 0x01;
  struct Case {
    const char* what;
    std::string file;
    bool trusted;
  } cases[] = {
      {"good", signed_by(p.signer, p.root, &p.intermediate), true},
      {"one byte of code changed", changed, false},
      {"unsigned", kvtest::make_pe(), false},
      {"another root, not in the store", signed_by(p.other_signer, p.other_root, nullptr), false},
  };
  for (const Case& c : cases) {
    const std::string path = p.dir.file("verify.exe");
    kvtest::write_file(path, c.file);
    std::vector<std::string> lines;
    const int code = kvtest::run_program(
        {"/usr/bin/osslsigncode", "verify", "-CAfile", kvtest::signer_path(p.dir.file("roots.pem")), "-in",
         kvtest::signer_path(path)},
        &lines);
    EXPECT_EQ(code == 0, c.trusted) << c.what << ": osslsigncode " << testing::PrintToString(lines);
    EXPECT_EQ(kvcore::authenticode_check(kvcore::pe_source_of(c.file), pins()) == kvcore::Authenticode::trusted,
              c.trusted)
        << c.what;
  }
}

}  // namespace
