// The edit relay through the real Korvanel: the Python sender as the active gaming PC on link v4,
// the plug-in stand-in as the editor host, the panel over HTTP.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_objects.h"
#include "receiver/bridge/edit_block.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/json.h"
#include "receiver/link/pairing_keys.h"
#include "testing/child.h"
#include "testing/edit_frame_pattern.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#include "testing/temp_dir.h"

namespace {

class EditHost {
 public:
  EditHost(const kvtest::LiveReceiver& rx, const std::string& dir, std::vector<std::string> more = {}) {
    std::vector<std::string> argv{kvtest::helper_program("kv_fake_plugin"), "--rx", kvbridge::rx_block_name(rx.name(), false),
                                  "--obs", kvbridge::kObsStateBlockName, "--card", kvbridge::kCardBlockName,
                                  "--import", dir};
    argv.insert(argv.end(), more.begin(), more.end());
    child = std::make_unique<kvtest::Child>(argv, rx.environment());
    ready = child->read_line(20000) == std::optional<std::string>("ready");
  }
  // The next line that begins with the prefix (others are skipped); empty when none came in time.
  std::string next(const std::string& prefix, int timeout_ms = 15000) {
    while (std::optional<std::string> l = child->read_line(timeout_ms))
      if (l->rfind(prefix, 0) == 0) return *l;
    return {};
  }
  // The next line that holds the text; empty when none came in time.
  std::string next_holding(const std::string& text, int timeout_ms = 15000) {
    while (std::optional<std::string> l = child->read_line(timeout_ms))
      if (l->find(text) != std::string::npos) return *l;
    return {};
  }
  std::unique_ptr<kvtest::Child> child;
  bool ready = false;
};

std::string last_recv(const std::vector<std::string>& lines) {
  std::string r;
  for (const auto& l : lines)
    if (l.rfind("recv ", 0) == 0) r = l.substr(5);
  return r;
}

std::string refused(const std::string& code, const std::string& seq = "") {
  return "{\"t\":\"edit.refused\",\"v\":1" + (seq.empty() ? "" : ",\"seq\":" + seq) + ",\"code\":\"" + code + "\"}";
}

std::uint64_t grant_word() {
  kvos::SharedMapping view = kvos::SharedMapping::open(kvedit::kEditBlockName, false, false);
  if (!view) return ~0ull;
  return kvbridge::rx_load(static_cast<const kvedit::EditBlock*>(view.data())->grant_word);
}

TEST(E2E, EditRelayCarriesTheGamingPcsRequestsToTheEditorHost) {
  kvtest::LiveReceiver rx("edit-relay", kvtest::LiveReceiverOptions{"", {"--ui"}, {}, {}});
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  std::array<std::uint8_t, 32> key{};
  ASSERT_TRUE(kvcore::hex_decode_into(rx.pairing_key(), key.data(), key.size()));
  const std::string kid = kvlink::key_id_text(key.data());
  ASSERT_NE(rx.feed_block(), nullptr);
  kvtest::TempDir dir;
  auto ask = [&](const std::string& message) {
    return last_recv(rx.login_script("seal " + message + "\nrecv\n"));
  };
  const std::string index = "{\"t\":\"edit.index\",\"v\":1}";

  // No editor block and no OBS: obs_closed.
  EXPECT_EQ(ask(index), refused("obs_closed"));
  {
    // A block of version 3: old_plugin.
    EditHost old(rx, dir.path(), {"--edit", "--edit-version", "3"});
    ASSERT_TRUE(old.ready);
    EXPECT_EQ(ask(index), refused("old_plugin"));
  }
  {
    // A block of another size: old_plugin too.
    EditHost small(rx, dir.path(), {"--edit", "--edit-size", "4096"});
    ASSERT_TRUE(small.ready);
    EXPECT_EQ(ask(index), refused("old_plugin"));
  }
  {
    EditHost host(rx, dir.path(), {"--edit"});
    ASSERT_TRUE(host.ready);
    // Without a grant the index is carried and answered; the items are refused and asked.
    EXPECT_EQ(ask(index), "{\"t\":\"edit.done\",\"v\":1}");
    const std::string taken = host.next("edit i ");
    EXPECT_NE(taken.find("{\"kid\":\"" + kid + "\",\"gen\":"), std::string::npos) << taken;
    EXPECT_NE(taken.find(",\"grant\":0,\"ggen\":0,"), std::string::npos) << taken;
    EXPECT_NE(taken.find(" | " + index), std::string::npos) << taken;
    EXPECT_EQ(ask("{\"t\":\"edit.items\",\"v\":1}"), refused("not_allowed"));
    ASSERT_TRUE(rx.wait_for("panel: http://127.0.0.1:", 20000)) << rx.output();
    kvtest::PanelClient panel(rx.data_dir());
    ASSERT_TRUE(panel.wait_for_files() && panel.visit());
    const std::string state = panel.api("GET", "/api/state").body;
    EXPECT_NE(state.find("\"edit\":{\"grant\":0,\"editing\":0,"), std::string::npos) << state;
    EXPECT_NE(state.find("\"asked\":1"), std::string::npos) << state;
    // The envelope: 16,383 bytes are carried, 16,384 are not.
    const std::string head = taken.substr(7, taken.find(" | ") - 7) + "\n";
    auto sized = [&](std::size_t total) {
      const std::string open = "{\"t\":\"edit.index\",\"v\":1", close = "}";
      return open + std::string(total - head.size() - open.size() - close.size(), ' ') + close;
    };
    EXPECT_EQ(ask(sized(16384)), refused("bad_field"));
    EXPECT_EQ(ask(sized(16383)), "{\"t\":\"edit.done\",\"v\":1}");
    // A silent host: timeout after the reply timeout.
    ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/edit-answer-edit.index", "silent"));
    EXPECT_EQ(ask(index), refused("timeout"));
    // A host answer that is no edit.* message is no answer either.
    ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/edit-answer-edit.index", "{\"t\":\"status\",\"v\":1}"));
    EXPECT_EQ(ask(index), refused("timeout"));
    // Its sequence word held odd for 60 ms: the relay polls on until the answer is whole.
    ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/edit-answer-edit.index", "odd {\"t\":\"edit.late\",\"v\":1}"));
    EXPECT_EQ(ask(index), "{\"t\":\"edit.late\",\"v\":1}");
    kvos::remove_file(dir.path() + "/edit-answer-edit.index");
  }
  EXPECT_EQ(rx.stop(), 0);

  // A grant on in the file before start: the grant word equals its generation after the first post.
  const std::string grants = rx.data_dir() + "/edit-grants.json";
  auto grant_on = [&](int generation) {
    return kvcore::write_file_atomic(
        grants, "{\"v\":1,\"next\":" + std::to_string(generation) + ",\"grants\":[{\"kid\":\"" + kid +
                    "\",\"generation\":" + std::to_string(generation) + ",\"on\":true,\"since\":1,\"scope\":3}]}\n");
  };
  ASSERT_TRUE(grant_on(7));
  ASSERT_TRUE(rx.start());
  ASSERT_NE(rx.feed_block(), nullptr);
  std::string name;
  {
    EditHost host(rx, dir.path(), {"--edit"});
    ASSERT_TRUE(host.ready);
    EXPECT_EQ(grant_word(), 0u);
    EXPECT_EQ(ask("{\"t\":\"edit.items\",\"v\":1}"), "{\"t\":\"edit.done\",\"v\":1}");
    const std::string taken = host.next("edit j ");
    EXPECT_NE(taken.find(",\"grant\":1,\"ggen\":7,"), std::string::npos) << taken;
    const std::size_t at = taken.find("\"name\":\"");
    ASSERT_NE(at, std::string::npos);
    name = taken.substr(at + 8, taken.find('"', at + 8) - at - 8);
    EXPECT_EQ(grant_word(), 7u);

    // edit.open is tracked; the sender's connection ends: edit.detach with the session's sid.
    const std::string opened = ask("{\"t\":\"edit.open\",\"v\":1}");
    ASSERT_EQ(opened.rfind("{\"t\":\"edit.open\",\"v\":1,\"sid\":\"", 0), 0u) << opened;
    const std::string sid = opened.substr(30, 16);
    const std::string detach = host.next("edit c ");
    EXPECT_NE(detach.find(" | {\"t\":\"edit.detach\",\"v\":1,\"sid\":\"" + sid + "\"}"), std::string::npos) << detach;
    EXPECT_NE(detach.find("\"local\":1"), std::string::npos) << detach;

    // edit.revoke: edit.revoked, the file says off, the word is 0 and the host was woken (which
    // also clears the sound-check clip word); the grant was on, so the session is stopped.
    {
      kvos::SharedMapping view = kvos::SharedMapping::open(kvedit::kEditBlockName, true, false);
      ASSERT_TRUE(view);
      kvbridge::rx_store(static_cast<kvedit::EditBlock*>(view.data())->clip_word, std::uint64_t{5});
    }
    EXPECT_EQ(ask("{\"t\":\"edit.revoke\",\"v\":1}"), "{\"t\":\"edit.revoked\",\"v\":1,\"grant\":false}");
    EXPECT_NE(kvtest::read_file(grants).find("\"on\":false"), std::string::npos) << kvtest::read_file(grants);
    EXPECT_EQ(grant_word(), 0u);
    {
      kvos::SharedMapping view = kvos::SharedMapping::open(kvedit::kEditBlockName, false, false);
      ASSERT_TRUE(view);
      EXPECT_EQ(kvbridge::rx_load(static_cast<const kvedit::EditBlock*>(view.data())->clip_word), 0u);
    }
    const std::string stop = host.next("edit c ");
    EXPECT_NE(stop.find(" | {\"t\":\"edit.stop\",\"v\":1}"), std::string::npos) << stop;
    EXPECT_EQ(ask("{\"t\":\"edit.items\",\"v\":1}"), refused("not_allowed"));
  }
  EXPECT_EQ(rx.stop(), 0);

  // A second paired PC, not the active one (paired while OBS does not read idle): not_active.
  ASSERT_TRUE(grant_on(9));
  ASSERT_TRUE(rx.start(30000, {"--pair"}));
  ASSERT_NE(rx.feed_block(), nullptr);
  ASSERT_TRUE(rx.wait_for("type this code:", 20000)) << rx.output();
  const std::string second = kvtest::LiveReceiver::result_field(rx.pair_with(rx.printed_code()), "key");
  ASSERT_EQ(second.size(), 64u) << rx.output();
  EXPECT_EQ(last_recv(rx.login_script("seal " + index + "\nrecv\n", second)), refused("not_active"));

  // Forgetting the PC in the panel stops an open session.
  EditHost host(rx, dir.path(), {"--edit"});
  ASSERT_TRUE(host.ready);
  ASSERT_TRUE(rx.wait_for("panel: http://127.0.0.1:", 20000)) << rx.output();  // this run's panel files
  kvtest::PanelClient panel(rx.data_dir());
  ASSERT_TRUE(panel.wait_for_files() && panel.visit());
  const std::string flag = dir.path() + "/opened", done = dir.path() + "/done";
  std::vector<std::string> held;
  std::thread editor([&] {
    held = rx.login_script("seal {\"t\":\"edit.open\",\"v\":1}\nrecv\ntouch " + flag + "\nwaitfile " + done + "\n");
  });
  const bool reached = kvtest::wait_for_file(flag, 60000);
  if (reached) {
    const std::string state = panel.api("GET", "/api/state").body;
    EXPECT_NE(state.find("\"edit\":{\"grant\":1,\"editing\":1,\"by\":\"" + name + "\",\"since\":"), std::string::npos)
        << state;
    EXPECT_EQ(panel.api("POST", "/api/forget", "{\"name\":\"" + name + "\"}").body, "{\"ok\":1}");
    // The forget also closes the PC's connections, whose end may send edit.detach first.
    EXPECT_FALSE(host.next_holding("edit c {\"kid\":\"\",\"gen\":0,\"grant\":0,\"ggen\":0,\"name\":\"\",\"local\":1} | "
                                   "{\"t\":\"edit.stop\",\"v\":1}").empty());
    EXPECT_EQ(kvtest::read_file(grants).find(kid), std::string::npos);
  }
  kvtest::write_file(done, "");
  editor.join();
  ASSERT_TRUE(reached);
  EXPECT_EQ(last_recv(held).rfind("{\"t\":\"edit.open\"", 0), 0u);
  EXPECT_EQ(rx.stop(), 0);
}

