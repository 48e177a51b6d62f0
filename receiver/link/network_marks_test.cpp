// The user's own marks of home networks: the file, what the enumeration makes of them, and the words
// the console and the panel show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/adapters.h"
#include "platform/file.h"
#include "receiver/core/files.h"
#include "receiver/link/network.h"
#include "receiver/link/network_marks.h"
#include "receiver/link/rx_process.h"
#include "testing/temp_dir.h"

namespace {

using kvnet::AdapterInfo;

// The part after ssid= is the Wi-Fi name as hex, two digits a byte: 48 6f 6d 65 4e 65 74 spells
// HomeNet. Both ids below carry the same name bytes and differ only in the gateway address, so a
// lookup that went by name alone would mix them up.
const std::string k_home = "gw=3c:22:fb:01:02:03;ssid=486f6d654e6574";  // "HomeNet"
const std::string k_cafe = "gw=00:11:22:33:44:55;ssid=486f6d654e6574";  // same name, another router

// Members are built in the order they are declared, so dir_ must stay ahead of env_, whose
// constructor already needs the directory's path. no_save is a process-wide flag: it is cleared
// before and after each test, so a test that sets it does not silence saving in the next one.
class NetworkMarks : public ::testing::Test {
 protected:
  NetworkMarks() : env_("XDG_DATA_HOME", dir_.path()) { kvrx::no_save = false; }
  ~NetworkMarks() override { kvrx::no_save = false; }
  std::string file() const { return kvcore::data_dir() + "/network-marks.txt"; }
  kvtest::TempDir dir_;
  kvtest::ScopedEnv env_;
};

TEST_F(NetworkMarks, MarkForgetAndTheFileBehindThem) {
  EXPECT_EQ(kvnet::network_mark(k_home), kvnet::mark_none);  // no file
  ASSERT_TRUE(kvnet::set_network_mark(k_home, kvnet::mark_home));
  ASSERT_TRUE(kvnet::set_network_mark(k_cafe, kvnet::mark_not_home));
  EXPECT_EQ(kvnet::network_mark(k_home), kvnet::mark_home);
  EXPECT_EQ(kvnet::network_mark(k_cafe), kvnet::mark_not_home);
  // The whole text is compared, which pins the layout as well as the content: the word, one space,
  // the id, a newline after the last line too, and the order of the two lines. The café stands
  // first although it was marked second.
  EXPECT_EQ(kvtest::read_file(file()), "not-home " + k_cafe + "\nhome " + k_home + "\n");
  kvos::FileInfo info;
  ASSERT_TRUE(kvos::path_info(file(), false, &info));
  EXPECT_EQ(info.mode & 0777, 0600u);  // only this user reads which networks are trusted
  // The .tmp name next to the real file must be gone once a save has succeeded.
  EXPECT_FALSE(kvtest::exists(file() + ".tmp"));

  // Forgetting one keeps the other; forgetting what is not marked is no failure.
  ASSERT_TRUE(kvnet::set_network_mark(k_home, kvnet::mark_none));
  EXPECT_EQ(kvnet::network_mark(k_home), kvnet::mark_none);
  EXPECT_EQ(kvnet::network_mark(k_cafe), kvnet::mark_not_home);
  EXPECT_TRUE(kvnet::set_network_mark(k_home, kvnet::mark_none));
  ASSERT_TRUE(kvnet::set_network_mark(k_cafe, kvnet::mark_none));
  EXPECT_FALSE(kvtest::exists(file()));  // nothing marked: no file

  // A network without an identity, or an id that is no identity, is never marked.
  for (const std::string bad : {"", "gw=", "{abc}", "gw=3c:22:fb:01:02:03\nhome gw=00:11:22:33:44:55",
                                "gw=3C:22:FB:01:02:03 x"})
    EXPECT_FALSE(kvnet::set_network_mark(bad, kvnet::mark_home)) << bad;
  // The id is a good one here, so the refusal can only come from the value 3, which is none of the
  // marks.
  EXPECT_FALSE(kvnet::set_network_mark(k_home, 3));
  // Refused calls leave no trace: after the last mark was forgotten the file was gone, and none of
  // the bad calls brought it back.
  EXPECT_FALSE(kvtest::exists(file()));

  // With saving switched off a mark is refused outright, not kept for this run only: the caller
  // gets false and no file appears. The fixture's destructor clears the flag again.
  kvrx::no_save = true;
  EXPECT_FALSE(kvnet::set_network_mark(k_home, kvnet::mark_home));
  EXPECT_FALSE(kvtest::exists(file()));
}

TEST_F(NetworkMarks, FileLinesThatAreNoMarkAreLeftOut) {
  // Six lines go in. The first ends in CRLF, the second has an unknown word, the third has no id,
  // the fourth has an id that is no identity, the fifth has trailing spaces, and the sixth repeats
  // the first without a final newline. The line end and the spaces must be trimmed before the id
  // is judged.
  const auto marks = kvnet::parse_network_marks("home " + k_home + "\r\n" + "maybe " + k_cafe + "\n" + "home\n" +
                                                "home gw=zz\n" + "not-home " + k_cafe + "  \n" + "home " + k_home);
  // Two are left, one per network: the repeated home line falls together with the first one, since
  // marks are keyed by id.
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks.at(k_home), kvnet::mark_home);
  EXPECT_EQ(marks.at(k_cafe), kvnet::mark_not_home);
  // Writing the marks out and parsing them again must give the same set, or each save would change
  // what the user marked.
  EXPECT_EQ(kvnet::parse_network_marks(kvnet::network_marks_text(marks)), marks);
}

