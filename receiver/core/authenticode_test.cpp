// Authenticode checks of program files signed at test time by osslsigncode with a test PKI.
#include "receiver/core/authenticode.h"

#include <gtest/gtest.h>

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

  kvcore::AuthenticodePins pins() const {
    return {"Korvanel", kvtest::cert_sha1(pki_->root), pki_->dir.file("roots.pem")};
  }
  std::string signed_by(const kvtest::TestCert& signer, const kvtest::TestCert& chain_root,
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
  kvcore::AuthenticodePins folder = pins();
  folder.trust_store = p.dir.file("no-such-store");

  struct Case {
    const char* what;
    std::string file;
    kvcore::AuthenticodePins pins;
    kvcore::Authenticode want;
  } cases[] = {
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
      {"an expired signer", signed_by(p.expired, p.root, &p.intermediate), pins(),
       kvcore::Authenticode::untrusted_chain},
      {"another root, not in the store", signed_by(p.other_signer, p.other_root, nullptr), pins(),
       kvcore::Authenticode::untrusted_chain},
      {"another root in the store but not pinned", signed_by(p.other_signer, p.other_root, nullptr), both_roots,
       kvcore::Authenticode::other_root},
      {"the pinned root is another", good, other_pin, kvcore::Authenticode::other_root},
      {"a trust store that is missing", good, folder, kvcore::Authenticode::untrusted_chain},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kvcore::authenticode_check(kvcore::pe_source_of(c.file), c.pins), c.want)
        << c.what << ": " << kvcore::authenticode_text(kvcore::authenticode_check(kvcore::pe_source_of(c.file), c.pins));
}

// A signer certificate that may not sign code, or one issued by another signer rather than a CA,
// is refused even under the pinned root.
TEST_F(AuthenticodeCheck, TheSignerMustBeACodeSigningCertificate) {
  Pki& p = *pki_;
  kvtest::TestCert tls = kvtest::make_cert({"Korvanel Web", "Korvanel", &p.intermediate, false, -1, 365, 8});
  // Its usage replaced: a server certificate.
  const int at = X509_get_ext_by_NID(tls.cert.get(), NID_ext_key_usage, -1);
  X509_EXTENSION_free(X509_delete_ext(tls.cert.get(), at));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, p.intermediate.cert.get(), tls.cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, "serverAuth");
  X509_add_ext(tls.cert.get(), e, -1);
  X509_EXTENSION_free(e);
  X509_sign(tls.cert.get(), p.intermediate.key.get(), EVP_sha256());
  const std::string file = signed_by(tls, p.root, &p.intermediate);
  EXPECT_EQ(kvcore::authenticode_check(kvcore::pe_source_of(file), pins()), kvcore::Authenticode::untrusted_chain);

  // A signing certificate is no authority: one it issued does not chain to the root.
  kvtest::TestCert forged = kvtest::make_cert({"Korvanel Releases", "Korvanel", &p.signer, false, -1, 365, 9});
  std::string by_leaf = kvtest::osslsigncode_sign(p.dir, kvtest::make_pe(), forged, {&p.signer, &p.intermediate, &p.root});
  ASSERT_FALSE(by_leaf.empty());
  EXPECT_EQ(kvcore::authenticode_check(kvcore::pe_source_of(by_leaf), pins()), kvcore::Authenticode::untrusted_chain);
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
        {"/usr/bin/osslsigncode", "verify", "-CAfile", p.dir.file("roots.pem"), "-in", path}, &lines);
    EXPECT_EQ(code == 0, c.trusted) << c.what << ": osslsigncode " << testing::PrintToString(lines);
    EXPECT_EQ(kvcore::authenticode_check(kvcore::pe_source_of(c.file), pins()) == kvcore::Authenticode::trusted,
              c.trusted)
        << c.what;
  }
}

}  // namespace
