// HTTPS requests of the seam against a TLS server on loopback that the test plays itself with a
// CA and certificates made for the run: verification, no redirects, stalls, refusals and limits.
#include "platform/http_client.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net.h"
#include "testing/temp_dir.h"

#ifdef _WIN32
#include "testing/windows/wine.h"
#endif

namespace kvos {
namespace {

constexpr std::uint32_t k_loopback = 0x7f000001;
constexpr int k_long_ms = 30000;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA (no issuer) or a server certificate for 127.0.0.1 signed by the issuer.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key) {
  static std::atomic<long> serial{1};
  Cert x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  add_ext(x.get(), signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_ext(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(x.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(x.get(), signer, NID_subject_alt_name, "DNS:127.0.0.1,IP:127.0.0.1");
  }
  X509_sign(x.get(), issuer ? issuer_key : key, EVP_sha256());
  return x;
}

void write_pem(const std::string& path, X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  kvtest::write_file(path, std::string(data, static_cast<std::size_t>(n)));
  BIO_free(bio);
}

// The run's certificates: the server's chain and two CA files, its own and an unrelated one.
struct Pki {
  kvtest::TempDir dir;
  Key ca_key{EVP_RSA_gen(2048)}, server_key{EVP_RSA_gen(2048)}, other_key{EVP_RSA_gen(2048)};
  Cert ca = make_cert(ca_key.get(), "Korvanel test CA", nullptr, nullptr);
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get());
  Cert other = make_cert(other_key.get(), "Some other CA", nullptr, nullptr);
  std::string ca_file = dir.file("ca.pem"), other_file = dir.file("other.pem");
  Pki() {
    write_pem(ca_file, ca.get());
    write_pem(other_file, other.get());
  }
};

// What the server does with each connection, after reading the request head and body.
struct Script {
  std::string answer;   // sent as it stands
  bool hold = false;    // then keeps the connection open, silent, until the server stops
  bool before_reading = false;  // answers nothing at all until stopped (a peer that never replies)
};

// A TLS server on a free loopback port, one connection at a time, recording what it was told.
class TlsServer {
 public:
  TlsServer(const Pki& pki, Script script) : script_(std::move(script)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // TLS 1.2 is what every client here speaks, Wine's Schannel included.
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx_, pki.server.get());
    SSL_CTX_use_PrivateKey(ctx_, pki.server_key.get());
    SSL_CTX_add1_chain_cert(ctx_, pki.ca.get());
    listener_ = TcpSocket::create();
    EXPECT_TRUE(listener_.bind_listen(k_loopback, 0, 8));
    port_ = listener_.local_port();
    thread_ = std::thread([this] { run(); });
  }
  ~TlsServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::uint16_t port() const { return port_; }
  // Everything the clients sent, decrypted, over all connections.
  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  int requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }
  void hold_until_stopped() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(2 * k_long_ms), [this] { return stop_; });
  }
  void run() {
    while (!stopping()) {
      TcpSocket conn;
      if (listener_.accept(100, &conn, nullptr) != AcceptResult::accepted) continue;
      conn.set_recv_timeout(k_long_ms);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, static_cast<int>(conn.handle()));
      if (SSL_accept(ssl) == 1) serve(ssl);
      SSL_free(ssl);
    }
  }
  void serve(SSL* ssl) {
    if (script_.before_reading) {
      hold_until_stopped();
      return;
    }
    std::string got;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t end = got.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = got.find("\r\nContent-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(got.substr(at + 18));
        want = end + 4 + length;
      }
    }
    if (want == std::string::npos || got.size() < want) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++requests_;
    }
    SSL_write(ssl, script_.answer.data(), static_cast<int>(script_.answer.size()));
    if (script_.hold) hold_until_stopped();
    SSL_shutdown(ssl);
  }

  Script script_;
  SSL_CTX* ctx_ = nullptr;
  TcpSocket listener_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::string received_;
  int requests_ = 0;
  std::thread thread_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki; }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  HttpRequest request(const TlsServer& server, const std::string& path) const {
    HttpRequest r;
    r.url = server.url(path);
    r.user_agent = "KorvanelTest/1.0";
    r.headers = {"X-Probe: one"};
    r.ca_file = pki_->ca_file;
    r.connect_timeout_ms = k_long_ms;
    r.stall_timeout_ms = k_long_ms;
    return r;
  }
  static Pki* pki_;
};
Pki* HttpClientTest::pki_ = nullptr;

struct Collected {
  std::string body;
  long status_at_first_piece = -1;
  HttpClient::Sink sink() {
    return [this](long status, const char* data, std::size_t n) {
      if (status_at_first_piece < 0) status_at_first_piece = status;
      body.append(data, n);
      return true;
    };
  }
};

