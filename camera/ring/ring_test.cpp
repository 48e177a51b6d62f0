// The ring's shared pieces: names, access descriptors, user texts, the offer check, the offer
// client against a real test-mode broker and against servers that misbehave, and the ring open.
#include "receiver/bridge/camera_ring.h"

#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "camera/ring/ring_test_support.h"
#include "platform/local_socket.h"

namespace kvvc {
namespace {

const std::uint8_t kGuid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

TEST(CameraRingNames, GuidTextAndObjectNames) {
  EXPECT_EQ(guid_text(kGuid), "{12345678-9ABC-DEF0-0123-456789ABCDEF}");
  EXPECT_EQ(guid_text(kGuid).size(), 38u);
  EXPECT_EQ(camera_object_name(false, kGuid, "-Frames"), "Global\\KorvanelCamera-v1-{12345678-9ABC-DEF0-0123-456789ABCDEF}-Frames");
  EXPECT_EQ(camera_object_name(true, kGuid, "-Writer"), "Local\\KorvanelCamera-v1-{12345678-9ABC-DEF0-0123-456789ABCDEF}-Writer");
  EXPECT_EQ(broker_pipe_name(false), "KorvanelCameraBroker-v1");
  {
    const kvtest::ScopedEnv no_session("KORVANEL_SESSION", "");
    EXPECT_EQ(broker_pipe_name(true), "KorvanelCameraBroker-Test-" + token_user_sid());
  }
  // The system's own name for the ring: a kernel object name as it stands on Windows, a file of
  // the shared memory folder elsewhere.
#ifdef _WIN32
  EXPECT_EQ(kvos::object_name(camera_object_name(false, kGuid, "-Frames")),
            "Global\\KorvanelCamera-v1-{12345678-9ABC-DEF0-0123-456789ABCDEF}-Frames");
#else
  EXPECT_EQ(kvos::object_name(camera_object_name(false, kGuid, "-Frames")),
            "/dev/shm/korvanel.global.KorvanelCamera-v1-{12345678-9ABC-DEF0-0123-456789ABCDEF}-Frames");
#endif
}

TEST(CameraRingNames, UserTexts) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t uid;
  };
  const Case cases[] = {{"0", true, 0},          {"1000", true, 1000}, {"4294967294", true, 4294967294u},
                        {"4294967295", false, 0}, {"", false, 0},       {"01000", false, 0},
                        {"+1000", false, 0},      {"-1", false, 0},     {"1000 ", false, 0},
                        {"abc", false, 0},        {"S-1-5-18", false, 0}, {"1000)(A;;GA;;;WD", false, 0}};
  for (const Case& c : cases) {
    std::uint32_t uid = 12345;
    EXPECT_EQ(sid_from_string(c.text, &uid), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(uid, c.uid) << c.text;
  }
  EXPECT_EQ(sid_to_string(1000), "1000");
}

TEST(CameraRingNames, WindowsArgumentRule) {
  const std::pair<const char*, bool> cases[] = {
      {"S-1-5-21-1-2-3-1001", true}, {"S-1-12-1-5-6", true}, {"S-1-5-18", false},
      {"s-1-5-21-1-2-3", false},     {"S-1-5-21", false},    {"", false}};
  for (const auto& [arg, ok] : cases) EXPECT_EQ(windows_user_sid_argument_ok(arg), ok) << arg;
}

TEST(CameraRingAccess, DescriptorTextAndGrants) {
  ObjectDescriptor d;
  std::string text;
  ASSERT_TRUE(build_sddl("SY", "1000", "0x20006", "0x20004", &d, &text));
  EXPECT_EQ(text, "O:SYD:P(A;;GA;;;SY)(A;;0x20006;;;1000)(A;;0x20004;;;LS)");
  EXPECT_EQ(d.owner_uid, 0u);
  ASSERT_GE(d.grants.size(), 1u);
  EXPECT_EQ(d.grants[0].uid, 1000u);
  EXPECT_TRUE(d.grants[0].write);
  std::uint32_t ls = 0;
  if (local_service_uid(&ls)) {
    ASSERT_EQ(d.grants.size(), 2u);
    EXPECT_EQ(d.grants[1].uid, ls);
    EXPECT_FALSE(d.grants[1].write);
  } else {
    EXPECT_EQ(d.grants.size(), 1u);
  }

  ASSERT_TRUE(build_sddl("SY", "1000", "0x120001", "", &d, &text));
  EXPECT_EQ(text, "O:SYD:P(A;;GA;;;SY)(A;;0x120001;;;1000)");
  ASSERT_EQ(d.grants.size(), 1u);
  EXPECT_TRUE(d.grants[0].write);

  // The owner itself gets no extra entry (test mode: owner and user are the same account).
  ASSERT_TRUE(build_sddl("1000", "1000", "0x20006", "", &d, &text));
  EXPECT_EQ(text, "O:1000D:P(A;;GA;;;1000)(A;;0x20006;;;1000)");
  EXPECT_EQ(d.owner_uid, 1000u);
  EXPECT_TRUE(d.grants.empty());

  // Descriptor syntax in the user text never parses; bad masks and owners fail too.
  const char* bad_users[] = {"S-1-FAKE)(A;;GA;;;WD", "1000)(A;;GA;;;WD", "", "WD"};
  for (const char* u : bad_users) EXPECT_FALSE(build_sddl("SY", u, "0x20006", "0x20004", &d, &text)) << u;
  EXPECT_FALSE(build_sddl("SY", "1000", "20006", "", &d, &text));
  EXPECT_FALSE(build_sddl("SY", "1000", "0x2000G", "", &d, &text));
  EXPECT_FALSE(build_sddl("SY", "1000", "0x20006", "0x", &d, &text));
  EXPECT_FALSE(build_sddl("WD", "1000", "0x20006", "", &d, &text));
}

TEST(CameraRingOffer, OfferCheck) {
  BrokerOffer good;
  good.magic = kRingMagic;
  good.version = 1;
  std::memcpy(good.session_guid, kGuid, 16);
  EXPECT_TRUE(offer_valid(good));
  BrokerOffer zero = good;
  std::memset(zero.session_guid, 0, 16);
  BrokerOffer v2 = good;
  v2.version = 2;
  BrokerOffer magic = good;
  magic.magic = fourcc('K', 'V', 'M', '2');
  for (const BrokerOffer* o : {&zero, &v2, &magic}) EXPECT_FALSE(offer_valid(*o));
}

class CameraRingClient : public ::testing::Test {
 protected:
  void SetUp() override { test::own_session("ringc"); }
};

TEST_F(CameraRingClient, ReadsTheBrokersOfferAndOpensItsRing) {
  test::InProcessBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error;
  BrokerOffer offer;
  std::uint32_t stage = 9, error = 9;
  ASSERT_TRUE(broker_offer_read(true, &offer, &stage, &error));
  EXPECT_EQ(stage, 0u);
  EXPECT_EQ(std::memcmp(&offer, &broker.objects.offer, sizeof offer), 0);
  // A fresh ring: header exact, no writer, empty slots.
  kvos::SharedMapping view;
  ASSERT_TRUE(frame_ring_open(&view, true, offer, false));
#ifdef _WIN32
  EXPECT_GE(view.size(), kRingBytes);  // where the descriptor allows no section query, to the page
#else
  EXPECT_EQ(view.size(), kRingBytes);
#endif
  const RingHeader* h = ring_header(view.data());
  EXPECT_EQ(std::memcmp(h, &offer, 24), 0);
  EXPECT_EQ(h->ring_bytes, kRingBytes);
  EXPECT_EQ(h->rate_class, 0);
  EXPECT_EQ(h->epoch, 0);
  EXPECT_EQ(h->heartbeat_ns, 0);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ring_slot(view.data(), i)->sequence, 0);

