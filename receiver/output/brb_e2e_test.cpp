// Be Right Back through the real Korvanel: the independent Python sender is the gaming PC on a
// sealed link, kv_brb_presenter is the presenter, kv_fake_plugin stands in for OBS where the
// pairing rules ask whether OBS is idle. For the slate the ffmpeg command line sends the feed over
// SRT; once the feed is lost the slate's frames arrive in the feed block, and the tests decode them
// and check their pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/named_objects.h"
#include "receiver/bridge/brb_block.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/rx_reader.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "receiver/core/jpeg.h"
#include "receiver/core/json.h"
#include "receiver/core/sha.h"
#include "receiver/output/brb_slate.h"
#include "testing/child.h"
#include "testing/live_receiver.h"
#include "testing/machine_lock.h"
#include "testing/temp_dir.h"

namespace {

// A 1920 x 1080 (or other) JPEG of exactly `total` bytes: a plain picture padded with comment
// segments after its start marker.
std::string jpeg_of_size(int w, int h, std::size_t total) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x / 8);
      p[1] = static_cast<std::uint8_t>(y / 5);
      p[2] = 0x60;
    }
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(kvcore::jpeg_encode(rgb.data(), w, h, 60, out));
  std::string j(out.begin(), out.end());
  if (total == 0) return j;
  EXPECT_LE(j.size() + 4, total);
  std::string pad;
  std::size_t need = total - j.size();
  while (need > 0) {
    const std::size_t take = need > 65537 ? 60000 : need;  // a segment: marker, length, payload
    const std::size_t len = take - 2;
    pad += "\xFF\xFE";
    pad += static_cast<char>(len >> 8);
    pad += static_cast<char>(len & 0xFF);
    pad += std::string(take - 4, 'k');
    need -= take;
  }
  return j.substr(0, 2) + pad + j.substr(2);
}

std::vector<std::string> recvs(const std::vector<std::string>& lines, const std::string& prefix = "recv ") {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
  return out;
}
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}
std::string member(const std::string& text, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const auto at = text.find(key);
  if (at == std::string::npos) return "";
  std::size_t v = at + key.size();
  if (text[v] == '"') return text.substr(v + 1, text.find('"', v + 1) - v - 1);
  std::size_t e = v;
  while (e < text.size() && text[e] != ',' && text[e] != '}') ++e;
  return text.substr(v, e - v);
}
std::string file_sha(const std::string& path) {
  const std::string b = kvtest::read_file(path);
  return b.empty() ? "" : kvcore::sha256_soft_hex(b.data(), b.size());
}

std::unique_ptr<kvtest::Child> obs_stand_in(const kvtest::LiveReceiver& rx) {
  std::vector<std::string> argv{kvtest::helper_program("kv_fake_plugin"), "--rx",
                                kvbridge::rx_block_name(rx.name(), false), "--obs", kvbridge::kObsStateBlockName,
                                "--card", kvbridge::kCardBlockName};
  auto child = std::make_unique<kvtest::Child>(argv, rx.environment());
  EXPECT_EQ(child->read_line(), "ready");
  return child;
}

