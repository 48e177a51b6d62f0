// The system's Wi-Fi client and the table reading behind it.
#include "platform/wifi_signal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "testing/temp_dir.h"

namespace {

TEST(WifiClient, NamesNoAdapterHasGiveNoSignal) {
  kvos::ErrorCode error = 0;
  const kvos::WifiClient system = kvos::WifiClient::open(&error);
  // Under Wine the WLAN client opens (or is a stub) but knows no adapter: every query answers
  // nothing, which is what a PC without Wi-Fi shows (no signal field in the adapter list).
  std::printf("system Wi-Fi client: %s (error %u)\n", system.valid() ? "open" : "none", static_cast<unsigned>(error));
  for (const char* name : {"", "kv-no-such-adapter", "{00000000-0000-0000-0000-000000000000}", "{not a guid", "lo"})
    EXPECT_FALSE(system.signal_dbm(name).has_value()) << name;
  const kvos::WifiClient none;
  EXPECT_FALSE(none.valid());
  EXPECT_FALSE(none.signal_dbm("wlan0").has_value());
}

TEST(WifiClient, TableFileIsReadAtEachQueryAndMovesWithTheClient) {
  kvtest::TempDir dir;
  const std::string path = dir.file("wireless");
  kvos::WifiClient client = kvos::WifiClient::open_table(path);
  EXPECT_TRUE(client.valid());
  EXPECT_FALSE(client.signal_dbm("wlan0").has_value());  // no file yet
  {
    std::ofstream f(path, std::ios::binary);
    f << "Inter-| sta-|   Quality        |\n face | tus | link level noise |\n wlan0: 0000   54.  -61.  -256 0 0\n";
  }
  EXPECT_EQ(client.signal_dbm("wlan0"), -61);
  EXPECT_FALSE(client.signal_dbm("wlan1").has_value());
  kvos::WifiClient moved = std::move(client);
  EXPECT_EQ(moved.signal_dbm("wlan0"), -61);
  kvos::WifiClient assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.signal_dbm("wlan0"), -61);
}

}  // namespace