  // Another GUID finds nothing; a mapping of the right name with another GUID or size is refused.
  BrokerOffer other = offer;
  other.session_guid[0] ^= 1;
  kvos::ErrorCode e = 0;
  EXPECT_FALSE(frame_ring_open(&view, true, other, false, &e));
  EXPECT_TRUE(view.valid());  // the view held before stays
  auto fake = kvos::SharedMapping::create(camera_object_name(true, other.session_guid, "-Frames"), kRingBytes,
                                          kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(fake);
  std::memcpy(fake.data(), &offer, 24);  // the header names the first session
  ring_header(fake.data())->ring_bytes = kRingBytes;
  EXPECT_FALSE(frame_ring_open(&view, true, other, false, &e));
  EXPECT_EQ(e, camera_error::invalid_data);
  BrokerOffer third = offer;
  third.session_guid[1] ^= 1;
  auto small = kvos::SharedMapping::create(camera_object_name(true, third.session_guid, "-Frames"), kRingBytes - 8,
                                           kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(small);
  std::memcpy(small.data(), &third, 24);
  EXPECT_FALSE(frame_ring_open(&view, true, third, false, &e));
  EXPECT_GE(broker.objects.served.load(), 1u);

  // The broker's stop removes every name.
  const std::string frames = camera_object_name(true, offer.session_guid, "-Frames");
  broker.stop();
  EXPECT_FALSE(kvos::shared_object_live(frames));
  EXPECT_FALSE(broker_offer_read(true, &offer, &stage, &error));
  EXPECT_EQ(stage, 1u);
  EXPECT_EQ(error, camera_error::file_not_found);
}

// A server of the test socket's name that answers each client with `reply` (or nothing, or by
// closing at once), for `clients` clients.
class FakeServer {
 public:
  enum class Kind { reply, silent, shut };
  FakeServer(Kind kind, std::string reply, int clients) {
    socket_ = kvos::MessageSocket::listen(broker_pipe_name(true), 4);
    // The client gives a server 35 ms to answer: the server is running, ahead of other work,
    // before a test asks it, as a broker would be.
    std::future<void> started = serving_.get_future();
    thread_ = std::thread([this, kind, reply, clients] {
      kvos::hurry_this_thread();
      serving_.set_value();
      std::vector<kvos::MessageSocket> held;
      for (int served = 0; served < clients && !stop_.load();) {
        kvos::MessageSocket c = socket_.accept();
        if (!c) {
          kvos::sleep_ms(1);
          continue;
        }
        ++served;
        if (kind == Kind::reply) c.send(reply.data(), reply.size());
        if (kind != Kind::shut) held.push_back(std::move(c));
      }
      while (!stop_.load()) kvos::sleep_ms(1);
    });
    started.wait();
  }
  ~FakeServer() {
    stop_.store(true);
    thread_.join();
  }
  bool ok() const { return socket_.valid(); }

 private:
  kvos::MessageSocket socket_;
  std::atomic<bool> stop_{false};
  std::promise<void> serving_;
  std::thread thread_;
};

TEST_F(CameraRingClient, RefusesMalformedOffersSilentAndBusyServers) {
  BrokerOffer good;
  good.magic = kRingMagic;
  good.version = 1;
  std::memcpy(good.session_guid, kGuid, 16);
  auto bytes = [](const BrokerOffer& o, std::size_t n) { return std::string(reinterpret_cast<const char*>(&o), n); };
  BrokerOffer zero = good, v2 = good, magic = good;
  std::memset(zero.session_guid, 0, 16);
  v2.version = 2;
  magic.magic = 0x31314B4B;
  struct Case {
    const char* what;
    FakeServer::Kind kind;
    std::string reply;
    std::uint32_t stage, error;
  };
  const Case cases[] = {
      {"23 bytes", FakeServer::Kind::reply, bytes(good, 23), 3, camera_error::invalid_data},
      {"25 bytes", FakeServer::Kind::reply, bytes(good, 24) + "x", 3, camera_error::invalid_data},
      {"zero GUID", FakeServer::Kind::reply, bytes(zero, 24), 3, camera_error::invalid_data},
      {"version 2", FakeServer::Kind::reply, bytes(v2, 24), 3, camera_error::invalid_data},
      {"other magic", FakeServer::Kind::reply, bytes(magic, 24), 3, camera_error::invalid_data},
      {"never writes", FakeServer::Kind::silent, "", 3, camera_error::wait_timeout},
      {"busy twice", FakeServer::Kind::shut, "", 1, camera_error::pipe_busy},
      {"good", FakeServer::Kind::reply, bytes(good, 24), 0, 0},
  };
  for (const Case& c : cases) {
    FakeServer server(c.kind, c.reply, 2);
    ASSERT_TRUE(server.ok()) << c.what;
    BrokerOffer got;
    std::uint32_t stage = 9, error = 9;
    EXPECT_EQ(broker_offer_read(true, &got, &stage, &error), c.stage == 0) << c.what;
    EXPECT_EQ(stage, c.stage) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
  // A second listener of the same name fails, as a first-instance pipe does.
  FakeServer first(FakeServer::Kind::silent, "", 0);
  kvos::ErrorCode e = 0;
  EXPECT_FALSE(kvos::MessageSocket::listen(broker_pipe_name(true), 1, &e));
  EXPECT_EQ(e, kvos::err::already_exists);
}

TEST_F(CameraRingClient, BusyOnceIsRetried) {
  // The first client is shut out, the retry 20 ms later gets the offer.
  BrokerOffer good;
  good.magic = kRingMagic;
  good.version = 1;
  std::memcpy(good.session_guid, kGuid, 16);
  kvos::MessageSocket s = kvos::MessageSocket::listen(broker_pipe_name(true), 4);
  ASSERT_TRUE(s);
  std::atomic<bool> done{false};
  std::promise<void> serving;
  std::thread t([&] {
    kvos::hurry_this_thread();  // the retry comes 20 ms after the first try
    serving.set_value();
    int n = 0;
    while (!done.load()) {
      kvos::MessageSocket c = s.accept();
      if (!c) {
        kvos::sleep_ms(1);
        continue;
      }
      if (n++ == 0) continue;  // closed: busy
      c.send(&good, sizeof good);
      while (!done.load()) kvos::sleep_ms(1);
    }
  });
  serving.get_future().wait();
  BrokerOffer got;
  std::uint32_t stage = 9, error = 9;
  EXPECT_TRUE(broker_offer_read(true, &got, &stage, &error));
  EXPECT_EQ(stage, 0u);
  done.store(true);
  t.join();
}

}  // namespace
}  // namespace kvvc