TEST_F(NetworkMarks, TheMarkIsTheCategoryOfItsNetworkOnly) {
  ASSERT_TRUE(kvnet::set_network_mark(k_home, kvnet::mark_home));
  ASSERT_TRUE(kvnet::set_network_mark(k_cafe, kvnet::mark_not_home));
  struct Case {
    std::string id;
    // 2 is the category a home mark gives and 1 the one a not-home mark gives. Having no answer
    // differs from category 0, so the table needs a value of its own for it.
    std::int32_t category;  // -1: no answer
  } cases[] = {{k_home, 2},
               {"GW=3C:22:FB:01:02:03;SSID=486F6D654E6574", 2},  // ids are compared in lower case
               {k_cafe, 1},
               {"gw=3c:22:fb:01:02:03", -1},                      // the same router by cable is another network
               {"gw=3c:22:fb:01:02:03;ssid=4f74686572", -1},      // another Wi-Fi behind the same router
               {"", -1}};
  // The answer may be empty, so its fields are read only after it was tested. An empty one becomes
  // -1, which lets one comparison cover both kinds of case.
  for (const Case& c : cases) {
    const auto answer = kvnet::mark_category(c.id);
    EXPECT_EQ(answer ? answer->category : -1, c.category) << c.id;
    if (answer) EXPECT_EQ(answer->from, "your mark");
  }
}

TEST(NetworkIdentityWords, WiFiAndEthernet) {
  struct Case {
    std::uint32_t if_type;
    const char* name;
    const char* id;
    const char* words;
  } cases[] = {
      {71, "HomeNet", "gw=3c:22:fb:01:02:03;ssid=486f6d654e6574", "Wi-Fi HomeNet, router 3c:22:fb:01:02:03"},
      {71, "", "gw=3c:22:fb:01:02:03;ssid=", "Wi-Fi, router 3c:22:fb:01:02:03"},
      {6, "", "gw=3c:22:fb:01:02:03", "Ethernet, router 3c:22:fb:01:02:03"},
      {6, "", "", "Ethernet, router unknown"},
  };
  // The type chooses the first word, and a name is added only when there is one. The router comes
  // from the id's gw= part, so an empty id reads as router unknown.
  for (const Case& c : cases) EXPECT_EQ(kvnet::network_identity_words(c.if_type, c.name, c.id), c.words) << c.words;
  // wifi is left at its default here, and the id then has no ssid part at all. A Wi-Fi network
  // with an empty name still ends in ";ssid=", so the two never share an id.
  kvos::NetworkIdentity wired;
  wired.gateway_mac = "3c:22:fb:01:02:03";
  EXPECT_EQ(kvos::network_id_text(wired), "gw=3c:22:fb:01:02:03");
  kvos::NetworkIdentity odd_name;
  odd_name.wifi = true;
  odd_name.gateway_mac = "3c:22:fb:01:02:03";
  // The length is given because a plain literal would end at the zero byte. The four bytes a,
  // newline, b and zero become 61 0a 62 00, so a newline in a network's name cannot start a second
  // line in the marks file.
  odd_name.ssid = std::string("a\nb\0", 4);
  EXPECT_EQ(kvos::network_id_text(odd_name), "gw=3c:22:fb:01:02:03;ssid=610a6200");  // any bytes, one line
  EXPECT_TRUE(kvnet::valid_network_id(kvos::network_id_text(odd_name)));
}

// A Wi-Fi adapter with nothing against it: up, with a gateway, hardware, /24. Callers vary the
// address, category and network id, and change other fields afterwards when a case needs it.
AdapterInfo home_adapter(const std::string& address, std::int32_t category, const std::string& network_id) {
  AdapterInfo a;
  a.address = address;
  a.if_type = 71;
  a.up = a.has_gateway = a.hardware_preferred = true;
  a.description = "wlan0";
  a.adapter_id = "wlan0";
  a.prefix_len = 24;
  a.category = category;
  a.network_id = network_id;
  return a;
}

