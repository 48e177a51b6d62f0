// The preview through the real Korvanel: fed by ffmpeg over SRT (a still picture of colour bars, so
// that the feed block's picture and the preview's stay the same), asked by the panel (GET
// /api/preview) and by the gaming PC (preview.get), compared with ffmpeg's own scale of the slot.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "receiver/bridge/rx_reader.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "testing/child.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#include "testing/temp_dir.h"

namespace {

std::string member(const std::string& reply, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = reply.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  if (reply[from] == '"') return reply.substr(from + 1, reply.find('"', from + 1) - from - 1);
  return reply.substr(from, reply.find_first_of(",}", from) - from);
}

// Runs a program that prints nothing to its end; its exit code (-1 when it did not end in 2 minutes).
int run_quiet(const std::vector<std::string>& argv) {
  kvtest::Child c(argv);
  return c.wait(120000);
}

bool write_bytes(const std::string& path, const void* data, std::size_t n) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  return static_cast<bool>(f);
}

// ffmpeg's packed BGR of a picture file (the JPEG) or of a raw I420 picture scaled as the preview
// scales it: nearest samples, limited-range BT.709.
std::string ffmpeg_bgr(const std::vector<std::string>& input, const std::string& filter, const std::string& out) {
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), input.begin(), input.end());
  if (!filter.empty()) argv.insert(argv.end(), {"-vf", filter});
  argv.insert(argv.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgr24", out});
  if (run_quiet(argv) != 0) return "";
  std::string bytes;
  kvcore::read_small_file(out, 4'000'000, &bytes);
  return bytes;
}

TEST(E2E, PreviewOfTheFeedForThePanelAndTheGamingPc) {
  kvtest::TempDir dir;
  for (const auto& size : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
    const std::string tag = std::to_string(size.first) + "x" + std::to_string(size.second);
    SCOPED_TRACE(tag);
    const std::string feed = dir.path() + "/bars-" + tag + ".ts";
    ASSERT_EQ(run_quiet({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "smptehdbars=size=" + tag + ":rate=30", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000", "-t", "20", "-c:v", "libx264", "-preset",
                                   "ultrafast", "-tune", "zerolatency", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                   "-ac", "2", "-f", "mpegts", feed}),
              0);
    kvtest::LiveReceiver rx("preview", kvtest::LiveReceiverOptions{"", {"--ui"}, {}, {}});
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(rx.wait_for("panel: http://127.0.0.1:", 20000)) << rx.output();
    kvtest::PanelClient panel(rx.data_dir());
    ASSERT_TRUE(panel.wait_for_files() && panel.visit());
    ASSERT_TRUE(rx.pair_and_login());
    const kvbridge::RxBlock* block = rx.feed_block();
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();
    // Nothing to show before a feed.
    EXPECT_EQ(panel.api("GET", "/api/preview").body, R"({"t":"preview","src":"none"})");
    kvtest::SenderOptions o;
    o.input_file = feed;
    kvtest::FfmpegSender sender(rx.srt_url(), o);

    std::string reply;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && member(reply, "src") != "feed") {
      reply = panel.api("GET", "/api/preview").body;
      if (member(reply, "src") != "feed") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(member(reply, "src"), "feed") << reply << rx.output();
    EXPECT_EQ(member(reply, "w"), "320");
    EXPECT_EQ(member(reply, "h"), "180");
    kvbridge::RxPicture slot;
    // A copy the writer overtook is discarded by the reader rules; on a busy machine a 1080p copy
    // can take longer than two of the feed's pictures, so read again until one is whole.
    kvbridge::RxPictureRead read = kvbridge::RxPictureRead::torn;
    for (int i = 0; i < 200 && read == kvbridge::RxPictureRead::torn; ++i) read = kvbridge::rx_read_picture(block, false, slot);
    ASSERT_EQ(read, kvbridge::RxPictureRead::ok);
    ASSERT_EQ(slot.width, size.first);

    // The gaming PC asks; the panel asks again the moment its answer is in: one shared reply.
    const std::string asked = dir.path() + "/asked-" + tag;
    auto link = std::async(std::launch::async, [&] {
      return rx.login_script("seal {\"t\":\"preview.get\"}\nrecv\ntouch " + kvtest::peer_path(asked) + "\n");
    });
    kvos::FileInfo info;
    for (int i = 0; i < 3000 && !kvos::path_info(asked, false, &info); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string from_panel = panel.api("GET", "/api/preview").body;
    std::string from_link;
    for (const std::string& l : link.get())
      if (l.rfind("recv ", 0) == 0) from_link = l.substr(5);
    EXPECT_EQ(from_link, from_panel);

    std::string jpeg;
    ASSERT_TRUE(kvcore::base64_decode_str(member(from_panel, "jpeg"), jpeg));
    EXPECT_LE(jpeg.size(), 40000u);
    const std::string jpeg_file = dir.path() + "/preview-" + tag + ".jpg";
    const std::string slot_file = dir.path() + "/slot-" + tag + ".yuv";
    ASSERT_TRUE(write_bytes(jpeg_file, jpeg.data(), jpeg.size()));
    ASSERT_TRUE(write_bytes(slot_file, slot.i420.data(), slot.i420.size()));
    const std::string ours = ffmpeg_bgr({"-i", jpeg_file}, "", dir.path() + "/ours.bgr");
    const std::string theirs = ffmpeg_bgr({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", tag, "-i", slot_file},
                                          "scale=320:180:flags=neighbor:in_color_matrix=bt709:in_range=tv",
                                          dir.path() + "/theirs.bgr");
    ASSERT_EQ(ours.size(), 320u * 180u * 3u) << "ffmpeg could not decode the preview";
    ASSERT_EQ(theirs.size(), ours.size());
    double error = 0;
    for (std::size_t i = 0; i < ours.size(); ++i)
      error += std::abs(int(static_cast<unsigned char>(ours[i])) - int(static_cast<unsigned char>(theirs[i])));
    EXPECT_LT(error / static_cast<double>(ours.size()), 6.0);
    sender.stop();
    EXPECT_EQ(rx.stop(), 0);
  }
}

}  // namespace
