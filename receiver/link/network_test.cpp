/*
 * Checks how an address to listen on is chosen from the PC's adapters and which peers are then let
 * in. The rule tests build AdapterInfo records by hand and change a field or two, so their results
 * do not depend on the machine. A BindChoice made from such a record carries the kind and prefix
 * length that peer_allowed later judges by. The probe tests at the end deal with the enumeration
 * itself: a gated one shows waiting and reuse, and the others read the real host. One of them
 * replaces the process-wide profile source and has to put the default back.
 */
#include "receiver/link/network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "receiver/core/text.h"
#include "receiver/link/link_test_support.h"

namespace {

using kvnet::AdapterInfo;

// The first octet lands in the highest byte, so ip(1, 2, 3, 4) is 0x01020304. The arguments are
// unsigned because 192 << 24 would not fit a signed int.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

TEST(Ipv4Text, StrictParserTakesOnlyPlainDottedQuads) {
  struct Case {
    const char* text;
    std::uint32_t value;
  } cases[] = {
      {"1.2.3.4", ip(1, 2, 3, 4)}, {"255.255.255.255", 0xFFFFFFFFu}, {"10.0.0.1", ip(10, 0, 0, 1)},
      {"1.2.3", 0},  {"1.2.3.4.5", 0}, {"01.2.3.4", 0}, {"1.2.3.256", 0}, {"1.2.3.4 ", 0},
      {" 1.2.3.4", 0}, {"0.0.0.0", 0}, {"1..2.3", 0}, {"1.2.3.", 0}, {"1.2.3.0004", 0}, {"", 0},
      {"1.2.3.-4", 0}, {"1.2.3.4\n", 0}, {"+1.2.3.4", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(kvnet::parse_ipv4_strict(c.text), c.value) << '"' << c.text << '"';
  // The table's plain C strings end at a zero byte, so this case needs a view with its length:
  // seven characters and the zero, eight in all. A parser that stopped at the zero would accept
  // it.
  EXPECT_EQ(kvnet::parse_ipv4_strict(std::string_view("1.2.3.4\0", 8)), 0u);
}

TEST(Ipv4Text, AddressClasses) {
  EXPECT_TRUE(kvnet::is_private_ipv4("10.1.2.3"));
  EXPECT_TRUE(kvnet::is_private_ipv4("172.31.0.1"));
  EXPECT_FALSE(kvnet::is_private_ipv4("172.32.0.1"));
  EXPECT_TRUE(kvnet::is_private_ipv4("192.168.0.1"));
  EXPECT_FALSE(kvnet::is_private_ipv4("192.169.0.1"));
  // The class checks are as strict as the parser: a leading zero means no address, and so no
  // class.
  EXPECT_FALSE(kvnet::is_private_ipv4("010.1.2.3"));
  EXPECT_TRUE(kvnet::is_tailnet_text("100.64.0.1"));
  EXPECT_TRUE(kvnet::is_tailnet_text("100.127.255.255"));
  EXPECT_FALSE(kvnet::is_tailnet_text("100.128.0.1"));
  EXPECT_FALSE(kvnet::is_tailnet_text("100.63.255.255"));
  EXPECT_FALSE(kvnet::is_tailnet_text("100.64.0.1 "));
  EXPECT_STREQ(kvnet::network_kind_name(1), "tailscale");
  EXPECT_STREQ(kvnet::network_kind_name(2), "lan");
  EXPECT_STREQ(kvnet::network_kind_name(3), "public");
  EXPECT_STREQ(kvnet::network_kind_name(0), "none");
  // A kind outside the known ones reads like 0, so a stray number still gives a usable word.
  EXPECT_STREQ(kvnet::network_kind_name(9), "none");
  EXPECT_STREQ(kvnet::adapter_type_name(71), "wifi");
  EXPECT_STREQ(kvnet::adapter_type_name(6), "ethernet");
  EXPECT_STREQ(kvnet::adapter_type_name(24), "");
}

AdapterInfo home(const std::string& address = "192.168.1.20", std::uint32_t prefix = 24) {
  return kvlinktest::home_adapter(address, prefix);
}
AdapterInfo tailscale(const std::string& address = "100.101.102.103") { return kvlinktest::tailscale_adapter(address); }

TEST(AdapterTests, HomeNetworkNeedsAHardwarePrivateAdapterOnAPrivateNetwork) {
  EXPECT_TRUE(kvnet::adapter_home_private(home()));
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. Each changes a
    // single field of an adapter that passed, so a refusal can only be due to that field.
    void (*change)(AdapterInfo&);
  } refused[] = {
      {"down", [](AdapterInfo& a) { a.up = false; }},
      {"no gateway", [](AdapterInfo& a) { a.has_gateway = false; }},
      {"virtual", [](AdapterInfo& a) { a.hardware_preferred = false; }},
      {"no id", [](AdapterInfo& a) { a.adapter_id.clear(); }},
      {"tunnel type", [](AdapterInfo& a) { a.if_type = 131; }},
      {"prefix 32", [](AdapterInfo& a) { a.prefix_len = 32; }},
      {"prefix 7", [](AdapterInfo& a) { a.prefix_len = 7; }},
      {"public address", [](AdapterInfo& a) { a.address = "8.8.8.8"; }},
      {"VPN in the description", [](AdapterInfo& a) { a.description = "Contoso VPN Adapter"; }},
      {"vEthernet", [](AdapterInfo& a) { a.description = "vEthernet (WSL)"; }},
      {"TAP-", [](AdapterInfo& a) { a.description = "TAP-Windows Adapter V9"; }},
  };
  for (const Case& c : refused) {
    AdapterInfo a = home();
    c.change(a);
    EXPECT_FALSE(kvnet::adapter_home_usable(a)) << c.what;
  }
  AdapterInfo wifi = home();
  wifi.if_type = 71;
  // 31 is the longest prefix that passes; 32, refused above, leaves no neighbours on the network.
  wifi.prefix_len = 31;
  EXPECT_TRUE(kvnet::adapter_home_usable(wifi));
  // Usable hardware whose network is not known to be private is not a home network.
  for (auto change : {+[](AdapterInfo& a) { a.category = 1; }, +[](AdapterInfo& a) { a.category = 0; },
                      +[](AdapterInfo& a) { a.network_id.clear(); }}) {
    // The plus before each lambda turns it into a function pointer. Without it the three would
    // have three different types and could not share one braced list.
    AdapterInfo a = home();
    change(a);
    EXPECT_TRUE(kvnet::adapter_home_usable(a));
    EXPECT_FALSE(kvnet::adapter_home_private(a));
  }
}

TEST(AdapterTests, TailscaleByExactDescriptionAndTailnetAddress) {
  // Letter case does not matter, but the whole description has to match one of two names.
  for (const char* d : {"Tailscale Tunnel", "tailscale tunnel", "TAILSCALE", "Tailscale"}) {
    AdapterInfo a = tailscale();
    a.description = d;
    EXPECT_TRUE(kvnet::adapter_is_tailscale(a)) << d;
  }
  // A number at the end, a word in front or an interface name is enough to fail, so an adapter
  // that merely mentions Tailscale is not taken for it.
  for (const char* d : {"Tailscale Tunnel #2", "My Tailscale", "", "tailscale0"}) {
    AdapterInfo a = tailscale();
    a.description = d;
    EXPECT_FALSE(kvnet::adapter_is_tailscale(a)) << d;
  }
  AdapterInfo outside = tailscale("100.128.0.1");
  EXPECT_FALSE(kvnet::adapter_is_tailscale(outside));
  AdapterInfo down = tailscale();
  down.up = false;
  EXPECT_FALSE(kvnet::adapter_is_tailscale(down));
}

TEST(PickNetwork, EachChoiceAgainstWhatIsPresent) {
  const std::vector<AdapterInfo> both = {home(), tailscale()};
  // With both present, auto takes Tailscale, and alt_kind tells which other kind could have been
  // used. The Tailscale choice carries prefix 32, the home one its adapter's own 24.
  kvnet::BindChoice c = kvnet::pick_network(both, "", kvnet::choice_auto);
  EXPECT_EQ(c.address, "100.101.102.103");
  EXPECT_EQ(c.kind, 1);
  EXPECT_EQ(c.alt_kind, 2);
  EXPECT_EQ(c.prefix_len, 32);
  EXPECT_EQ(c.reason, "this PC's Tailscale address");

  c = kvnet::pick_network(both, "", kvnet::choice_lan);
  EXPECT_EQ(c.address, "192.168.1.20");
  EXPECT_EQ(c.kind, 2);
  EXPECT_EQ(c.alt_kind, 1);
  EXPECT_EQ(c.prefix_len, 24);
  EXPECT_EQ(c.network_name, "Home");
  EXPECT_EQ(c.reason, "home network");

  // Asking for Tailscale never falls back to the home network. The result stays on this PC, and
  // alt_kind 2 still reports that a home network is there.
  c = kvnet::pick_network({home()}, "", kvnet::choice_tailscale);
  EXPECT_EQ(c.address, "127.0.0.1");
  EXPECT_EQ(c.kind, 0);
  EXPECT_EQ(c.alt_kind, 2);

  c = kvnet::pick_network({home()}, "", kvnet::choice_auto);
  EXPECT_EQ(c.kind, 2);
  EXPECT_EQ(c.alt_kind, 0);

  c = kvnet::pick_network({}, "", kvnet::choice_auto);
  EXPECT_EQ(c.address, "127.0.0.1");
  EXPECT_EQ(c.kind, 0);
  EXPECT_EQ(c.reason, "no Tailscale or verified Private home network");
}

TEST(PickNetwork, PreferredAddressWinsAmongCandidates) {
  const std::vector<AdapterInfo> list = {home("192.168.1.20"), home("10.0.0.9"), tailscale("100.64.0.1"),
                                         tailscale("100.64.0.2")};
  // The preferred address only chooses among adapters that already qualify for the kind; without
  // one the first in the list is taken.
  EXPECT_EQ(kvnet::pick_network(list, "10.0.0.9", kvnet::choice_lan).address, "10.0.0.9");
  EXPECT_EQ(kvnet::pick_network(list, "", kvnet::choice_lan).address, "192.168.1.20");
  EXPECT_EQ(kvnet::pick_network(list, "100.64.0.2", kvnet::choice_auto).address, "100.64.0.2");
  EXPECT_EQ(kvnet::pick_network(list, "", kvnet::choice_auto).address, "100.64.0.1");
}

TEST(PickNetwork, DuplicateAddressesAreNoCandidates) {
  // Two adapters that are up with the same address leave it unclear which network it stands for,
  // so neither is used and the category reads as if no adapter had it.
  const std::vector<AdapterInfo> list = {home(), home()};
  EXPECT_EQ(kvnet::pick_network(list, "", kvnet::choice_lan).kind, 0);
  EXPECT_STREQ(kvnet::firewall_category(list, "192.168.1.20"), "missing");
  // A second record that is down does not count against the first.
  std::vector<AdapterInfo> one_down = {home(), home()};
  one_down[1].up = false;
  EXPECT_EQ(kvnet::pick_network(one_down, "", kvnet::choice_lan).kind, 2);
}

TEST(PickNetwork, UnverifiedHomeNetworkIsReportedAsPublicButNotUsed) {
  AdapterInfo unknown = home("192.168.1.20");
  unknown.category = 0;
  AdapterInfo pub = home("10.1.1.1");
  pub.category = 1;
  pub.network_name = "Cafe";
  pub.if_type = 71;
  kvnet::BindChoice c = kvnet::pick_network({pub, unknown}, "", kvnet::choice_auto);
  EXPECT_EQ(c.address, "127.0.0.1");
  EXPECT_EQ(c.kind, 3);
  EXPECT_EQ(c.prefix_len, 32);
  EXPECT_EQ(c.reason, "the home network could not be verified as Private");
  EXPECT_EQ(c.network_name, "Cafe");  // the public one wins over the unknown one
  EXPECT_EQ(c.if_type, 71);
  EXPECT_EQ(c.category, 1);
  // With tailscale chosen a home network is never looked at.
  EXPECT_EQ(kvnet::pick_network({pub, unknown}, "", kvnet::choice_tailscale).kind, 0);
  // An unknown category gives no network name.
  EXPECT_EQ(kvnet::pick_network({unknown}, "", kvnet::choice_auto).network_name, "");
}

TEST(FixedAddress, EligibleOnlyOnTailscaleHomeOrLoopback) {
  const std::vector<AdapterInfo> list = {home(), tailscale()};
  kvnet::BindChoice c = kvnet::fixed_address_eligibility(list, "100.101.102.103");
  EXPECT_EQ(c.kind, 1);
  EXPECT_EQ(c.reason, "fixed Tailscale address");
  c = kvnet::fixed_address_eligibility(list, "192.168.1.20");
  EXPECT_EQ(c.kind, 2);
  EXPECT_EQ(c.reason, "fixed home-network address");
  EXPECT_EQ(c.prefix_len, 24);
  // A loopback address is kept as the user wrote it and not replaced by 127.0.0.1.
  c = kvnet::fixed_address_eligibility(list, "127.0.0.5");
  EXPECT_EQ(c.kind, 0);
  EXPECT_EQ(c.address, "127.0.0.5");
  // The last one is well formed and lies inside the home network, yet no adapter has it, so it is
  // as ineligible as the malformed ones.
  for (const char* bad : {"8.8.8.8", "0.0.0.0", "01.2.3.4", "1.2.3.4 ", "192.168.1.99"}) {
    c = kvnet::fixed_address_eligibility(list, bad);
    EXPECT_EQ(c.kind, 3) << bad;
    EXPECT_EQ(c.address, "127.0.0.1") << bad;
    EXPECT_EQ(c.reason, "fixed address is ineligible") << bad;
  }
  AdapterInfo pub = home();
  pub.category = 1;
  AdapterInfo dom = home("10.0.0.2");
  dom.category = 3;
  EXPECT_STREQ(kvnet::firewall_category({pub, dom}, "192.168.1.20"), "public");
  EXPECT_STREQ(kvnet::firewall_category({pub, dom}, "10.0.0.2"), "domain");
  // A verified home adapter reads "unknown" here too, so this word must not be taken to mean that
  // the network is unverified. "missing" is kept for an address without a single live adapter.
  EXPECT_STREQ(kvnet::firewall_category({home()}, "192.168.1.20"), "unknown");
  EXPECT_STREQ(kvnet::firewall_category({home()}, "192.168.1.21"), "missing");
}

TEST(PeerAllowed, LoopbackAlwaysThenOnlyTheChosenNetwork) {
  kvnet::BindChoice lan = kvnet::choice_from_adapter(home("192.168.1.20", 24), kvnet::kind_lan, "home network");
  kvnet::BindChoice ts = kvnet::choice_from_adapter(tailscale(), kvnet::kind_tailscale, "x");
  // A default choice has kind 0, this PC only, and lets in loopback peers alone.
  kvnet::BindChoice none;
  kvnet::BindChoice pub;
  pub.kind = kvnet::kind_public;
  kvnet::BindChoice lan32 = lan;
  lan32.prefix_len = 32;
  struct Case {
    std::uint32_t peer;
    const kvnet::BindChoice* bound;
    bool allowed;
  } cases[] = {
      {ip(192, 168, 1, 7), &lan, true},   {ip(192, 168, 2, 7), &lan, false}, {ip(10, 0, 0, 5), &lan, false},
      {ip(127, 0, 0, 1), &lan, true},     {ip(100, 64, 0, 9), &lan, false},  {ip(192, 168, 1, 7), &lan32, false},
      {ip(100, 64, 0, 9), &ts, true},     {ip(192, 168, 1, 7), &ts, false},  {ip(127, 9, 9, 9), &ts, true},
      {ip(192, 168, 1, 7), &none, false}, {ip(127, 0, 0, 2), &none, true},   {ip(10, 0, 0, 1), &pub, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kvnet::peer_allowed(c.peer, *c.bound), c.allowed) << std::hex << c.peer << " kind " << c.bound->kind;
}

TEST(PeerAllowed, LocalPeers) {
  EXPECT_TRUE(kvnet::peer_is_local(ip(192, 168, 1, 7), ip(192, 168, 1, 20)));
  EXPECT_TRUE(kvnet::peer_is_local(ip(169, 254, 1, 1), ip(192, 168, 1, 20)));
  EXPECT_TRUE(kvnet::peer_is_local(ip(127, 0, 0, 1), ip(127, 0, 0, 1)));
  EXPECT_FALSE(kvnet::peer_is_local(ip(8, 8, 8, 8), ip(192, 168, 1, 20)));
  EXPECT_TRUE(kvnet::peer_is_local(ip(100, 64, 0, 9), ip(100, 64, 0, 1)));
  // A tailnet peer counts as local when the receiver's own address, the second argument, is a
  // tailnet or loopback one, but not when it is a home address.
  EXPECT_TRUE(kvnet::peer_is_local(ip(100, 64, 0, 9), ip(127, 0, 0, 1)));
  EXPECT_FALSE(kvnet::peer_is_local(ip(100, 64, 0, 9), ip(192, 168, 1, 20)));
}

// An enumeration that answers only when the test lets it.
struct Gate {
  // The mutex guards open. The two counters are atomic because the test reads them while the
  // enumeration may still be running on another thread.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};
  std::atomic<int> finished{0};
  // The flag is set under the mutex so that a waiter between its check and its sleep cannot lose
  // the wakeup. It is never closed again, so later enumerations pass straight through.
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
};

TEST(AdapterProbe, LateEnumerationIsWaitedForBoundedlyAndItsResultReused) {
  // The lambda holds its own reference: if a failed assertion ends the test early, an enumeration
  // still blocked in the gate keeps it alive.
  auto gate = std::make_shared<Gate>();
  kvnet::AdapterProbe::Slot slot([gate] {
    gate->calls++;
    std::unique_lock<std::mutex> l(gate->m);
    gate->cv.wait(l, [&] { return gate->open; });
    gate->finished++;
    return std::vector<AdapterInfo>{home()};
  });
  std::vector<AdapterInfo> out;
  const auto start = std::chrono::steady_clock::now();
  // The gate is shut, so the wait of 100 ms runs out and refresh returns false. The two seconds
  // below leave room for a slow machine and still catch an unbounded wait.
  EXPECT_FALSE(slot.refresh(out, 100));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(slot.refresh(out, 0));
  EXPECT_EQ(gate->calls.load(), 1);  // the second refresh joined the enumeration in flight

  gate->release();
  while (gate->finished.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(slot.refresh(out, 0));  // the late list, taken at once
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].address, "192.168.1.20");
  EXPECT_EQ(gate->calls.load(), 1);

  // The late list was used up by the call before, so this one has to start a second enumeration.
  // The gate is open by now and it answers at once.
  ASSERT_TRUE(slot.refresh(out, 5000));  // a fresh enumeration
  EXPECT_EQ(gate->calls.load(), 2);
}

TEST(AdapterProbe, ThisHostEnumeratesItsLoopback) {
  std::vector<AdapterInfo> list;
  // This reads the real machine, so the checks keep to what each host has: a loopback adapter,
  // which is type 24, not hardware, and no home network.
  ASSERT_TRUE(kvnet::AdapterProbe::refresh(list, 10000));
  bool found = false;
  for (const auto& a : list)
    if (a.address == "127.0.0.1") {
      found = true;
      EXPECT_EQ(a.if_type, 24u);
      EXPECT_FALSE(a.hardware_preferred);
      EXPECT_EQ(a.category, 0);  // nothing here knows the network
      EXPECT_TRUE(a.network_id.empty());
      EXPECT_FALSE(kvnet::adapter_home_usable(a));
    }
  EXPECT_TRUE(found);
  // With the default profiles nothing is ever a verified home network.
  for (const auto& a : list) EXPECT_FALSE(kvnet::adapter_home_private(a)) << a.address;
}

// A profile source that knows every adapter's network, as a Windows host would.
class KnownNetworks final : public kvos::NetworkProfileSource {
 public:
  kvos::NetworkProfile profile(const kvos::AdapterAddress& adapter) const override {
    kvos::NetworkProfile p;
    p.category = 2;
    // The id is given in capitals so that the lower-casing done by the enumeration can be seen.
    p.network_id = "{ABCDEF-" + adapter.if_name + "}";
    p.network_name = std::string(70, 'n') + "\xc3\xa9";  // 72 UTF-16 units
    // The literal is split because F is a hex digit: written in one piece, the escape \x91 would
    // swallow it.
    p.description = "Wi\xe2\x80\x91" "Fi \xc3\xa9";    // a non-breaking hyphen and an accent
    return p;
  }
};

TEST(AdapterProbe, ProfilesComeFromTheInstalledSource) {
  kvos::set_network_profile_source(std::make_shared<KnownNetworks>());
  const std::vector<AdapterInfo> list = kvnet::enumerate_adapters();
  // The default is put back before the first assertion. A fatal one returns from the test and
  // would leave this source installed for the tests after it.
  kvos::set_network_profile_source(nullptr);
  ASSERT_FALSE(list.empty());
  for (const auto& a : list) {
    EXPECT_EQ(a.category, 2);
    EXPECT_EQ(a.network_id, "{abcdef-" + a.adapter_id + "}");  // lower case
    // The name is longer than the limit and its accented letter lies beyond the cut, so only plain
    // letters are left.
    EXPECT_EQ(a.network_name, std::string(64, 'n'));           // the first 64 units
    // Each character outside ASCII becomes one question mark, not one per byte: the hyphen takes
    // three bytes in UTF-8 and the accented letter two.
    EXPECT_EQ(a.description, "Wi?Fi ?");
  }
  // The default source is back: nothing is known.
  for (const auto& a : kvnet::enumerate_adapters()) {
    EXPECT_EQ(a.category, 0);
#ifdef _WIN32
    // An adapter's id is its GUID there; the description is the system's own again.
    EXPECT_FALSE(a.description.empty());
    EXPECT_NE(a.description, "Wi?Fi ?");
#else
    // rfind with position 0 asks whether the id starts with the word. Tailscale interfaces are
    // passed over; for the others the description is the interface's name, compared in lower case
    // because the id is.
    if (a.adapter_id.rfind("tailscale", 0) != 0) {
      EXPECT_EQ(kvcore::ascii_lower(a.description), a.adapter_id);
    }
#endif
  }
}

}  // namespace