std::unique_ptr<kvtest::Child> presenter(const kvtest::LiveReceiver& rx, const std::vector<std::string>& args) {
  std::vector<std::string> argv{kvtest::helper_program("kv_brb_presenter")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = std::make_unique<kvtest::Child>(argv, rx.environment());
  const auto ready = child->read_line(20000);
  EXPECT_TRUE(ready && ready->rfind("ready instance=", 0) == 0) << (ready ? *ready : "nothing");
  return child;
}

// Reads the presenter's lines until one starts with `prefix`.
std::string presenter_line(kvtest::Child& p, const std::string& prefix) {
  for (;;) {
    const auto l = p.read_line(20000);
    if (!l) return "";
    if (l->rfind(prefix, 0) == 0) return *l;
  }
}

TEST(BrbE2E, AnUploadedPictureIsStoredReencodedRefusalsAreNamedAndItOutlivesARestart) {
  kvtest::LiveReceiver rx("brbpic");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  const std::string key1 = rx.pairing_key();
  kvtest::TempDir files;
  const std::string pic = jpeg_of_size(1920, 1080, 100000);
  ASSERT_EQ(pic.size(), 100000u);
  kvtest::write_file(files.file("pic.jpg"), pic);
  auto lines = rx.login_script("brbpic " + kvtest::peer_path(files.file("pic.jpg")) + " 1920 1080 up1\nseal {\"t\":\"brbpic.status\"}\nrecv\n");
  auto got = recvs(lines);
  ASSERT_EQ(got.size(), 6u) << joined(lines) << rx.output();
  EXPECT_EQ(got[0], "{\"t\":\"brbpic.ack\",\"op\":\"begin\",\"ok\":1,\"n\":0,\"pic\":\"\"}");
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(member(got[n], "n"), std::to_string(n)) << got[n];
  const std::string stored_path = rx.data_dir() + "/brb-picture.jpg";
  const std::string digest = file_sha(stored_path);
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(got[4], "{\"t\":\"brbpic.ack\",\"op\":\"end\",\"ok\":1,\"pic\":\"" + digest + "\"}");
  EXPECT_EQ(member(got[5], "pic"), digest);
  const std::string stored = kvtest::read_file(stored_path);
  EXPECT_LE(stored.size(), 2097152u);
  EXPECT_EQ(stored.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_NE(stored, pic);

  // The refusals, each from the receiver itself: the answers name the reason and keep the picture.
  kvtest::write_file(files.file("wide.jpg"), jpeg_of_size(1921, 1080, 0));
  kvtest::write_file(files.file("small.jpg"), jpeg_of_size(1280, 720, 0));
  kvtest::write_file(files.file("pic.png"), "\x89PNG\r\n\x1a\n" + std::string(200, 'p'));
  kvtest::write_file(files.file("two.bin"), "\xFF\xD8");
  kvtest::write_file(files.file("junk.jpg"), "\xFF\xD8\xFF" + std::string(300, 'j') + "\xFF\xD9");
  const std::string script =
      "brbpic " + kvtest::peer_path(files.file("wide.jpg")) + " 1921 1080 w1\n" +          // begin: dim
      "brbpic " + kvtest::peer_path(files.file("small.jpg")) + " 1920 1080 s1\n" +         // end: the store's dim
      "brbpic " + kvtest::peer_path(files.file("pic.png")) + " 4 4 p1\n" +                 // end: format
      "brbpic " + kvtest::peer_path(files.file("two.bin")) + " 1 1 t1\n" +                 // begin: size
      "brbpic " + kvtest::peer_path(files.file("junk.jpg")) + " 8 8 j1\n" +                // end: the store's decode
      "seal {\"t\":\"brbpic.begin\",\"id\":\"a-b\",\"sha256\":\"" + std::string(64, 'a') +
      "\",\"bytes\":100,\"w\":8,\"h\":8}\nrecv\n" +                       // begin: args
      "seal {\"t\":\"brbpic.begin\",\"id\":\"q1\",\"sha256\":\"" + std::string(64, 'a') +
      "\",\"bytes\":100,\"w\":8,\"h\":8}\nrecv\n" +
      "seal {\"t\":\"brbpic.chunk\",\"id\":\"q2\",\"n\":0,\"data\":\"QUJD\"}\nrecv\n" +  // id
      "seal {\"t\":\"brbpic.chunk\",\"id\":\"q1\",\"n\":0,\"data\":\"QUJD\"}\nrecv\n" +  // order (gone)
      "seal {\"t\":\"brbpic.begin\",\"id\":\"q1\",\"sha256\":\"" + std::string(64, 'a') +
      "\",\"bytes\":100,\"w\":8,\"h\":8}\nrecv\n" +
      "seal {\"t\":\"brbpic.chunk\",\"id\":\"q1\",\"n\":0,\"data\":\"QQ=A\"}\nrecv\n" +  // format
      "seal {\"t\":\"brbpic.Status\"}\nrecv\n";                                          // order, op ""
  lines = rx.login_script(script);
  got = recvs(lines);
  ASSERT_GT(got.size(), 7u) << joined(lines);
  auto why = [](const std::string& a) { return member(a, "why"); };
  EXPECT_EQ(why(got[0]), "dim");
  EXPECT_EQ(why(got[1]), "order");
  std::vector<std::string> ends;
  for (const auto& a : got)
    if (member(a, "op") == "end") ends.push_back(why(a));
  // wide.jpg's end finds no upload; small, png, two (begin refused: no upload) and junk follow.
  EXPECT_EQ(ends, (std::vector<std::string>{"order", "dim", "format", "order", "decode"}));
  const std::vector<std::string> tail(got.end() - 7, got.end());
  EXPECT_EQ(why(tail[0]), "args");
  EXPECT_EQ(why(tail[2]), "id");
  EXPECT_EQ(why(tail[3]), "order");
  EXPECT_EQ(why(tail[5]), "format");
  EXPECT_EQ(tail[6], "{\"t\":\"brbpic.ack\",\"op\":\"\",\"ok\":0,\"why\":\"order\",\"pic\":\"" + digest + "\"}");
  for (const auto& a : got) EXPECT_EQ(member(a, "pic"), digest) << a;
  EXPECT_EQ(file_sha(stored_path), digest);

  // A write that fails (the temporary file's name is taken by a folder): the store's "write", and
  // the earlier picture stays.
  ASSERT_TRUE(kvos::make_dirs(stored_path + ".tmp/x"));
  lines = rx.login_script("brbpic " + kvtest::peer_path(files.file("pic.jpg")) + " 1920 1080 up2\n");
  got = recvs(lines);
  ASSERT_EQ(got.size(), 5u) << joined(lines);
  EXPECT_EQ(got[4], "{\"t\":\"brbpic.ack\",\"op\":\"end\",\"ok\":0,\"why\":\"write\",\"pic\":\"" + digest + "\"}");
  ASSERT_TRUE(kvos::remove_dir(stored_path + ".tmp/x"));
  ASSERT_TRUE(kvos::remove_dir(stored_path + ".tmp"));

  // After a restart a second gaming PC pairs; OBS does not read idle, so it stays inactive.
  ASSERT_EQ(rx.stop(), 0);
  ASSERT_TRUE(rx.start(30000, {"--pair"}));
  ASSERT_TRUE(rx.wait_for("type this code:", 20000)) << rx.output();
  const std::string second = rx.pair_with(rx.printed_code(), {"--name", "Second Rig"});
  ASSERT_EQ(second.rfind("done ", 0), 0u) << second << rx.output();
  const std::string key2 = kvtest::LiveReceiver::result_field(second, "key");
  lines = rx.login_script("seal {\"t\":\"brbpic.status\"}\nrecv\nseal {\"t\":\"brbpic.begin\"}\nrecv\n", key2);
  got = recvs(lines);
  ASSERT_EQ(got.size(), 2u) << joined(lines);
  EXPECT_EQ(got[0], "{\"t\":\"brbpic.ack\",\"op\":\"status\",\"ok\":0,\"why\":\"inactive\",\"pic\":\"\"}");
  EXPECT_EQ(got[1], "{\"t\":\"brbpic.ack\",\"op\":\"begin\",\"ok\":0,\"why\":\"inactive\",\"pic\":\"\"}");
  lines = rx.login_script("seal {\"t\":\"brbpic.status\"}\nrecv\n", key1);
  got = recvs(lines);
  ASSERT_EQ(got.size(), 1u) << joined(lines);
  EXPECT_EQ(got[0], "{\"t\":\"brbpic.ack\",\"op\":\"status\",\"ok\":1,\"pic\":\"" + digest + "\"}");
  // A picture that cannot be deleted (its name is a folder with a file in it): clear's "write".
  ASSERT_TRUE(kvos::remove_file(stored_path));
  ASSERT_TRUE(kvos::make_dirs(stored_path + "/x"));
  lines = rx.login_script("seal {\"t\":\"brbpic.clear\"}\nrecv\n", key1);
  got = recvs(lines);
  ASSERT_EQ(got.size(), 1u) << joined(lines);
  EXPECT_EQ(got[0], "{\"t\":\"brbpic.ack\",\"op\":\"clear\",\"ok\":0,\"why\":\"write\",\"pic\":\"\"}");
  EXPECT_EQ(rx.stop(), 0);
}

TEST(BrbE2E, ThePresenterIsReachedThroughEpochsAndRequestsAreAppliedOnce) {
  kvtest::LiveReceiver rx("brbreq");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  const std::string key1 = rx.pairing_key();
  const std::string all_false =
      "{\"available\":false,\"state\":\"off\",\"remaining_s\":0,\"countdown\":false,\"image\":false,\"epoch\":0,"
      "\"last_id\":0}";
  auto lines = rx.login_script("seal {\"t\":\"brb.get\",\"brb_v\":1}\nrecv\nbrbstatus\n");
  auto got = recvs(lines);
  ASSERT_EQ(got.size(), 1u) << joined(lines);
  EXPECT_EQ(got[0], "{\"t\":\"brb.reply\",\"result\":\"unavailable\",\"id\":0,\"brb\":" + all_false + "}");
  const auto status = recvs(lines, "status ");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_NE(status[0].find(",\"brb\":" + all_false), std::string::npos) << status[0];

  auto p = presenter(rx, {"--state", "0x2D"});
  kvtest::TempDir files;
  const std::string pic = jpeg_of_size(1280, 720, 70000);
  kvtest::write_file(files.file("pic.jpg"), pic);
  const std::string set5 = "seal {\"t\":\"set_brb_active\",\"id\":5,\"epoch\":$EPOCH,\"active\":true}\nrecv\n";
  lines = rx.login_script(set5 + "seal {\"t\":\"brb.get\",\"brb_v\":1}\nrecv\n" + set5 + set5 +
                          "seal {\"t\":\"set_brb_active\",\"id\":4,\"epoch\":$EPOCH,\"active\":false}\nrecv\n" +
                          "brbimage " + kvtest::peer_path(files.file("pic.jpg")) + " 6 repeat\nbrbstatus\n");
  got = recvs(lines);
  ASSERT_EQ(got.size(), 5u + 6u) << joined(lines);
  EXPECT_EQ(member(got[0], "result"), "unavailable") << got[0];  // not joined yet
  EXPECT_EQ(member(got[1], "result"), "ok") << got[1];
  EXPECT_NE(got[1].find("\"available\":true,\"state\":\"on\",\"remaining_s\":2,\"countdown\":true,\"image\":true"),
            std::string::npos)
      << got[1];
  const std::string epoch1 = member(got[1], "epoch");
  ASSERT_NE(epoch1, "0");
  EXPECT_EQ(member(got[2], "result"), "ok");
  EXPECT_EQ(member(got[3], "result"), "ok");  // the same id again: from memory
  EXPECT_EQ(member(got[4], "result"), "noop");
  for (int i = 5; i < 11; ++i) EXPECT_EQ(member(got[i], "result"), "ok") << got[i];  // begin, 4 chunks, commit
  const std::string poll = recvs(lines, "status ").at(0);
  EXPECT_EQ(member(poll, "last_id"), "6") << joined(lines);
  // The whole answer is one JSON object, with the drop check's members and the "brb" part in it.
  const kvobsimport::Json parsed = kvobsimport::json_try_parse(poll);
  EXPECT_EQ(parsed.kind, kvobsimport::Json::k_object) << poll;
  EXPECT_EQ(parsed.member("brb").member("last_id").text, "6") << poll;
  EXPECT_EQ(presenter_line(*p, "post "), "post count=1 op=1 id=5 epoch=" + epoch1 + " size=0");
  EXPECT_EQ(presenter_line(*p, "post "), "post count=2 op=2 id=6 epoch=" + epoch1 + " size=70000");
  EXPECT_EQ(presenter_line(*p, "picture "), "picture sha256=" + kvcore::sha256_soft_hex(pic.data(), pic.size()));

  // While one session's upload runs, another session's begin is refused as busy.
  {
    std::vector<std::string> held;
    std::thread first([&] {
      held = rx.login_script("seal {\"t\":\"brb.get\",\"brb_v\":1}\nrecv\nseal {\"t\":\"brb.image.begin\",\"id\":10,"
                             "\"epoch\":$EPOCH,\"size\":100}\nrecv\ntouch " +
                             kvtest::peer_path(files.file("begun")) + "\nwaitfile " + kvtest::peer_path(files.file("refused")) + "\n");
    });
    for (int i = 0; i < 6000 && !kvtest::exists(files.file("begun")); ++i) kvos::sleep_ms(10);
    lines = rx.login_script("seal {\"t\":\"brb.get\",\"brb_v\":1}\nrecv\nseal {\"t\":\"brb.image.begin\",\"id\":11,"
                            "\"epoch\":$EPOCH,\"size\":100}\nrecv\n");
    kvtest::write_file(files.file("refused"), "");
    first.join();
    ASSERT_EQ(recvs(held).size(), 2u) << joined(held);
    EXPECT_EQ(member(recvs(held)[1], "result"), "ok") << joined(held);
    ASSERT_EQ(recvs(lines).size(), 2u) << joined(lines);
    EXPECT_EQ(member(recvs(lines)[1], "result"), "busy") << joined(lines);
  }

  // A presenter that never answers: "busy" after 2000 ms and the slot is free again; its restart
  // started a new epoch, so the old epoch's request is stale.
  p->kill_now();
  p.reset();
  p = presenter(rx, {"--answer", "never"});
  lines = rx.login_script("seal {\"t\":\"brb.get\",\"brb_v\":1}\nrecv\n"
                          "seal {\"t\":\"set_brb_active\",\"id\":1,\"epoch\":" + epoch1 + ",\"active\":true}\nrecv\n"
                          "seal {\"t\":\"set_brb_active\",\"id\":1,\"epoch\":$EPOCH,\"active\":true}\nrecv\n");
  got = recvs(lines);
  ASSERT_EQ(got.size(), 3u) << joined(lines);
  const std::string epoch2 = member(got[0], "epoch");
  EXPECT_NE(epoch2, epoch1);
  EXPECT_EQ(member(got[1], "result"), "stale");
  EXPECT_EQ(member(got[2], "result"), "busy");
  {
    kvos::SharedMapping m = kvos::SharedMapping::open(kvbridge::kBrbBlockName, false, true);
    ASSERT_TRUE(m.valid());
    const auto* b = static_cast<const kvbridge::BrbBlock*>(m.data());
    EXPECT_EQ(kvbridge::brb_load(b->request_state), kvbridge::kBrbSlotFree);
  }
  p->kill_now();
  p.reset();

  // A new active gaming PC: the reset clears the block's epoch and reserved word and raises the
  // feed block's counter; the first PC's request of the old epoch is stale.
  p = presenter(rx, {});
  lines = rx.login_script("seal {\"t\":\"brb.get\",\"brb_v\":1}\nrecv\n");
  const std::string epoch3 = member(recvs(lines).at(0), "epoch");
  ASSERT_NE(epoch3, "0");
  ASSERT_EQ(rx.stop(), 0);
  auto obs = obs_stand_in(rx);
  ASSERT_TRUE(rx.start(30000, {"--pair"}));
  ASSERT_TRUE(rx.wait_for("type this code:", 20000)) << rx.output();
  const kvbridge::RxBlock* feed = rx.feed_block();
  ASSERT_NE(feed, nullptr);
  const std::uint32_t generation = kvbridge::rx_load(feed->pc_generation);
  kvos::SharedMapping m = kvos::SharedMapping::open(kvbridge::kBrbBlockName, true, true);
  ASSERT_TRUE(m.valid());
  auto* b = static_cast<kvbridge::BrbBlock*>(m.data());
  kvbridge::brb_store(b->reserved16, std::uint64_t{77});
  EXPECT_EQ(std::to_string(kvbridge::brb_load(b->epoch)), epoch3);
  // The first gaming PC's session joins, then waits while the second one pairs and becomes active.
  std::vector<std::string> held;
  std::thread first([&] {
    held = rx.login_script("seal {\"t\":\"brb.get\",\"brb_v\":1}\nrecv\ntouch " + kvtest::peer_path(files.file("joined")) + "\nwaitfile " +
                               kvtest::peer_path(files.file("paired")) + "\nseal {\"t\":\"set_brb_active\",\"id\":9,\"epoch\":$EPOCH,"
                               "\"active\":true}\nrecv\nbrbstatus\n",
                           key1);
  });
  for (int i = 0; i < 6000 && !kvtest::exists(files.file("joined")); ++i) kvos::sleep_ms(10);
  const std::string second = rx.pair_with(rx.printed_code(), {"--name", "Second Rig"});
  kvtest::write_file(files.file("paired"), "");
  first.join();
  ASSERT_EQ(second.rfind("done ", 0), 0u) << second << rx.output();
  EXPECT_EQ(rx.count("stays inactive"), 0) << rx.output();
  EXPECT_EQ(kvbridge::brb_load(b->epoch), 0u);
  EXPECT_EQ(kvbridge::brb_load(b->reserved16), 0u);
  EXPECT_EQ(kvbridge::rx_load(feed->pc_generation), generation + 1);
  got = recvs(held);
  ASSERT_EQ(got.size(), 2u) << joined(held);
  EXPECT_EQ(member(got[0], "result"), "ok") << got[0];
  EXPECT_EQ(got[1], "{\"t\":\"brb.reply\",\"result\":\"stale\",\"id\":9,\"brb\":" + all_false + "}");
  EXPECT_EQ(recvs(held, "status ").at(0).find("\"brb\""), std::string::npos);  // no longer the active gaming PC
  const std::string key2 = kvtest::LiveReceiver::result_field(second, "key");
  lines = rx.login_script("seal {\"t\":\"brb.get\",\"brb_v\":1}\nrecv\n", key2);
  const std::string epoch4 = member(recvs(lines).at(0), "epoch");
  EXPECT_NE(epoch4, epoch3);
  EXPECT_NE(epoch4, "0");
  EXPECT_EQ(rx.stop(), 0);
}

// --- the slate ---
using Clock = std::chrono::steady_clock;
constexpr int W = 1280, H = 720;

std::array<int, 3> yuv(int r, int g, int b) {
  return {static_cast<int>((0.2126 * r + 0.7152 * g + 0.0722 * b) * 219 / 255 + 16 + 0.5),
          static_cast<int>((-0.1146 * r - 0.3854 * g + 0.5 * b) * 224 / 255 + 128 + 0.5),
          static_cast<int>((0.5 * r - 0.4542 * g - 0.0458 * b) * 224 / 255 + 128 + 0.5)};
}

struct Frame {
  kvbridge::RxPicture pic;
  Clock::time_point at;
};

// Every picture the feed block shows, polled every 2 ms, kept while `keep` says so.
class Watcher {
 public:
  explicit Watcher(const kvbridge::RxBlock* block) : block_(block) {}
  // Waits for the next picture after `counter` that satisfies `pred`; nothing on time-out.
  template <class Pred>
  std::optional<Frame> next(std::int64_t& counter, Pred pred, int timeout_ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < until) {
      kvbridge::RxPicture p;
      if (kvbridge::rx_read_picture(block_, false, p) == kvbridge::RxPictureRead::ok && p.counter != counter) {
        counter = p.counter;
        Frame f{std::move(p), Clock::now()};
        if (pred(f)) return f;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }
  std::int64_t counter() const { return kvbridge::rx_load(block_->frame_counter); }

 private:
  const kvbridge::RxBlock* block_;
};

int y_at(const Frame& f, int x, int y) { return f.pic.i420[static_cast<std::size_t>(y) * f.pic.width + x]; }

// Rows and columns where the luma differs from the background's.
struct Ink {
  int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1, count = 0, brightest = 0;
};
Ink ink(const Frame& f, int y0, int y1, int background_y) {
  Ink k;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < f.pic.width; ++x) {
      const int v = y_at(f, x, y);
      if (std::abs(v - background_y) <= 1) continue;
      k.left = std::min(k.left, x);
      k.right = std::max(k.right, x);
      k.top = std::min(k.top, y);
      k.bottom = std::max(k.bottom, y);
      k.brightest = std::max(k.brightest, v);
      ++k.count;
    }
  return k;
}

std::string seal_set(const std::string& members) {
  return "seal {\"t\":\"brbslate.set\"" + members + "}\nrecv\n";
}

bool is_slate_size(const Frame& f) { return f.pic.width == W && f.pic.height == H; }

// Feeds pictures until at least `n` arrived; the last one.
std::optional<Frame> feed_pictures(Watcher& w, std::int64_t& counter, int n) {
  std::optional<Frame> last;
  for (int i = 0; i < n; ++i) {
    last = w.next(counter, [](const Frame&) { return true; }, 30000);
    if (!last) return last;
  }
  return last;
}

TEST(E2E, BrbSlateFollowsTheLostFeedWithItsSettingsAndStopsWhenTheGameReturns) {
  kvtest::LiveReceiver rx("brbslate");
  auto obs = obs_stand_in(rx);
  ASSERT_TRUE(rx.start_ready_for_feed());
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  Watcher w(block);
  std::int64_t counter = 0;
  kvtest::SenderOptions o;
  o.width = W;
  o.height = H;
  o.rate = 30;
  const auto classic = yuv(16, 20, 32);
  auto slate_of = [&](const kvoutput::BrbSlateSettings& s, const kvoutput::BrbPicture* p) {
    return kvoutput::brb_slate_i420(W, H, s, p);
  };
  const std::vector<std::uint8_t> classic_slate = slate_of({}, nullptr);

  // 1. No settings file: the classic slate, every half second, after the last game picture.
  std::optional<Frame> game;
  {
    kvtest::FfmpegSender sender(rx.srt_url(), o);
    game = feed_pictures(w, counter, 20);
    ASSERT_TRUE(game) << rx.output();
    sender.stop();
  }
  std::vector<Frame> slates;
  while (slates.size() < 4) {
    auto f = w.next(counter, [&](const Frame& f) { return is_slate_size(f) && f.pic.i420 == classic_slate; }, 30000);
    ASSERT_TRUE(f) << rx.output();
    slates.push_back(std::move(*f));
  }
  EXPECT_GE(rx.count("Lost the feed from your gaming PC"), 1) << rx.output();
  for (std::size_t i = 1; i < slates.size(); ++i) {
    EXPECT_EQ(slates[i].pic.counter, slates[i - 1].pic.counter + 1);
    // Half a second from pass to pass; the first frame's stamp also carries its drawing.
    const double gap = (slates[i].pic.time_ns - slates[i - 1].pic.time_ns) / 1e9;
    if (i > 1) {
      EXPECT_GE(gap, 0.4) << i;
    }
  }
  EXPECT_GE((slates.back().pic.time_ns - slates[1].pic.time_ns) / 1e9, 0.5 * (slates.size() - 2) - 0.1);
  const Frame& first = slates[0];
  {
    // The picture before the first slate is the last game picture (the sender ended): 40 ms at least.
    EXPECT_GE(first.pic.time_ns, game->pic.time_ns + 40000000);
    // Pixels: the preset's colour in the corners, exactly.
    for (auto [x, y] : {std::pair{0, 0}, {W - 1, 0}, {0, H - 1}, {W - 1, H - 1}}) EXPECT_EQ(y_at(first, x, y), classic[0]);
    const std::size_t luma = static_cast<std::size_t>(W) * H;
    EXPECT_EQ(first.pic.i420[luma], classic[1]);
    EXPECT_EQ(first.pic.i420[luma + luma / 4 - 1], classic[1]);
    EXPECT_EQ(first.pic.i420[luma + luma / 4], classic[2]);
    EXPECT_EQ(first.pic.i420.back(), classic[2]);
    const Ink head = ink(first, 0, H * 54 / 100, classic[0]);
    const Ink gap = ink(first, H * 54 / 100, H * 58 / 100, classic[0]);
    const Ink sub = ink(first, H * 58 / 100, H, classic[0]);
    ASSERT_GT(head.count, 500);
    EXPECT_EQ(gap.count, 0);
    ASSERT_GT(sub.count, 50);
    EXPECT_NEAR((head.left + head.right) / 2.0, W / 2.0, 12.0);
    EXPECT_NEAR((sub.left + sub.right) / 2.0, W / 2.0, 12.0);
    EXPECT_NEAR(head.brightest, yuv(240, 240, 245)[0], 1);
    EXPECT_NEAR(sub.brightest, yuv(150, 160, 185)[0], 1);
  }

  // 2. The night sky, set from the gaming PC while the feed is lost: the stars where the
  // generator puts them.
  auto lines = rx.login_script(seal_set(",\"preset\":\"slate\",\"bg\":\"night\""));
  kvoutput::BrbSlateSettings night;
  night.preset = 2;
  night.bg = 1;
  const auto night_slate = slate_of(night, nullptr);
  auto f = w.next(counter, [&](const Frame& f) { return f.pic.i420 == night_slate; }, 15000);
  ASSERT_TRUE(f) << rx.output();
  int lit = 0;
  for (const auto& s : kvoutput::night_sky_stars(W, H)) {
    if (s.brightness < 0.6 || s.y < 2) continue;
    const double k = s.y / (H - 1.0);
    const int sky = yuv(static_cast<int>(10 - 7 * k + 0.5), static_cast<int>(16 - 11 * k + 0.5),
                        static_cast<int>(40 - 25 * k + 0.5))[0];
    EXPECT_GT(y_at(*f, s.x, s.y), sky + 60) << s.x << "," << s.y;
    ++lit;
  }
  EXPECT_GT(lit, 10);

  // 3. "bg":"picture" without a picture: the preset; after an upload, the picture fitted with its
  // lower part darkened.
  rx.login_script(seal_set(",\"preset\":\"black\",\"bg\":\"picture\""));
  kvoutput::BrbSlateSettings pic_settings;
  pic_settings.preset = 1;
  pic_settings.bg = 2;
  const auto black_slate = slate_of(pic_settings, nullptr);
  f = w.next(counter, [&](const Frame& f) { return f.pic.i420 == black_slate; }, 15000);
  ASSERT_TRUE(f) << rx.output();
  EXPECT_EQ(y_at(*f, 0, 0), 16);
  EXPECT_EQ(y_at(*f, W - 1, H / 2), 16);
  kvtest::TempDir files;
  {
    std::vector<std::uint8_t> rgb(960 * 720 * 3), jpeg;
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
      rgb[i] = 200;
      rgb[i + 1] = 180;
      rgb[i + 2] = 160;
    }
    ASSERT_TRUE(kvcore::jpeg_encode(rgb.data(), 960, 720, 90, jpeg));
    kvtest::write_file(files.file("pic.jpg"), std::string(jpeg.begin(), jpeg.end()));
  }
  lines = rx.login_script("brbpic " + kvtest::peer_path(files.file("pic.jpg")) + " 960 720 up1\n");
  f = w.next(counter, [&](const Frame& f) { return y_at(f, W / 2, H / 4) > 100; }, 15000);
  ASSERT_TRUE(f) << rx.output();
  {
    const int top = y_at(*f, W / 2, H / 4), bottom = y_at(*f, W / 2, H - 2);
    EXPECT_NEAR(top, yuv(200, 180, 160)[0], 4);
    EXPECT_LT(bottom - 16, (top - 16) * 0.5);  // the last rows at about 45 %
    // The backdrop beside the picture (columns 0..159): blurred and darkened to two fifths.
    const int side = y_at(*f, 60, H / 4);
    EXPECT_NEAR(side - 16, (top - 16) * 0.4, 6);
  }

  // 4. A 70-character headline ends in an ellipsis inside the frame.
  rx.login_script(seal_set(",\"preset\":\"classic\",\"headline\":\"" + std::string(70, 'M') + "\""));
  kvoutput::BrbSlateSettings long_head;
  long_head.headline = std::u16string(60, u'M');
  const auto long_slate = slate_of(long_head, nullptr);
  f = w.next(counter, [&](const Frame& f) { return f.pic.i420 == long_slate; }, 15000);
  ASSERT_TRUE(f) << rx.output();
  {
    const Ink head = ink(*f, 0, H * 54 / 100, classic[0]);
    EXPECT_GT(head.left, 0);
    EXPECT_LT(head.right, W - 1);
  }

  // 5. The sender back: game pictures again and no slate after the first of them.
  {
    kvtest::FfmpegSender sender(rx.srt_url(), o);
    auto back = w.next(counter, [&](const Frame& f) { return f.pic.i420 != long_slate; }, 30000);
    ASSERT_TRUE(back) << rx.output();
    for (int i = 0; i < 60; ++i) {
      auto next = w.next(counter, [](const Frame&) { return true; }, 10000);
      ASSERT_TRUE(next) << rx.output();
      EXPECT_NE(next->pic.i420, long_slate) << i;
    }

    // 6. "showAfter":5 delays the first slate 5 s after the loss.
    rx.login_script(seal_set(",\"preset\":\"forest\",\"showAfter\":5"));
    game = feed_pictures(w, counter, 30);
    ASSERT_TRUE(game);
    sender.stop();
  }
  kvoutput::BrbSlateSettings later;
  later.preset = 4;
  later.show_after = 5;
  const auto later_slate = slate_of(later, nullptr);
  std::optional<Frame> last_game;
  f = w.next(counter, [&](const Frame& f) {
    if (f.pic.i420 != later_slate) last_game = f;
    return f.pic.i420 == later_slate;
  }, 40000);
  ASSERT_TRUE(f) << rx.output();
  const std::int64_t since_game = f->pic.time_ns - (last_game ? last_game->pic.time_ns : game->pic.time_ns);
  // The loss is declared 0.7 s after the last packet at the earliest, and the last picture was due
  // at most a frame hold after it arrived: five seconds after the loss is at least 4.8 s after it.
  EXPECT_GE(since_game, 4800000000LL) << since_game;
  obs->kill_now();
  EXPECT_EQ(rx.stop(), 0);
}

TEST(E2E, BrbSlateIsNotWrittenForTheStandaloneCameraRoleNorASoundOnlyFeed) {
  kvtest::TempDir files;
  const std::string sound = files.file("sound.ts");
  ASSERT_EQ(kvtest::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6", "-ac", "2",
                                "-c:a", "aac", "-f", "mpegts", kvtest::peer_path(sound)}),
            0);
  struct Case {
    std::vector<std::string> args;
    bool sound_only;
  };
  for (const Case& c : {Case{{"--standalone-camera"}, false}, Case{{}, true}}) {
    // "No broker here" holds only while no camera test runs one: the camera finds the machine's.
    std::optional<kvtest::MachineLock> camera;
    if (!c.sound_only) camera.emplace(kvtest::k_camera_lock);
    kvtest::LiveReceiverOptions lo;
    lo.extra_args = c.args;
    kvtest::LiveReceiver rx(c.sound_only ? "brbsound" : "brbcam", lo);
    ASSERT_TRUE(rx.start_ready_for_feed());
    const kvbridge::RxBlock* block = rx.feed_block();
    ASSERT_NE(block, nullptr);
    kvtest::SenderOptions o;
    o.width = 640;
    o.height = 360;
    o.rate = 30;
    if (c.sound_only) o.input_file = sound;
    {
      kvtest::FfmpegSender sender(rx.srt_url(), o);
      ASSERT_TRUE(rx.wait_for("arriving", 30000)) << rx.output();
      // Delivered first, so that its end counts as a loss. In the camera role the pictures go to
      // the camera, never to the feed block; with no broker here the camera counts each one as
      // not published.
      auto delivered = [&] {
        return c.sound_only ? kvbridge::rx_load(block->ring_written) >= 48000
                            : rx.count("Korvanel Game camera: picture not published") > 0;
      };
      for (const auto until = Clock::now() + std::chrono::seconds(30); !delivered() && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(delivered()) << rx.output();
      sender.stop();
    }
    // The camera role's pictures never reach the feed block, so there its loss is the sender's end.
    ASSERT_TRUE(rx.wait_for(c.sound_only ? "Lost the game sound" : "Sender stopped or link lost", 40000)) << rx.output();
    // Lost now; a slate would come within the next half second: watch for three times that.
    const std::int64_t before = kvbridge::rx_load(block->frame_counter);
    const auto until = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(kvbridge::rx_load(block->frame_counter), before) << rx.output();
    EXPECT_EQ(rx.stop(), 0);
  }
}

