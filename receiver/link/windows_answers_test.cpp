// The listen-address and firewall decisions fed what Windows answers: the Network List Manager's
// walk over its connections and its categories, the IP Helper's adapter rows, and Windows Firewall
// rules as the firewall policy object reports them. Wine answers none of these as Windows does (its
// Network List Manager knows no category, it has no firewall), so the decisions are shown here, on
// every system, with the answers written out.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/adapters.h"
#include "receiver/link/firewall.h"
#include "receiver/link/network.h"
#include "testing/temp_dir.h"

namespace {

// NLM_NETWORK_CATEGORY as the Network List Manager numbers it.
constexpr std::int32_t nlm_public = 0, nlm_private = 1, nlm_domain = 2;

const std::string k_ethernet = "{4F1C2B3A-9D8E-4C7B-A6F5-0E1D2C3B4A59}";
const std::string k_wifi = "{B2A1C3D4-E5F6-4789-8ABC-DEF012345678}";
const std::string k_tailscale = "{0D3C4B5A-6978-4A1B-9C2D-3E4F5A6B7C8D}";
const std::string k_home_network = "{A1B2C3D4-0000-4000-8000-00000000AAAA}";
const std::string k_cafe_network = "{A1B2C3D4-0000-4000-8000-00000000BBBB}";

kvos::NetworkListAnswer answer(const std::string& adapter, std::int32_t category,
                               const std::string& network = k_home_network, bool connected = true) {
  kvos::NetworkListAnswer a;
  a.adapter_id = adapter;
  a.read = true;
  a.connected = connected;
  a.list_category = category;
  a.network_id = network;
  a.network_name = "Home";
  return a;
}

TEST(WindowsNetworkList, CategoriesOfTheNetworkListManager) {
  const struct {
    std::int32_t list;
    std::int32_t code;
    const char* name;
  } cases[] = {
      {nlm_public, 1, "public"}, {nlm_private, 2, "private"}, {nlm_domain, 3, "domain"},
      {3, 0, "unknown"},         {-1, 0, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvos::network_category_of_list(c.list), c.code) << c.list;
    EXPECT_STREQ(kvnet::firewall_profile_name(kvos::network_category_of_list(c.list)), c.name) << c.list;
  }
}

TEST(WindowsNetworkList, OneWalkGivesEachAdapterItsConnectedNetwork) {
  kvos::NetworkListAnswer unread = answer(k_wifi, nlm_private);
  unread.read = false;
  const struct {
    const char* what;
    std::vector<kvos::NetworkListAnswer> answers;
    bool complete;
    std::int32_t ethernet_category;  // -1: the adapter is not in the result at all
    std::string ethernet_network;
    std::size_t adapters;
  } cases[] = {
      {"one private network", {answer(k_ethernet, nlm_private)}, true, 2, k_home_network, 1},
      {"a public network", {answer(k_ethernet, nlm_public)}, true, 1, k_home_network, 1},
      {"a domain network", {answer(k_ethernet, nlm_domain)}, true, 3, k_home_network, 1},
      // The adapter's id is a GUID whatever its case: it is filed in lower case.
      {"two adapters", {answer(k_ethernet, nlm_private), answer(k_wifi, nlm_public, k_cafe_network)}, true, 2,
       k_home_network, 2},
      {"the same network twice", {answer(k_ethernet, nlm_private), answer(k_ethernet, nlm_private)}, true, 2,
       k_home_network, 1},
      {"two networks on one adapter",
       {answer(k_ethernet, nlm_private), answer(k_ethernet, nlm_public, k_cafe_network)}, true, 0, "", 1},
      {"a second network of the same category",
       {answer(k_ethernet, nlm_private), answer(k_ethernet, nlm_private, k_cafe_network)}, true, 0, "", 1},
      {"connected once and once not",
       {answer(k_ethernet, nlm_private), answer(k_ethernet, nlm_private, k_home_network, false)}, true, 0, "", 1},
      {"not connected", {answer(k_ethernet, nlm_private, k_home_network, false)}, true, 0, "", 1},
      {"an unreadable network elsewhere", {answer(k_ethernet, nlm_private), unread}, true, 2, k_home_network, 2},
      {"an answer without its adapter", {answer(k_ethernet, nlm_private), kvos::NetworkListAnswer{}}, true, -1, "",
       0},
      {"a walk that broke off", {answer(k_ethernet, nlm_private)}, false, -1, "", 0},
      {"no connections", {}, true, -1, "", 0},
  };
  for (const auto& c : cases) {
    const std::map<std::string, kvos::NetworkProfile> got = kvos::network_list_profiles(c.answers, c.complete);
    EXPECT_EQ(got.size(), c.adapters) << c.what;
    std::string key = k_ethernet;
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto it = got.find(key);
    if (c.ethernet_category < 0) {
      EXPECT_TRUE(it == got.end()) << c.what;
      continue;
    }
    ASSERT_TRUE(it != got.end()) << c.what;
    EXPECT_EQ(it->second.category, c.ethernet_category) << c.what;
    EXPECT_EQ(it->second.network_id, c.ethernet_network) << c.what;
    EXPECT_EQ(it->second.category_from, c.ethernet_category ? "Windows" : "") << c.what;
  }
}

// An adapter row as the IP Helper reports it, with what the Network List Manager said of its network.
kvnet::AdapterInfo windows_adapter(const std::string& guid, const char* address, std::uint32_t type,
                                   const char* description, const std::vector<kvos::NetworkListAnswer>& walk) {
  kvos::AdapterAddress row;
  row.if_name = guid;
  row.address = kvnet::parse_ipv4_strict(address);
  row.prefix_len = type == kvos::if_type::other ? 32 : 24;
  row.type = type;
  row.up = true;
  row.has_gateway = type != kvos::if_type::other;
  row.hardware = type != kvos::if_type::other;
  const std::map<std::string, kvos::NetworkProfile> networks = kvos::network_list_profiles(walk, true);
  std::string key = guid;
  for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto it = networks.find(key);
  kvos::NetworkProfile p = it == networks.end() ? kvos::NetworkProfile{} : it->second;
  p.description = description;
  return kvnet::adapter_info_of(row, p);
}

TEST(WindowsNetworkList, TheListenAddressFollowsTheCategoriesWindowsGives) {
  const char* intel = "Intel(R) Ethernet Connection (7) I219-V";
  const char* wifi = "Intel(R) Wi-Fi 6 AX201 160MHz";
  const struct {
    const char* what;
    std::vector<kvos::NetworkListAnswer> walk;
    std::string address;  // what the receiver listens on
    std::int32_t kind;    // a usable adapter not known to be at home is reported as public, and not used
    const char* ethernet_refusal;  // firewall_category of the Ethernet address asked for as a fixed address
  } cases[] = {
      {"the cable's network is private", {answer(k_ethernet, nlm_private)}, "192.168.1.20", kvnet::kind_lan,
       "unknown"},
      {"the cable's network is public", {answer(k_ethernet, nlm_public)}, "127.0.0.1", kvnet::kind_public, "public"},
      {"the cable's network is a domain", {answer(k_ethernet, nlm_domain)}, "127.0.0.1", kvnet::kind_public,
       "domain"},
      {"only Wi-Fi is private", {answer(k_ethernet, nlm_public), answer(k_wifi, nlm_private, k_cafe_network)},
       "192.168.1.30", kvnet::kind_lan, "public"},
      {"the cable on two networks", {answer(k_ethernet, nlm_private), answer(k_ethernet, nlm_public, k_cafe_network)},
       "127.0.0.1", kvnet::kind_public, "unknown"},
      {"Tailscale up as well", {answer(k_ethernet, nlm_private), answer(k_tailscale, nlm_public, k_cafe_network)},
       "100.101.102.103", kvnet::kind_tailscale, "unknown"},
      {"the walk gives nothing", {}, "127.0.0.1", kvnet::kind_public, "unknown"},
  };
  for (const auto& c : cases) {
    std::vector<kvnet::AdapterInfo> list = {
        windows_adapter(k_ethernet, "192.168.1.20", kvos::if_type::ethernet, intel, c.walk),
        windows_adapter(k_wifi, "192.168.1.30", kvos::if_type::wifi, wifi, c.walk),
    };
    if (std::string(c.what) == "Tailscale up as well")
      list.push_back(windows_adapter(k_tailscale, "100.101.102.103", kvos::if_type::other, "Tailscale Tunnel", c.walk));
    else if (std::string(c.what) != "only Wi-Fi is private")
      list[1].up = false;  // the Wi-Fi is off
    const kvnet::BindChoice choice = kvnet::pick_network(list, "", kvnet::choice_auto);
    EXPECT_EQ(choice.address, c.address) << c.what;
    EXPECT_EQ(choice.kind, c.kind) << c.what;
    EXPECT_STREQ(kvnet::firewall_category(list, "192.168.1.20"), c.ethernet_refusal) << c.what;
    if (c.kind == kvnet::kind_lan) {
      // The adapter and the network are told apart by their GUIDs, in lower case.
      EXPECT_EQ(choice.adapter_id.front(), '{') << c.what;
      EXPECT_EQ(choice.network_id.find_first_of("ABCDEF"), std::string::npos) << c.what;
      EXPECT_EQ(choice.category_from, "Windows") << c.what;
    }
  }
}

// --- Windows Firewall ---

// NET_FW_PROFILE2_* and NET_FW_IP_PROTOCOL_ANY.
constexpr std::uint32_t fw_all_profiles = 0x7FFFFFFF;
constexpr std::int32_t fw_any_protocol = 256;

const std::string k_exe = "C:\\Users\\Ana\\AppData\\Local\\Programs\\Korvanel\\Korvanel.exe";

// An inbound rule as INetFwRule reports it: LocalPorts and RemoteAddresses "*" for any.
kvnet::FirewallRule fw_rule(const std::string& name, bool allow, std::uint32_t profiles, const std::string& app,
                            std::int32_t protocol, const std::string& ports, const std::string& remote) {
  kvnet::FirewallRule r;
  r.name = name;
  r.enabled = true;
  r.inbound = true;
  r.allow = allow;
  r.profiles = profiles;
  r.application = app;
  r.protocol = protocol;
  r.local_ports = ports;
  r.remote_addresses = remote;
  return r;
}

// The two allow rules the installer makes.
std::vector<kvnet::FirewallRule> setup_rules(const std::string& app = k_exe) {
  return {fw_rule("Korvanel Receiver (home network, TCP) [Korvanel Setup]", true, kvnet::fw_profile_private, app, 6,
                  "47821", "LocalSubnet"),
          fw_rule("Korvanel Receiver (home network, UDP) [Korvanel Setup]", true, kvnet::fw_profile_private, app, 17,
                  "9010", "LocalSubnet")};
}

// What Windows itself adds when the user answers its "allow access" prompt for the program: one
// rule per protocol, any port, any remote address, for the profiles of the prompt.
std::vector<kvnet::FirewallRule> prompt_rules(bool allow, std::uint32_t profiles, const std::string& app = k_exe) {
  return {fw_rule("korvanel.exe", allow, profiles, app, 6, "*", "*"),
          fw_rule("korvanel.exe", allow, profiles, app, 17, "*", "*")};
}

std::vector<kvnet::FirewallRule> join(std::vector<kvnet::FirewallRule> a, const std::vector<kvnet::FirewallRule>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string windows_check(const std::vector<kvnet::FirewallRule>& rules, const std::string& program = k_exe) {
  kvnet::FirewallEnv env;
  env.program_path = [program] { return program; };
  env.rules = [rules] { return std::optional<std::vector<kvnet::FirewallRule>>(rules); };
  // The system's own expansion, as the check makes it (the default of the environment).
  return kvnet::firewall_rules_state(env);
}

TEST(WindowsFirewallRules, TheInstallersRulesAndWhatWindowsAddsOfItsOwn) {
  // A rule written with a variable, as policies and scripts write them.
  const kvtest::ScopedEnv programs("KV_TEST_PROGRAMS", "C:\\Users\\Ana\\AppData\\Local\\Programs");
  const std::string with_variable = "%KV_TEST_PROGRAMS%\\Korvanel\\Korvanel.exe";
  auto changed = [](std::vector<kvnet::FirewallRule> rules, std::size_t at, auto change) {
    change(rules[at]);
    return rules;
  };
  const struct {
    const char* what;
    std::vector<kvnet::FirewallRule> rules;
    std::string program;
    const char* word;
  } cases[] = {
      {"the installer's rules", setup_rules(), k_exe, "ok"},
      {"the path in another case", setup_rules("c:\\users\\ana\\appdata\\local\\programs\\korvanel\\KORVANEL.EXE"),
       k_exe, "ok"},
      {"no rules at all", {}, k_exe, "missing"},
      {"the program moved since", setup_rules(), "D:\\Tools\\Korvanel\\Korvanel.exe", "missing"},
      {"allow rules for every profile", changed(setup_rules(), 0, [](auto& r) { r.profiles = fw_all_profiles; }),
       k_exe, "missing"},
      {"allow rules for any remote address", changed(setup_rules(), 1, [](auto& r) { r.remote_addresses = "*"; }),
       k_exe, "missing"},
      // Windows's own prompt rules are no allow rules of the receiver's names.
      {"only the prompt's allow rules", prompt_rules(true, kvnet::fw_profile_private), k_exe, "missing"},
      {"the prompt refused on private networks", join(setup_rules(), prompt_rules(false, kvnet::fw_profile_private)),
       k_exe, "blocked"},
      {"the prompt refused on public networks only", join(setup_rules(), prompt_rules(false, kvnet::fw_profile_public)),
       k_exe, "ok"},
      {"the prompt refused on every profile", join(setup_rules(), prompt_rules(false, fw_all_profiles)), k_exe,
       "blocked"},
      {"a block of any protocol", join(setup_rules(), {fw_rule("Block Korvanel", false, kvnet::fw_profile_private,
                                                                k_exe, fw_any_protocol, "*", "*")}),
       k_exe, "blocked"},
      {"a block of another program", join(setup_rules(), prompt_rules(false, fw_all_profiles, "C:\\Other\\x.exe")),
       k_exe, "ok"},
      {"a block written with a variable", join(setup_rules(), prompt_rules(false, fw_all_profiles, with_variable)),
       k_exe, "blocked"},
      {"a block of the web ports only", join(setup_rules(), {fw_rule("Block web", false, fw_all_profiles, k_exe, 6,
                                                                      "80,443", "*")}),
       k_exe, "ok"},
      {"a block of remote addresses elsewhere",
       join(setup_rules(), {fw_rule("Block far", false, fw_all_profiles, k_exe, 17, "*", "203.0.113.0/24")}), k_exe,
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_check(c.rules, c.program), c.word) << c.what;
}

TEST(WindowsFirewallRules, TheReceiversRuleDescriptorsPerNetwork) {
  const kvnet::FirewallRuleDescriptor* home_tcp = kvnet::firewall_rule_for(kvnet::kind_lan, "TCP");
  ASSERT_NE(home_tcp, nullptr);
  EXPECT_STREQ(home_tcp->remote_addresses, "LocalSubnet");
  EXPECT_STREQ(home_tcp->profiles, "Private");
  EXPECT_EQ(home_tcp->port, kvnet::fw_control_port);
  const kvnet::FirewallRuleDescriptor* tailnet_udp = kvnet::firewall_rule_for(kvnet::kind_tailscale, "UDP");
  ASSERT_NE(tailnet_udp, nullptr);
  EXPECT_STREQ(tailnet_udp->remote_addresses, "100.64.0.0/10");
  EXPECT_STREQ(tailnet_udp->profiles, "Private,Domain");
  EXPECT_EQ(tailnet_udp->port, kvnet::fw_media_port);
  // A network Windows calls public gets no rule of the receiver's.
  EXPECT_EQ(kvnet::firewall_rule_for(kvnet::kind_public, "TCP"), nullptr);
  EXPECT_EQ(kvnet::firewall_rule_for(kvnet::kind_lan, "tcp"), nullptr);
}

}  // namespace
