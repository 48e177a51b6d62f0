#include "receiver/link/edit_grants.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace {

class EditGrantRevocation : public ::testing::Test {
 protected:
  EditGrantRevocation() : block(k_words, 0) {
    auto& s = store();
    std::lock_guard<std::mutex> l(s.mutex);
    s.path = dir.file("edit-grants.json");
    s.record = {};
    s.loaded = false;
    auto& r = kvlink::edit_relay_services();
    r = {};
    r.open_edit_block = [this](kvlink::EditBlockView& v) {
      v.base = reinterpret_cast<std::uint8_t*>(block.data());
      v.size = block.size() * 8;
      v.close = [this] { ++closes; };
      return true;
    };
    r.wake_edit_host = [this] { ++wakes; };
    r.session_busy = [this] { return busy.load(); };
    r.stop_session = [this] { ++stops; };
    block[kvlink::k_edit_block_word_a / 8] = 11;
    block[kvlink::k_edit_block_word_b / 8] = 22;
  }
  ~EditGrantRevocation() override {
    while (kvlink::edit_stop_threads_running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kvlink::edit_relay_services() = {};
    std::lock_guard<std::mutex> l(store().mutex);
    store().path.clear();
    store().loaded = false;
  }
  static kvlink::EditGrants& store() { return kvlink::edit_grants_store(); }
  void wait_stops() {
    while (kvlink::edit_stop_threads_running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  static constexpr std::size_t k_words = (kvlink::k_edit_block_min_size + 7) / 8;
  kvtest::TempDir dir;
  std::vector<std::uint64_t> block;
  std::atomic<int> closes{0}, wakes{0}, stops{0};
  std::atomic<bool> busy{false};
};

const char* k_grants =
    "{\"v\":1,\"next\":3,\"grants\":[{\"kid\":\"aaaaaaaaaaaaaaaa\",\"scope\":\"scenes\",\"generation\":1,"
    "\"on\":true,\"since\":5},{\"kid\":\"bbbbbbbbbbbbbbbb\",\"scope\":\"scenes\",\"generation\":2,\"on\":false,"
    "\"since\":6}]}";

TEST_F(EditGrantRevocation, AGrantThatWasOnIsRemovedAndItsSessionStopped) {
  kvtest::write_file(dir.file("edit-grants.json"), k_grants);
  kvlink::revoke_edit_grant("aaaaaaaaaaaaaaaa");
  wait_stops();
  const std::string text = kvtest::read_file(dir.file("edit-grants.json"));
  EXPECT_EQ(text.find("aaaaaaaaaaaaaaaa"), std::string::npos);
  EXPECT_NE(text.find("bbbbbbbbbbbbbbbb"), std::string::npos);
  EXPECT_EQ(block[kvlink::k_edit_block_word_a / 8], 0u);
  EXPECT_EQ(block[kvlink::k_edit_block_word_b / 8], 0u);
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(stops.load(), 1);  // the grant was on, though no session ran
}

TEST_F(EditGrantRevocation, WithoutAGrantTheBlockIsStillClearedAndNoFileChanges) {
  kvtest::write_file(dir.file("edit-grants.json"), k_grants);
  kvlink::revoke_edit_grant("cccccccccccccccc");
  wait_stops();
  EXPECT_EQ(kvtest::read_file(dir.file("edit-grants.json")), k_grants);
  EXPECT_EQ(block[kvlink::k_edit_block_word_a / 8], 0u);
  EXPECT_EQ(stops.load(), 0);
  // A running session is stopped even for a PC without a grant that is on.
  busy = true;
  kvlink::revoke_edit_grant("bbbbbbbbbbbbbbbb");
  wait_stops();
  EXPECT_EQ(stops.load(), 1);
}

TEST_F(EditGrantRevocation, AnUnreadableFileIsSetAsideAndEveryGrantTurnedOff) {
  kvtest::write_file(dir.file("edit-grants.json"), "{broken");
  kvlink::revoke_edit_grant("aaaaaaaaaaaaaaaa");
  EXPECT_TRUE(kvtest::exists(dir.file("edit-grants.json.revoked")));
  EXPECT_FALSE(kvtest::exists(dir.file("edit-grants.json")));
  auto& s = store();
  std::lock_guard<std::mutex> l(s.mutex);
  EXPECT_TRUE(kvlink::clear_revoked_marker(s));
  EXPECT_FALSE(kvtest::exists(dir.file("edit-grants.json.revoked")));
  EXPECT_TRUE(kvlink::clear_revoked_marker(s));
}

TEST_F(EditGrantRevocation, InPlaceWriteNeedsAnExistingFile) {
  auto& s = store();
  std::lock_guard<std::mutex> l(s.mutex);
  EXPECT_FALSE(kvlink::write_grants_in_place(s));
  kvtest::write_file(dir.file("edit-grants.json"), std::string(500, ' '));
  s.record.grants.push_back({"dddddddddddddddd", "scenes", 4, true, 9});
  EXPECT_TRUE(kvlink::write_grants_in_place(s));
  EXPECT_EQ(kvtest::read_file(dir.file("edit-grants.json")), kvlink::EditGrants::to_json(s.record));
}

}  // namespace