TEST_F(HttpClientTest, GetFromAPeerTheCaFileVouchesFor) {
  TlsServer server(*pki_, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"});
  Collected c;
  const HttpResponse r = HttpClient::get(request(server, "/feed?x=1"), c.sink());
  EXPECT_EQ(r.outcome, HttpOutcome::done) << r.detail;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(c.body, "hello");
  EXPECT_EQ(c.status_at_first_piece, 200);
  const std::string seen = server.received();
  EXPECT_EQ(seen.rfind("GET /feed?x=1 HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("\r\nUser-Agent: KorvanelTest/1.0\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nX-Probe: one\r\n"), std::string::npos) << seen;
}

TEST_F(HttpClientTest, RedirectIsTheAnswerNotFollowed) {
  TlsServer server(*pki_, {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  Collected c;
  const HttpResponse r = HttpClient::get(request(server, "/start"), c.sink());
  EXPECT_EQ(r.outcome, HttpOutcome::done) << r.detail;
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(server.received().find("/elsewhere"), std::string::npos);
}

// Peers that must not be believed: the body of a POST never reaches them, and no answer is used.
TEST_F(HttpClientTest, UnvouchedPeersAreRefused) {
  struct Case {
    const char* name;
    std::string ca_file;
  };
  const Case cases[] = {{"the system's roots do not know the run's CA", ""},
                        {"a CA file of another CA", pki_->other_file}};
  for (const Case& k : cases) {
    TlsServer server(*pki_, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"});
    HttpRequest req = request(server, "/t");
    req.ca_file = k.ca_file;
    Collected c;
    const HttpResponse got = HttpClient::get(req, c.sink());
    EXPECT_EQ(got.outcome, HttpOutcome::no_connection) << k.name << ": " << got.detail;
    EXPECT_EQ(got.status, 0) << k.name;
    EXPECT_TRUE(c.body.empty()) << k.name;
    const HttpResponse posted = HttpClient::post(req, "secret-body", k_long_ms, [] { return true; });
    EXPECT_EQ(posted.outcome, HttpOutcome::no_connection) << k.name << ": " << posted.detail;
    EXPECT_EQ(posted.status, 0) << k.name;
    EXPECT_EQ(server.received().find("secret-body"), std::string::npos) << k.name;
  }
}

#ifdef _WIN32
// Windows names a certificate from an unknown CA with its own error number.
TEST_F(HttpClientTest, UnknownCaIsWinHttpsInvalidCaError) {
  if (kvtest::under_wine())
    GTEST_SKIP() << "Wine 8's WinHTTP reports an untrusted certificate as 12157 (a secure channel error), not "
                    "12175 (ERROR_WINHTTP_SECURE_FAILURE)";
  TlsServer server(*pki_, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  HttpRequest req = request(server, "/t");
  req.ca_file.clear();
  Collected c;
  const HttpResponse got = HttpClient::get(req, c.sink());
  EXPECT_NE(got.detail.find("12175"), std::string::npos) << got.detail;
}
#endif

TEST_F(HttpClientTest, OnlyHttpsIsSpoken) {
  TlsServer server(*pki_, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  HttpRequest req = request(server, "/t");
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/t";
  Collected c;
  const HttpResponse r = HttpClient::get(req, c.sink());
  EXPECT_NE(r.outcome, HttpOutcome::done);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(HttpClientTest, ClosedPortIsNoConnection) {
  std::uint16_t port = 0;
  {
    TcpSocket s = TcpSocket::create();
    ASSERT_TRUE(s.bind_listen(k_loopback, 0, 1));
    port = s.local_port();
  }
  HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/t";
  req.ca_file = pki_->ca_file;
  req.connect_timeout_ms = k_long_ms;
  Collected c;
  EXPECT_EQ(HttpClient::get(req, c.sink()).outcome, HttpOutcome::no_connection);
  EXPECT_EQ(HttpClient::post(req, "x", k_long_ms, [] { return true; }).outcome, HttpOutcome::no_connection);
}

TEST_F(HttpClientTest, BodyThatStallsOrIsRefused) {
  {
    // Headers and half the body, then silence: the stall limit ends it.
    TlsServer server(*pki_, {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf.", true});
    HttpRequest req = request(server, "/slow");
    req.stall_timeout_ms = 500;
    Collected c;
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse r = HttpClient::get(req, c.sink());
    EXPECT_EQ(r.outcome, HttpOutcome::stopped) << r.detail;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(c.body, "half.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(k_long_ms));
  }
  {
    TlsServer server(*pki_, {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody"});
    const HttpResponse r = HttpClient::get(request(server, "/t"), [](long, const char*, std::size_t) { return false; });
    EXPECT_EQ(r.outcome, HttpOutcome::refused) << r.detail;
  }
}

TEST_F(HttpClientTest, PostCarriesTheBodyAndTakesTheStatus) {
  TlsServer server(*pki_, {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"});
  HttpRequest req = request(server, "/functions/t");
  req.headers = {"Content-Type: application/json"};
  const HttpResponse r = HttpClient::post(req, "{\"a\":1}", k_long_ms, [] { return true; });
  EXPECT_EQ(r.outcome, HttpOutcome::done) << r.detail;
  EXPECT_EQ(r.status, 204);
  const std::string seen = server.received();
  EXPECT_EQ(seen.rfind("POST /functions/t HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.substr(seen.size() - 7), "{\"a\":1}");
}

TEST_F(HttpClientTest, PostStopsWhenToldOrAtItsLimit) {
  {
    TlsServer server(*pki_, {"HTTP/1.1 204 No Content\r\n\r\n"});
    bool asked = false;
    const HttpResponse r = HttpClient::post(request(server, "/t"), "x", k_long_ms, [&] {
      asked = true;
      return false;
    });
    EXPECT_TRUE(asked);
    EXPECT_EQ(r.outcome, HttpOutcome::refused);
    EXPECT_EQ(server.requests(), 0);  // nothing left before the first answer of `go_on`
  }
  // The peer takes the request and never answers (later connections wait unserved).
  TlsServer server(*pki_, {"", true});
  {
    int asked = 0;
    const HttpResponse r =
        HttpClient::post(request(server, "/t"), "x", k_long_ms, [&] { return ++asked <= 1; });
    EXPECT_EQ(r.outcome, HttpOutcome::refused);
    EXPECT_EQ(r.status, 0);
  }
  {
    // A whole exchange bounded by 1.5 s, with a peer that stays silent: no answer, in time.
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse r = HttpClient::post(request(server, "/t"), "x", 1500, [] { return true; });
    EXPECT_NE(r.outcome, HttpOutcome::done);
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(k_long_ms));
  }
}

}  // namespace
}  // namespace kvos