// Decodes the reply's JPEG with the ffmpeg command line and compares it with the host's pattern:
// the mean error per channel value in `mean`, the largest in `most`.
bool decoded_matches_pattern(const std::string& jpg_b64, int w, int h, const std::string& dir, double& mean,
                             int& most) {
  std::string jpg;
  if (!kvcore::base64_decode(jpg_b64, jpg, 1u << 20)) return false;
  const std::string in = dir + "/frame.jpg", out = dir + "/frame.rgb";
  kvtest::write_file(in, jpg);
  kvtest::Child ffmpeg({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", in, "-f", "rawvideo", "-pix_fmt", "rgb24", out});
  if (ffmpeg.wait(60000) != 0) return false;
  const std::string rgb = kvtest::read_file(out);
  if (rgb.size() != static_cast<std::size_t>(w) * h * 3) return false;
  double total = 0;
  most = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t want[3];
      kvtest::edit_frame_pattern(w, h, x, y, want);
      for (int c = 0; c < 3; ++c) {
        const int d = std::abs(static_cast<int>(static_cast<std::uint8_t>(rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c])) - want[c]);
        total += d;
        most = std::max(most, d);
      }
    }
  mean = total / (static_cast<double>(w) * h * 3);
  return true;
}

TEST(E2E, EditFramesArriveAsJpegsOfTheHostsPicture) {
  kvtest::LiveReceiver rx("edit-frames", kvtest::LiveReceiverOptions{"", {"--ui"}, {}, {}});
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  std::array<std::uint8_t, 32> key{};
  ASSERT_TRUE(kvcore::hex_decode_into(rx.pairing_key(), key.data(), key.size()));
  const std::string kid = kvlink::key_id_text(key.data());
  EXPECT_EQ(rx.stop(), 0);
  ASSERT_TRUE(kvcore::write_file_atomic(rx.data_dir() + "/edit-grants.json",
                                        "{\"v\":1,\"next\":4,\"grants\":[{\"kid\":\"" + kid +
                                            "\",\"generation\":4,\"on\":true,\"since\":1,\"scope\":3}]}\n"));
  ASSERT_TRUE(rx.start());
  ASSERT_NE(rx.feed_block(), nullptr);
  kvtest::TempDir dir;
  EditHost host(rx, dir.path(), {"--edit"});
  ASSERT_TRUE(host.ready);
  // At most two frame requests a second are carried: each ask waits until a second has passed
  // since the one before last.
  std::vector<std::chrono::steady_clock::time_point> asked;
  auto ask = [&](const std::string& message) {
    if (asked.size() >= 2)
      while (std::chrono::steady_clock::now() - asked[asked.size() - 2] < std::chrono::milliseconds(1100))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    asked.push_back(std::chrono::steady_clock::now());
    return last_recv(rx.login_script("seal " + message + "\nrecv\n"));
  };
  using kvobsimport::Json;
  const std::string scene = "6a1f0c2e-93d4-4b7e-a5f8-0123456789ab";
  const struct {
    const char* what;
    std::string request, key;
    int w, h;
    bool program;
  } cases[] = {
      {"program output", "{\"t\":\"edit.frame\",\"v\":1}", "00000000-0000-4000-8000-00000000f00d", 640, 360, true},
      {"one scene", "{\"t\":\"edit.frame\",\"v\":1,\"scene\":\"" + scene + "\"}", scene, 320, 180, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = ask(c.request);
    const Json j = kvobsimport::json_try_parse(reply);
    ASSERT_EQ(j.member("t").as_string(), "edit.frame") << reply.substr(0, 200);
    EXPECT_EQ(j.member("scene").as_string(), c.key);
    EXPECT_EQ(j.member("rev").as_string().rfind("1.", 0), 0u);
    EXPECT_EQ(j.member("w").as_rounded_int(), c.w);
    EXPECT_EQ(j.member("h").as_rounded_int(), c.h);
    EXPECT_EQ(j.member("program").kind == Json::k_bool, c.program);
    EXPECT_LE(reply.size(), 65536u);
    double mean = 0;
    int most = 0;
    ASSERT_TRUE(decoded_matches_pattern(j.member("jpg").as_string(), c.w, c.h, dir.path(), mean, most));
    EXPECT_LT(mean, 3.0);
    EXPECT_LT(most, 48);
    EXPECT_FALSE(host.next_holding("| " + c.request).empty());
  }
  // The host's own "none" passes; an answer that is no JSON, or names another scene, gives "wait".
  const std::string wait = "{\"t\":\"edit.frame\",\"v\":1,\"none\":true,\"why\":\"wait\"}";
  const std::string answer_file = dir.path() + "/edit-answer-edit.frame";
  const struct {
    const char* answer;
    std::string reply;
  } answers[] = {
      {"{\"t\":\"edit.frame\",\"v\":1,\"none\":true,\"why\":\"hidden\"}",
       "{\"t\":\"edit.frame\",\"v\":1,\"none\":true,\"why\":\"hidden\"}"},
      {"{\"t\":\"edit.frame\",\"v\":1,\"scene\":", wait},
      {"{\"t\":\"edit.frame\",\"v\":1,\"scene\":\"6a1f0c2e-93d4-4b7e-a5f8-0123456789ac\",\"fid\":1}", wait},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.answer);
    ASSERT_TRUE(kvcore::write_file_atomic(answer_file, a.answer));
    EXPECT_EQ(ask(cases[1].request), a.reply);
  }
  EXPECT_EQ(rx.stop(), 0);
}

}  // namespace