TEST(BrbSlateE2E, SettingsFromAGamingPcThatIsNotActiveAreRefused) {
  kvtest::LiveReceiver rx("brbslateset");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  auto lines = rx.login_script(seal_set(",\"preset\":\"plum\",\"headline\":\"Back \\\"soon\\\"\""));
  const std::string path = rx.data_dir() + "/brb-slate.json";
  bool ok1 = false;
  for (const auto& l : lines) ok1 |= l.rfind("recv {\"t\":\"brbslate.ack\",\"ok\":1,\"v\":3,\"pic\":\"\"}", 0) == 0;
  EXPECT_TRUE(ok1) << rx.output();
  const std::string stored = kvtest::read_file(path);
  EXPECT_EQ(stored, "{\"preset\":\"plum\",\"headline\":\"Back \\\"soon\\\"\"}");
  ASSERT_EQ(rx.stop(), 0);
  ASSERT_TRUE(rx.start(30000, {"--pair"}));
  ASSERT_TRUE(rx.wait_for("type this code:", 20000)) << rx.output();
  const std::string second = rx.pair_with(rx.printed_code(), {"--name", "Second Rig"});
  ASSERT_EQ(second.rfind("done ", 0), 0u) << second << rx.output();
  const std::string key2 = kvtest::LiveReceiver::result_field(second, "key");
  lines = rx.login_script(seal_set(",\"preset\":\"black\""), key2);
  bool refused = false;
  for (const auto& l : lines) refused |= l.rfind("recv {\"t\":\"brbslate.ack\",\"ok\":0,\"v\":3,", 0) == 0;
  EXPECT_TRUE(refused) << rx.output();
  EXPECT_EQ(kvtest::read_file(path), stored);
  EXPECT_EQ(rx.stop(), 0);
}

}  // namespace
