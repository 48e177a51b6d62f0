// The real Korvanel keeps its drop-check lines in dropcheck-live.log of its data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/live_receiver.h"
#include "testing/temp_dir.h"

namespace kvsupport {
namespace {

TEST(DropcheckLog, RealReceiverLogsACastStart) {
  kvtest::LiveReceiver rx("dropcheck");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  // The gaming PC's status poll names a new cast: the status monitor logs its start.
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("script.txt"), "seal {\"t\":\"status\",\"v\":3,\"cast\":7}\nrecv\n");
  std::string result;
  for (const std::string& l : kvtest::LiveReceiver::run_python(
           "login_sender.py", {"--port", std::to_string(rx.control_port()), "--labels", rx.labels(), "--key",
                               rx.pairing_key(), "--version", "4", "--script", dir.file("script.txt")}))
    if (l.rfind("result ", 0) == 0) result = l.substr(7);
  EXPECT_EQ(result, "done");
  ASSERT_TRUE(rx.wait_for("cast 7 start", 30000)) << rx.output();
  // The console line and the log line are written by the same cycle; the file follows at once.
  const std::string log = rx.data_dir() + "/dropcheck-live.log";
  std::string text;
  for (int i = 0; i < 200 && text.find("cast 7 start") == std::string::npos; ++i) {
    text = kvtest::read_file(log);
    if (text.find("cast 7 start") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(text.find(" live cast 7 start (from "), std::string::npos) << text;
  EXPECT_EQ(rx.stop(), 0);
}

}  // namespace
}  // namespace kvsupport
