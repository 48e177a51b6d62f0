// Be Right Back through the real Korvanel: the independent Python sender is the gaming PC on a
// sealed link, kv_brb_presenter is the presenter, kv_fake_plugin stands in for OBS where the
// pairing rules ask whether OBS is idle.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/named_objects.h"
#include "receiver/bridge/brb_block.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "receiver/core/jpeg.h"
#include "receiver/core/json.h"
#include "receiver/core/sha.h"
#include "testing/child.h"
#include "testing/live_receiver.h"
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
  auto lines = rx.login_script("brbpic " + files.file("pic.jpg") + " 1920 1080 up1\nseal {\"t\":\"brbpic.status\"}\nrecv\n");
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
      "brbpic " + files.file("wide.jpg") + " 1921 1080 w1\n" +          // begin: dim
      "brbpic " + files.file("small.jpg") + " 1920 1080 s1\n" +         // end: the store's dim
      "brbpic " + files.file("pic.png") + " 4 4 p1\n" +                 // end: format
      "brbpic " + files.file("two.bin") + " 1 1 t1\n" +                 // begin: size
      "brbpic " + files.file("junk.jpg") + " 8 8 j1\n" +                // end: the store's decode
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
  lines = rx.login_script("brbpic " + files.file("pic.jpg") + " 1920 1080 up2\n");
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
                          "brbimage " + files.file("pic.jpg") + " 6 repeat\nbrbstatus\n");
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
                             files.file("begun") + "\nwaitfile " + files.file("refused") + "\n");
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
    held = rx.login_script("seal {\"t\":\"brb.get\",\"brb_v\":1}\nrecv\ntouch " + files.file("joined") + "\nwaitfile " +
                               files.file("paired") + "\nseal {\"t\":\"set_brb_active\",\"id\":9,\"epoch\":$EPOCH,"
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

}  // namespace