TEST(HomeNetworkCandidate, VerifiedFirstThenOneWithAnIdentity) {
  // This one has an identity and a private address, so its description is the one thing that rules
  // it out.
  AdapterInfo vpn = home_adapter("10.8.0.2", 0, "gw=aa:aa:aa:aa:aa:aa");
  vpn.description = "openvpn0";
  const AdapterInfo no_id = home_adapter("192.168.5.2", 0, "");
  const AdapterInfo unmarked = home_adapter("192.168.1.23", 0, k_home);
  const AdapterInfo marked = home_adapter("192.168.2.23", 2, k_cafe);
  // Null is the answer both for an empty list and for a list in which no adapter qualifies, so
  // callers must test the pointer.
  EXPECT_EQ(kvnet::home_network_candidate({}), nullptr);
  EXPECT_EQ(kvnet::home_network_candidate({vpn}), nullptr);
  // Each list adds a better adapter at its end. The winner moves along with it, which shows that
  // rank decides and not position: usable without an identity, then with one, then with category
  // 2.
  std::vector<AdapterInfo> list = {vpn, no_id};
  EXPECT_EQ(kvnet::home_network_candidate(list)->address, "192.168.5.2");
  list = {vpn, no_id, unmarked};
  EXPECT_EQ(kvnet::home_network_candidate(list)->address, "192.168.1.23");
  list = {vpn, no_id, unmarked, marked};
  EXPECT_EQ(kvnet::home_network_candidate(list)->address, "192.168.2.23");
}

// The console's and the panel's mark: saved and said where the user's mark is what counts; where
// the system keeps each network's category itself, nothing is saved and the user is told where to
// set it instead.
TEST_F(NetworkMarks, MarkingTheCurrentNetworkSavesItOrSaysWhereTheSystemKeepsIt) {
  std::vector<AdapterInfo> list = {home_adapter("192.168.1.23", 0, k_home)};
  list[0].network_name = "HomeNet";
  // The order matters: the forget round removes the mark that the trust round has just saved.
  for (const bool trust : {true, false}) {
    SCOPED_TRACE(trust ? "trust" : "forget");
    const kvnet::MarkOutcome outcome = kvnet::mark_current_network(list, trust);
    // Empty steps mean that the user's own mark is what counts on this system. The test asks the
    // platform instead of using #ifdef, so one body covers both outcomes.
    const std::string steps = kvos::system_network_category_steps(trust);
    if (!steps.empty()) {
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.text, "Nothing was marked for Wi-Fi HomeNet (192.168.1.23). " + steps);
      EXPECT_FALSE(kvtest::exists(file()));
      continue;
    }
    EXPECT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.text, trust ? "Trusted as your home network: Wi-Fi HomeNet, router 3c:22:fb:01:02:03 (wlan0, "
                                    "192.168.1.23)."
                                  : "Forgotten: Wi-Fi HomeNet, router 3c:22:fb:01:02:03 (wlan0, 192.168.1.23) is no "
                                    "longer marked as your home network.");
    // The stored mark is read back, because the words alone would not prove that anything was
    // saved or removed.
    EXPECT_EQ(kvnet::network_mark(k_home), trust ? kvnet::mark_home : kvnet::mark_none);
  }
}

TEST(FixedRefusal, SaysWhatIsMissing) {
  AdapterInfo public_mark = home_adapter("192.168.3.9", 1, k_cafe);
  // Category 1 together with this source selects the wording about the user's own mark. It is the
  // same text that mark_category puts in its answer.
  public_mark.category_from = "your mark";
  // The loopback adapter is in the list on purpose: its address is found, so the answer must be
  // about the kind of adapter and not that no adapter has the address.
  AdapterInfo lo = home_adapter("127.0.0.1", 0, "");
  lo.if_type = 24;
  const std::vector<AdapterInfo> list = {home_adapter("192.168.1.23", 0, k_home), home_adapter("192.168.5.2", 0, ""),
                                         public_mark, lo};
  struct Case {
    const char* address;
    const char* words;
  } cases[] = {
      {"192.168.1.23",
       "its network is not marked as your home network: mark it in the panel or run Korvanel --trust-network"},
      {"192.168.5.2",
       "its router's hardware address is not known yet, so its network cannot be marked as your home network"},
      {"192.168.3.9", "you marked its network as not your home network"},
      {"192.168.9.9", "no adapter of this PC has this address, or two have it"},
      {"127.0.0.1", "it is not a private address of an Ethernet or Wi-Fi adapter with a router"},
  };
  for (const Case& c : cases) EXPECT_EQ(kvnet::fixed_refusal_words(list, c.address), c.words) << c.address;
}

}  // namespace
