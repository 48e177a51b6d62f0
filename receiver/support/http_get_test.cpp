// The update fetch against a real local HTTPS server (Python's, with a CA made for the test).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "platform/file.h"
#include "platform/system_info.h"
#include "receiver/core/crypto.h"
#include "receiver/core/sha.h"
#include "receiver/support/update_check.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvsupport {
namespace {

// One HTTPS server and its folders serve all the tests here, as starting it for each would be
// slow. The CA setting is made per test instead.
class HttpGet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Server;
    kvos::make_dirs(s_->root.file("korvanel/download"));
    std::string body(300000, '\0');
    // Multiplying by 7 and keeping the low byte runs through all 256 values before repeating:
    // index 36 gives 252, index 37 gives 259, stored as 3. Zero bytes and line ends are therefore
    // in the body, and a sink that treated it as text would show up.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server starts.
    std::ofstream(s_->root.file("korvanel/download/Setup.exe"), std::ios::binary) << body;
    s_->body = body;
    s_->child = new kvtest::Child({"/usr/bin/python3", kvtest::source_dir() + "/receiver/support/testdata/update_server.py",
                                   kvtest::peer_path(s_->pki.path()), kvtest::peer_path(s_->root.path())});
    // The server announces its port on its first output line; "PORT 8443" would make the base
    // address end in 8443.
    const std::optional<std::string> line = s_->child->read_line(60000);
    ASSERT_TRUE(line && line->rfind("PORT ", 0) == 0) << "the HTTPS server did not start";
    s_->base = "https://127.0.0.1:" + line->substr(5);
  }
  static void TearDownTestSuite() {
    // Server holds the child as a plain pointer and does not delete it, so it goes first, while
    // the folders it was given still exist.
    delete s_->child;
    delete s_;
    s_ = nullptr;
  }
  struct Server {
    kvtest::TempDir pki, root;
    kvtest::Child* child = nullptr;
    std::string base, body;
  };
  static Server* s_;

  // Built for each test after SetUpTestSuite has run, so s_ is already set here.
  kvtest::ScopedEnv ca_{"KORVANEL_TLS_CA", s_->pki.file("ca.pem")};
};
HttpGet::Server* HttpGet::s_ = nullptr;

TEST_F(HttpGet, TheWholeBodyIntoEverySink) {
  kvtest::TempDir dir;
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_new;
  kvos::File file = kvos::File::open(dir.file("x.exe"), o);
  kvcore::CngHash hash = kvcore::sha256_open_nothrow();
  std::atomic<std::int64_t> progress{0};
  std::string body, error;
  // The limit equals the body's size, so this also shows that a body of exactly the limit is
  // accepted; the table below uses 299,999 for the same file and expects a failure.
  ASSERT_TRUE(http_get(s_->base + "/korvanel/download/Setup.exe", &body, &file, 300000, &hash, &progress, error, 5000))
      << error;
  // Closed before the file is read back below, so that the comparison sees everything written.
  file.close();
  EXPECT_EQ(body, s_->body);
  EXPECT_EQ(progress.load(), 300000);
  EXPECT_EQ(kvcore::sha256_finish_hex_quiet(hash), kvcore::sha256_soft_hex(s_->body.data(), s_->body.size()));
  EXPECT_EQ(kvtest::read_file(dir.file("x.exe")), s_->body);
}

TEST_F(HttpGet, FailuresSayWhat) {
  struct Case {
    const char* name;
    std::string url;
    std::int64_t limit;
    const char* ca;  // the CA file's name in the PKI folder
    int timeout_ms;
    const char* error;
  };
  const std::string b = s_->base;
  // Each row changes what is needed to reach one error text. The stall row has a shorter timeout
  // to keep the test quick, and the plain HTTP row expects the scheme to be named, not the failed
  // connection that port 1 gives over https.
  const Case cases[] = {
      {"a redirect is not followed", b + "/redirect", 131072, "ca.pem", 5000, "the site answered 301"},
      {"missing", b + "/korvanel/none.json", 131072, "ca.pem", 5000, "the site answered 404"},
      {"a feed of 131,073 bytes", b + "/big", 131072, "ca.pem", 5000, "bigger than announced"},
      {"more than the package size", b + "/korvanel/download/Setup.exe", 299999, "ca.pem", 5000,
       "bigger than announced"},
      {"a stall", b + "/stall", 131072, "ca.pem", 1000, "the download stopped"},
      {"another CA", b + "/big", 131072, "other-ca.pem", 5000, "no connection"},
      {"plain HTTP", "http://127.0.0.1:1/x", 10, "ca.pem", 5000, "not https"},
      {"no host", "https:///x", 10, "ca.pem", 5000, "bad address"},
      {"a space", "https://127.0.0.1/a b", 10, "ca.pem", 5000, "bad address"},
      {"nobody listens", "https://127.0.0.1:1/x", 10, "ca.pem", 5000, "no connection"},
  };
  for (const Case& k : cases) {
    // Overrides the fixture's CA for this one row; it is built anew on each pass, so the
    // other-ca.pem row does not affect those after it.
    kvtest::ScopedEnv ca("KORVANEL_TLS_CA", s_->pki.file(k.ca));
    std::string body, error;
    EXPECT_FALSE(http_get(k.url, &body, nullptr, k.limit, nullptr, nullptr, error, k.timeout_ms)) << k.name;
    EXPECT_EQ(error, k.error) << k.name;
  }
}

TEST_F(HttpGet, SendsItsNameTheKernelReleaseAndNoCaching) {
  std::string body, error;
  ASSERT_TRUE(http_get(s_->base + "/headers", &body, nullptr, 4096, nullptr, nullptr, error, 5000)) << error;
  // The kernel release is read at run time because it differs between machines. None is Python's
  // text for a missing value: no cookie was sent.
  EXPECT_EQ(body, "ua=KorvanelUpdate/1.1.0\nos=" + kvos::kernel_release() + "\ncache=no-cache\ncookie=None\n");
}

}  // namespace
}  // namespace kvsupport
