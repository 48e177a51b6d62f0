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

#include "platform/file.h"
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
#include "testing/chromium.h"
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
    held = rx.login_script("seal {\"t\":\"edit.open\",\"v\":1}\nrecv\ntouch " + kvtest::peer_path(flag) +
                          "\nwaitfile " + kvtest::peer_path(done) + "\n");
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
    // Stamped once the answer is back: the relay took the request before that, however long the
    // script took to start and connect, so the spacing it sees is never shorter than the test's.
    std::string reply = last_recv(rx.login_script("seal " + message + "\nrecv\n"));
    asked.push_back(std::chrono::steady_clock::now());
    return reply;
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

using kvtest::curl;
using kvtest::CurlReply;

TEST(E2E, EditPanelRoutesDriveTheEditorHost) {
  kvtest::LiveReceiver rx("edit-panel", kvtest::LiveReceiverOptions{"", {"--ui"}, {}, {}});
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.wait_for("panel: http://127.0.0.1:", 20000)) << rx.output();
  {
    kvtest::PanelClient unpaired(rx.data_dir());
    ASSERT_TRUE(unpaired.wait_for_files() && unpaired.visit());
    const CurlReply r = curl(unpaired, "POST", "/api/edit-grant", "{\"on\":true}");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "{\"error\":\"Pair your Gaming PC first.\",\"code\":\"not_paired\"}");
    EXPECT_EQ(curl(unpaired, "GET", "/api/edit-grant").body, "{\"name\":\"\",\"on\":false,\"since\":0}");
  }
  ASSERT_TRUE(rx.pair_and_login());
  kvtest::TempDir dir;
  EditHost host(rx, dir.path(), {"--edit"});
  ASSERT_TRUE(host.ready);
  kvtest::PanelClient panel(rx.data_dir());
  ASSERT_TRUE(panel.wait_for_files() && panel.visit());
  const std::string state = panel.api("GET", "/api/state").body;
  const std::size_t w = state.find("\"who\":");
  ASSERT_NE(w, std::string::npos) << state;
  const std::string who = state.substr(w + 6, state.find_first_not_of("0123456789", w + 6) - w - 6);
  const std::string other = who == "1" ? "2" : "1";

  CurlReply r = curl(panel, "GET", "/api/edit-grant");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"on\":false,\"since\":0}"), std::string::npos) << r.body;
  r = curl(panel, "POST", "/api/edit-grant", "{\"on\":true,\"who\":" + other + "}");
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("\"code\":\"changed\""), std::string::npos) << r.body;
  r = curl(panel, "POST", "/api/edit-grant", "{\"on\":true,\"who\":" + who + "}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.rfind("{\"ok\":1,\"name\":", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("\"on\":true"), std::string::npos) << r.body;
  EXPECT_NE(panel.api("GET", "/api/state").body.find("\"edit\":{\"grant\":1,"), std::string::npos);
  EXPECT_EQ(curl(panel, "POST", "/api/edit-grant", "{\"on\":false}" + std::string(245, ' ')).status, 413);
  EXPECT_EQ(curl(panel, "POST", "/api/edit-grant", "{\"on\":false,\"who\":12345678901234567890}").status, 400);
  // Off with any who; the host is told to stop.
  r = curl(panel, "POST", "/api/edit-grant", "{\"on\":false,\"who\":" + other + "}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(host.next_holding("| {\"t\":\"edit.stop\",\"v\":1}").empty());
  EXPECT_NE(kvtest::read_file(rx.data_dir() + "/edit-grants.json").find("\"on\":false"), std::string::npos);

  r = curl(panel, "POST", "/api/edit-stop");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":1}");
  EXPECT_FALSE(host.next_holding("| {\"t\":\"edit.stop\",\"v\":1}").empty());

  // Restore: refused while the gaming PC edits, and the host sees nothing of it.
  const std::string ck = "{\"ck\":\"20261227-040000-0badf00d\"}";
  ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/edit-state",
                                        "{\"state\":\"idle\",\"editing\":true,\"by\":\"Gaming PC\",\"since\":5,\"nolink\":0}"));
  // The panel's state shows the host's editing once the stand-in has published it.
  bool editing = false;
  for (int i = 0; i < 200 && !editing; ++i) {
    editing = panel.api("GET", "/api/state").body.find("\"edit\":{\"grant\":0,\"editing\":1,") != std::string::npos;
    if (!editing) host.next_holding("edit woken", 1000);
  }
  ASSERT_TRUE(editing);
  r = curl(panel, "POST", "/api/edit-restore", ck);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"Stop adjusting first.\",\"code\":\"editing\"}");
  kvos::remove_file(dir.path() + "/edit-state");
  EXPECT_EQ(curl(panel, "POST", "/api/edit-restore", "{\"ck\":\"nope\"}").status, 400);

  // Links: 40 sources give the first 32 and "more".
  std::string list = "{\"t\":\"edit.links\",\"v\":1,\"list\":[";
  for (int i = 0; i < 40; ++i)
    list += std::string(i ? "," : "") + "{\"uuid\":\"" + std::string(34, 'b') + (i < 10 ? "0" : "") + std::to_string(i) +
            "\",\"name\":\"Browser " + std::to_string(i) + "\"}";
  list += "],\"more\":8}";
  ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/edit-answer-edit.links", list));
  r = curl(panel, "GET", "/api/edit-links");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Browser 31\"}],\"more\":8}"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("Browser 32"), std::string::npos);
  // The restore refused above never reached the host: the next request it took is the links one.
  const std::string taken = host.next_holding(" | {");
  EXPECT_NE(taken.find("| {\"t\":\"edit.links\",\"v\":1}"), std::string::npos) << taken;

  // Paste: 2304 bytes are carried, 2305 are too long; the host's refusals by their code.
  const std::string source(36, 'd');
  auto paste = [&](std::size_t total) {
    const std::string head = "{\"source\":\"" + source + "\",\"link\":\"https://", tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'l') + tail;
  };
  const struct {
    const char* answer;
    std::string body;
    int status;
  } pastes[] = {
      {"{\"t\":\"edit.pasted\",\"v\":1}", paste(2304) , 400},  // a link of 2,238 bytes + https://... is over 2048
      {"{\"t\":\"edit.pasted\",\"v\":1}", paste(2000), 200},
      {"{\"t\":\"edit.refused\",\"v\":1,\"code\":\"range\"}", paste(100), 400},
      {"{\"t\":\"edit.refused\",\"v\":1,\"code\":\"locked\"}", paste(100), 409},
      {"{\"t\":\"edit.refused\",\"v\":1,\"code\":\"gone\"}", paste(100), 409},
      {"{\"t\":\"edit.pasted\",\"v\":1}", paste(2305), 413},
  };
  for (const auto& p : pastes) {
    SCOPED_TRACE(p.answer);
    ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/edit-answer-edit.paste", p.answer));
    EXPECT_EQ(curl(panel, "POST", "/api/edit-paste", p.body).status, p.status);
  }
  const std::string exact = "{\"source\":\"" + source + "\",\"link\":\"" + std::string(2048, 'l') + "\"}" +
                            std::string(2304 - 2048 - 36 - 23, ' ');
  ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/edit-answer-edit.paste", "{\"t\":\"edit.pasted\",\"v\":1}"));
  EXPECT_EQ(curl(panel, "POST", "/api/edit-paste", exact).status, 200);
  // Once answered, the pasted link is gone from the block every program of this user can map.
  EXPECT_EQ(curl(panel, "POST", "/api/edit-paste",
                 "{\"source\":\"" + source + "\",\"link\":\"https://example.invalid/p?q=1\"}")
                .status,
            200);
  {
    kvos::SharedMapping block = kvos::SharedMapping::open(kvedit::kEditBlockName, false, true);
    ASSERT_TRUE(block && block.size() >= sizeof(kvedit::EditBlock));
    const auto* edit = static_cast<const kvedit::EditBlock*>(block.data());
    const std::string room(edit->request.text, kvedit::kRequestRoom);
    EXPECT_EQ(room.find("example.invalid"), std::string::npos);
    EXPECT_EQ(room.find("edit.paste"), std::string::npos);
    EXPECT_EQ(room.find(std::string(64, 'l')), std::string::npos);
  }

  // The host's other answers become the panel's errors.
  const struct {
    const char* answer;
    int status;
    const char* body;
  } errors[] = {
      {"{\"t\":\"edit.refused\",\"v\":1,\"code\":\"output\",\"which\":\"stream\"}", 409,
       "{\"error\":\"Not now.\",\"code\":\"output\",\"which\":\"other_output\"}"},
      {"{\"t\":\"edit.refused\",\"v\":1,\"code\":\"abcdefghijklmnopqrstuvwxy\"}", 409,
       "{\"error\":\"Not now.\",\"code\":\"refused\"}"},
      {"{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\"}", 501,
       "{\"error\":\"This isn't in your Korvanel yet. Your backup stays on this PC.\",\"code\":\"not_available\"}"},
      {"silent", 504, "{\"error\":\"OBS didn't answer. Check OBS before trying again.\",\"code\":\"timeout\"}"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.answer);
    ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/edit-answer-edit.stop", e.answer));
    r = curl(panel, "POST", "/api/edit-stop");
    EXPECT_EQ(r.status, e.status);
    EXPECT_EQ(r.body, e.body);
  }
  kvos::remove_file(dir.path() + "/edit-answer-edit.stop");

  // Grants that cannot be saved (a folder stands where the file goes): on fails, off is done
  // but not saved.
  const std::string grants = rx.data_dir() + "/edit-grants.json";
  auto unsavable = [&](bool on) {
    kvos::remove_file(grants);
    EXPECT_TRUE(kvos::make_dir(grants));
    const CurlReply c = curl(panel, "POST", "/api/edit-grant", std::string("{\"on\":") + (on ? "true" : "false") +
                                                                   ",\"who\":" + who + "}");
    kvos::remove_dir(grants);
    return c;
  };
  r = unsavable(true);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body, "{\"error\":\"Couldn't save this on your Streaming PC. Try again.\",\"code\":\"storage\"}");
  EXPECT_EQ(curl(panel, "POST", "/api/edit-grant", "{\"on\":true,\"who\":" + who + "}").status, 200);
  r = unsavable(false);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("\"code\":\"storage\",\"off\":1}"), std::string::npos) << r.body;
  EXPECT_EQ(rx.stop(), 0);
}

