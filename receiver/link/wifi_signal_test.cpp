// The Wi-Fi signal of an adapter from the kernel's wireless table.
#include <gtest/gtest.h>

#include <string>

#include "receiver/core/files.h"
#include "receiver/link/network.h"
#include "testing/temp_dir.h"

namespace {

// The two heading lines the kernel prints above the interfaces. The CRLF case puts two other lines
// in their place and its level still reads.
const std::string k_head =
    "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
    " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";

// The expected text starts with a comma so that it can follow other JSON members, and it is empty
// when there is no usable level, which adds nothing to the object. The interface name must match
// as a whole: `wlan01` does not answer for `wlan0`.
TEST(WifiSignal, TheInterfacesLevelFromTheWirelessTable) {
  struct Case {
    const char* what;
    std::string table;
    const char* name;
    const char* json;
  } cases[] = {
      {"level in dBm", k_head + " wlan0: 0000   54.  -56.  -256        0      0      0      0      0        0\n", "wlan0",
       ",\"signal_dbm\":-56"},
      {"second interface", k_head + " wlan0: 0000   54.  -56.  -256 0 0 0 0 0 0\nwlp2s0: 0000   70.  -40.  -256 0 0 0 0 0 0\n",
       "wlp2s0", ",\"signal_dbm\":-40"},
      {"CRLF lines", "a\r\nb\r\n wlan0: 0000   54.  -61.  -256 0 0 0 0 0 0\r\n", "wlan0", ",\"signal_dbm\":-61"},
      {"without a dot", k_head + " wlan0: 0000 54 -70 -256\n", "wlan0", ",\"signal_dbm\":-70"},
      {"header only", k_head, "wlan0", ""},
      {"interface absent", k_head + " wlan1: 0000   54.  -56.  -256\n", "wlan0", ""},
      {"prefix of a name", k_head + " wlan01: 0000   54.  -56.  -256\n", "wlan0", ""},
      {"level that does not read", k_head + " wlan0: 0000   54.  -5x.  -256\n", "wlan0", ""},
      {"level missing", k_head + " wlan0: 0000   54.\n", "wlan0", ""},
      {"level too large", k_head + " wlan0: 0000   54.  -99999.  -256\n", "wlan0", ""},
      {"empty name", k_head + " : 0000   54.  -56.  -256\n", "", ""},
      {"empty table", "", "wlan0", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(kvnet::wifi_signal_from_table(c.table, c.name), c.json) << c.what;
}

TEST(WifiSignal, HandleAndFile) {
  EXPECT_EQ(kvnet::wifi_signal_json(nullptr, "wlan0"), "");
  kvtest::TempDir dir;
  const std::string table_path = dir.path() + "/wireless";
  // Opened before the file exists: the handle keeps the path, and the table is read at each
  // question. That is why the same handle finds no signal first and -56 once the file is written.
  const kvnet::WlanHandle handle{kvos::WifiClient::open_table(table_path)};
  EXPECT_EQ(kvnet::wifi_signal_json(&handle, "wlan0"), "");  // no table at all
  ASSERT_TRUE(kvcore::write_file_atomic(table_path, k_head + " wlan0: 0000   54.  -56.  -256 0 0 0 0 0 0\n"));
  EXPECT_EQ(kvnet::wifi_signal_json(&handle, "wlan0"), ",\"signal_dbm\":-56");
  // The table is there but has no row for this interface, which gives the same empty answer as a
  // missing table.
  EXPECT_EQ(kvnet::wifi_signal_json(&handle, "eth0"), "");
  // A handle without a client answers nothing.
  const kvnet::WlanHandle none;
  EXPECT_EQ(kvnet::wifi_signal_json(&none, "wlan0"), "");
  // This machine's own client: the build machines have no Wi-Fi adapter named so.
  const kvnet::WlanHandle system = kvnet::WlanHandle::open();
  EXPECT_EQ(kvnet::wifi_signal_json(&system, "lo"), "");
}

}  // namespace