// The walker's next line that is no "seen"/"opened" progress line; empty when it stopped talking.
std::string walker_line(kvtest::Child& walker, std::string* all) {
  while (std::optional<std::string> line = walker.read_line(120000)) {
    *all += *line + "\n";
    if (line->rfind("seen ", 0) != 0 && *line != "opened") return *line;
  }
  return {};
}

TEST(E2E, EditCardWalkThroughAsANewUser) {
  if (kvtest::chromium_program().empty()) GTEST_SKIP() << "Debian's chromium is not installed (tools/deps.sh)";
  kvos::FileInfo info;
  if (!kvos::path_info("/usr/bin/chromedriver", true, &info)) GTEST_SKIP() << "chromium-driver is not installed (tools/deps.sh)";
  kvtest::LiveReceiver rx("edit-card", kvtest::LiveReceiverOptions{"", {"--ui"}, {}, {}});
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  ASSERT_TRUE(rx.wait_for("panel: http://127.0.0.1:", 20000)) << rx.output();
  kvtest::TempDir dir, work, profile;
  EditHost host(rx, dir.path(), {"--edit"});
  ASSERT_TRUE(host.ready);
  kvtest::PanelClient panel(rx.data_dir());
  ASSERT_TRUE(panel.wait_for_files() && panel.visit());
  const std::string grant = panel.api("GET", "/api/edit-grant").body;
  const std::size_t at = grant.find("\"name\":\"");
  ASSERT_NE(at, std::string::npos) << grant;
  const std::string name = grant.substr(at + 8, grant.find('"', at + 8) - at - 8);
  ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/edit-answer-edit.restore", "{\"t\":\"edit.restored\",\"v\":1}"));
  ASSERT_TRUE(kvcore::write_file_atomic(
      dir.path() + "/edit-answer-edit.links",
      "{\"t\":\"edit.links\",\"v\":1,\"list\":[{\"uuid\":\"" + std::string(36, 'a') + "\",\"name\":\"Overlay\"},{\"uuid\":\"" +
          std::string(36, 'b') + "\",\"name\":\"Chat box\"}]}"));
  ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/edit-answer-edit.paste", "{\"t\":\"edit.pasted\",\"v\":1}"));

  const std::string shot = kvtest::build_dir() + "/edit-card.png";
  const std::string url = "http://127.0.0.1:" + std::to_string(panel.port()) + "/live.html?k=" + panel.key();
  const std::string steps =
      "open\t" + url + "\n" + "wait\tedit-state\tControl is off.\n" + "wait\tedit-name\t" + name + "\n" +
      "click\tedit-switch\n" + "wait\tkv-msg\tControl is on.\n" + "wait\tedit-state\tNobody is adjusting your scenes now.\n" +
      // The gaming PC opens a session: the card shows who edits and the checkpoint; restoring now is
      // refused with the server's own sentence.
      "waitfile\t" + kvtest::peer_path(work.file("opened")) + "\n" + "wait\tedit-state\t" + name + " is adjusting your scenes\n" +
      "wait\tedit-ck\tCheckpoint 20261227-040000-0badf00d was saved when editing began.\n" +
      "click\tbtn-edit-restore\n" + "wait\tkv-msg\tStop adjusting first.\n" + "shot\t" + shot + "\n" +
      "click\tbtn-edit-stop\n" + "wait\tkv-msg\tEditing stopped.\n" +
      "wait\tedit-state\tNobody is adjusting your scenes now.\n" + "click\tbtn-edit-restore\n" +
      "wait\tkv-msg\tThe opening checkpoint is restored.\n" +
      // The browser sources with a web link, and a link pasted into one; a second paste is refused.
      "click\tbtn-edit-links\n" + "wait\tedit-links\tChat box\n" + "set\tedit-link-0\thttps://example.org/overlay\n" +
      "click\tedit-paste-0\n" + "wait\tkv-msg\tThe link is in Overlay.\n" + "waitfile\t" + kvtest::peer_path(work.file("locked")) + "\n" +
      "set\tedit-link-1\thttps://example.org/chat\n" + "click\tedit-paste-1\n" +
      "wait\tkv-msg\tThis source already has a link. Change it in OBS on this PC.\n" +
      "click\tedit-switch\n" + "wait\tkv-msg\tControl is off.\n" + "wait\tedit-state\tControl is off.\n";
  kvtest::write_file(work.file("steps"), steps);
  std::vector<std::string> argv = {"/usr/bin/python3", kvtest::LiveReceiver::peer_script("panel_walk.py"), work.file("steps")};
  for (const std::string& f : kvtest::chromium_test_flags(profile.path())) argv.push_back(f);
  kvtest::Child walker(argv);
  std::string said;

  // The switch sent the who it showed: the grant is on for this PC.
  bool on = false;
  for (int i = 0; i < 240 && !on; ++i) {
    on = panel.api("GET", "/api/state").body.find("\"edit\":{\"grant\":1,") != std::string::npos;
    if (!on) host.next_holding("edit woken", 1000);
  }
  ASSERT_TRUE(on) << said;
  const std::string flag = work.file("sent"), done = work.file("done");
  std::vector<std::string> held;
  std::thread editor([&] {
    held = rx.login_script("seal {\"t\":\"edit.open\",\"v\":1}\nrecv\ntouch " + kvtest::peer_path(flag) +
                          "\nwaitfile " + kvtest::peer_path(done) + "\n");
  });
  const bool opened = kvtest::wait_for_file(flag, 60000);
  kvtest::write_file(work.file("opened"), "");
  if (opened) {
    // The first paste is answered and done before the host's next answer is changed.
    EXPECT_TRUE(rx.wait_for("edit paste ok", 120000)) << rx.output();
    ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/edit-answer-edit.paste",
                                          "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"locked\"}"));
  }
  kvtest::write_file(work.file("locked"), "");
  EXPECT_EQ(walker_line(walker, &said), "shot " + shot) << said;
  EXPECT_EQ(walker_line(walker, &said), "walked") << said;
  EXPECT_EQ(walker.wait(30000), 0) << said;
  kvtest::write_file(done, "");
  editor.join();
  ASSERT_TRUE(opened);
  EXPECT_TRUE(kvtest::exists(shot));
  EXPECT_NE(kvtest::read_file(rx.data_dir() + "/edit-grants.json").find("\"on\":false"), std::string::npos);
  EXPECT_EQ(rx.stop(), 0);
}

}  // namespace
