/*
 * Checks the pairing code at three levels: single functions on a local State, a local PeerRegistry
 * over socket pairs, and the panel requests through the process-wide pairing store. The
 * PanelChoice fixture starts with A, B and C saved and A active. Its stored_names() reads the list
 * back through a second store, so what is on disk is checked apart from what is in memory. Hooks,
 * stores and the peer registry outlive a test, so several tests clear what they set there.
 */
#include "receiver/link/paired_pcs.h"

#include <gtest/gtest.h>

#include "receiver/core/files.h"
#include "receiver/link/edit_grants.h"
#include "receiver/link/link_test_support.h"
#include "receiver/link/pairing_keys.h"
#include "receiver/link/pairing_test_support.h"

namespace {

kvrx::PairingRecord record(const std::string& name, std::uint8_t seed) {
  kvrx::PairingRecord r;
  r.name = name;
  r.key.fill(seed);
  // The key id comes from the key alone, so a test can rebuild a PC's id from the same seed.
  r.kid = kvlink::key_id_text(r.key.data());
  return r;
}

std::vector<std::string> names(kvrx::State& st) {
  std::vector<std::string> n;
  for (const auto& r : st.paired_pcs) n.push_back(r.name);
  return n;
}

TEST(PcNames, Cleaning) {
  struct Case {
    std::string in, out;
  };
  // The limit is 63 bytes, not characters: 62 letters and a two-byte character make 64, so that
  // character goes whole, while 61 and the same character fit exactly and only the "b" is lost.
  // 0x7f stays, as the filter drops only bytes below 0x20, quotes and backslashes.
  const Case cases[] = {
      {"\x01\x02\t\n\x1f", "PC"},
      {"", "PC"},
      {"St\"u\\dio", "Studio"},
      {std::string(70, 'x'), std::string(63, 'x')},
      {std::string(62, 'a') + "\xc3\xa9", std::string(62, 'a')},        // never cut inside a character
      {std::string(61, 'a') + "\xc3\xa9" "b", std::string(61, 'a') + "\xc3\xa9"},
      {"Caf\xc3\xa9 \x7f", "Caf\xc3\xa9 \x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(kvlink::clean_pc_name(c.in), c.out) << c.in;
}

TEST(ActivePc, MakeActiveMovesOneRecordToTheFront) {
  kvrx::State st;
  for (const char* n : {"A", "B", "C", "D"}) st.paired_pcs.push_back(record(n, static_cast<std::uint8_t>(n[0])));
  // Index 4 is one past the last record: nothing moves, and the generation stays 0, which is why
  // it is 1 after the valid call below.
  kvlink::make_active_pc(st, 4);
  EXPECT_EQ(names(st), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_FALSE(st.paired);
  kvlink::make_active_pc(st, 2);
  EXPECT_EQ(names(st), (std::vector<std::string>{"C", "A", "B", "D"}));
  EXPECT_TRUE(st.paired);
  EXPECT_EQ(st.active_name, "C");
  EXPECT_EQ(st.active_pairing_key, record("C", 'C').key);
  EXPECT_EQ(st.pairing_generation, 1u);
}

TEST(ActivePc, AChangeOfTheActivePcSupersedesAPendingSafeCue) {
  kvrx::State st;
  st.paired_pcs.push_back(record("A", 'A'));
  st.cue_number = 7;
  st.cue_until_ns = 123;
  st.cue_time = 4.5;
  st.cue_sender = true;
  int resets = 0;
  kvlink::pairing_services().brb_reset = [&](kvrx::State&) { ++resets; };
  kvlink::make_active_pc(st, 0);
  // The hook holds a reference to a local counter, so it must be gone before the test returns.
  kvlink::pairing_services().brb_reset = nullptr;
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(st.cue_number, 0u);
  EXPECT_EQ(st.cue_result, 2);
  EXPECT_EQ(st.cue_until_ns, 0);
  EXPECT_EQ(st.cue_time, 0);
  EXPECT_FALSE(st.cue_sender);
  EXPECT_GT(st.pc_switch_at, 0);
  // Set back to 0 so that a wrongly written 2 would show.
  st.cue_result = 0;
  kvlink::brb_mapping_reset(st);  // nothing pending: no outcome is written
  EXPECT_EQ(st.cue_result, 0);
  // One step from make_active_pc and one from the direct reset.
  EXPECT_EQ(st.pairing_generation, 2u);
}

TEST(ActivePc, ARefusalOnAnotherConnectionKeepsALoggedInState) {
  kvrx::State st;
  st.paired_pcs.push_back(record("A", 1));
  const std::string kid = st.paired_pcs[0].kid;
  st.pairing_generation = 3;
  kvlink::note_active_link(st, kid, 7, 4, 3);
  // Generation -1 skips the generation check, so it is the differing connection that keeps the
  // stored 4 in place.
  kvlink::note_active_link(st, kid, 8, -2, -1);
  EXPECT_EQ(st.link_status_code, 4);
  EXPECT_EQ(st.link_status_conn, 7);
  // The connection that logged in may report its own end.
  kvlink::note_active_link(st, kid, 7, -2, -1);
  EXPECT_EQ(st.link_status_code, -2);
  // State 3 would be stored if it got past the first checks, so these two calls show that the
  // generation and the key id each stop a report.
  kvlink::note_active_link(st, kid, 9, 3, 2);            // an older generation
  kvlink::note_active_link(st, "0000000000000000", 9, 3, -1);  // not the active PC
  EXPECT_EQ(st.link_status_code, -2);
}

TEST(PeerRegistry, CloseOlderLinksShutsEachSocketOnceBelowTheLimit) {
  kvlink::PeerRegistry reg;
  std::vector<kvlinktest::SocketPair> pairs;
  for (int i = 0; i < 4; ++i) pairs.push_back(kvlinktest::make_pair());
  const auto h2 = reg.register_link(1, "k1", 2, pairs[0].server.handle());
  const auto h3 = reg.register_link(2, "k1", 3, pairs[1].server.handle());
  const auto h4 = reg.register_link(3, "k1", 4, pairs[2].server.handle());
  const auto other = reg.register_link(4, "k2", 2, pairs[3].server.handle());
  // Levels 2 and 3 are below the limit and are shut; level 4 equals it and stays, and "k2" is
  // another key id.
  EXPECT_EQ(reg.close_older_links("k1", 4), 2);
  // Both matching entries already carry the closed flag, so none is counted again.
  EXPECT_EQ(reg.close_older_links("k1", 4), 0);
  EXPECT_TRUE(h2.closed());
  EXPECT_TRUE(h3.closed());
  EXPECT_FALSE(h4.closed());
  EXPECT_FALSE(other.closed());
  bool closed = false;
  kvlinktest::read_until_quiet(pairs[0].client, 1000, &closed);
  EXPECT_TRUE(closed);
  // Shutting a socket does not remove its entry; that is left to unregister_link.
  EXPECT_EQ(reg.size(), 4u);
  reg.unregister_link(2);
  EXPECT_EQ(reg.size(), 3u);
  // Comparing addresses shows that one name gives one mutex, even after other names are added.
  EXPECT_EQ(&reg.named_lock("k1"), &reg.named_lock("k1"));
  EXPECT_NE(&reg.named_lock("k1"), &reg.named_lock("k2"));
}

class PanelChoice : public ::testing::Test {
 protected:
  PanelChoice() : h(false) {
    kvlink::pairing_store() .set_folder_for_test(kvcore::data_dir());
    EXPECT_TRUE(kvlink::pairing_store().save_pairing_list(h.st, {record("A", 1), record("B", 2), record("C", 3)}));
    std::lock_guard<std::mutex> l(h.st.mutex);
    // Index 0 keeps the order but sets paired, without which choosing A again would count as a
    // real change.
    kvlink::make_active_pc(h.st, 0);
  }
  // The store is shared by the whole process, so a later test must not inherit this folder.
  ~PanelChoice() override { kvlink::pairing_store().set_folder_for_test({}); }
  std::vector<std::string> stored_names() {
    kvrx::State st;
    // A new store and a new State hold nothing from memory, so the names can only come from what
    // was saved.
    kvlink::PairingStore fresh;
    fresh.load(st);
    return names(st);
  }
  kvlinktest::PairingHarness h;
};

TEST_F(PanelChoice, SetActiveSavesTheNewOrderFirst) {
  EXPECT_EQ(kvlink::set_active_pc(h.st, "Z").status, 404);
  auto r = kvlink::set_active_pc(h.st, "C");
  EXPECT_EQ(r.body, "{\"ok\":1}");
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"C", "A", "B"}));
  {
    std::lock_guard<std::mutex> l(h.st.mutex);
    EXPECT_EQ(names(h.st), (std::vector<std::string>{"C", "A", "B"}));
    EXPECT_EQ(h.st.active_name, "C");
    EXPECT_EQ(h.st.feed_state, 2);
  }
  // The 404 for "Z" told the feed side nothing, and neither did the fixture's make_active_pc; only
  // the change to C counts.
  EXPECT_EQ(h.sender_changes.load(), 1);

  // A save that fails changes nothing in memory.
  kvtest::Child holder({kvtest::helper_program("kv_file_tool"), "hold-lock", kvcore::data_dir(), "rxpair-write.lock",
                        "20000"});
  // The request must wait until the other process holds the lock, or the save could still succeed.
  ASSERT_EQ(holder.read_line(), "locked");
  r = kvlink::set_active_pc(h.st, "B");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Could not save the active gaming PC.\"}");
  std::lock_guard<std::mutex> l(h.st.mutex);
  EXPECT_EQ(h.st.active_name, "C");
  EXPECT_EQ(names(h.st), (std::vector<std::string>{"C", "A", "B"}));
}

TEST_F(PanelChoice, TheActivePcAgainLeavesTheFeedAlone) {
  {
    std::lock_guard<std::mutex> l(h.st.mutex);
    // A real change of active PC would turn this into 2.
    h.st.feed_state = 1;
  }
  const int changes = h.sender_changes.load();
  EXPECT_EQ(kvlink::set_active_pc(h.st, "A").body, "{\"ok\":1}");
  std::lock_guard<std::mutex> l(h.st.mutex);
  EXPECT_EQ(h.st.feed_state, 1);
  EXPECT_EQ(h.sender_changes.load(), changes);
  EXPECT_EQ(names(h.st), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(PanelChoice, ForgetClosesTheSocketsRevokesTheGrantAndMovesTheActivePc) {
  const std::string kid_a = record("A", 1).kid;
  auto pair = kvlinktest::make_pair();
  // It has to be the process-wide registry, as that is the one forget_pc searches. Level 4 is
  // still closed, since forgetting uses k_all_levels as the limit.
  const auto handle = kvlink::peer_registry().register_link(77, kid_a, 4, pair.server.handle());

  EXPECT_EQ(kvlink::forget_pc(h.st, "A").body, "{\"ok\":1}");
  EXPECT_TRUE(handle.closed());
  bool closed = false;
  kvlinktest::read_until_quiet(pair.client, 1000, &closed);
  EXPECT_TRUE(closed);
  // forget_pc leaves the entry in place, and it would otherwise outlast the socket pair of this
  // test.
  kvlink::peer_registry().unregister_link(77);
  EXPECT_EQ(h.revoked_kids(), std::vector<std::string>{kid_a});
  EXPECT_NE(h.log().find("Forget: ended 1 connection of that gaming PC"), std::string::npos);
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"B", "C"}));
  {
    std::lock_guard<std::mutex> l(h.st.mutex);
    EXPECT_EQ(h.st.active_name, "B");
  }

  // Forgetting one that is not active leaves the active PC and the feed alone.
  const auto gen = h.st.pairing_generation;
  EXPECT_EQ(kvlink::forget_pc(h.st, "C").body, "{\"ok\":1}");
  // C was behind B in the old list, so the callback returned before any reset.
  EXPECT_EQ(h.st.pairing_generation, gen);
  EXPECT_EQ(h.st.active_name, "B");

  // Forgetting the last leaves nothing paired.
  EXPECT_EQ(kvlink::forget_pc(h.st, "B").body, "{\"ok\":1}");
  EXPECT_FALSE(h.st.paired);
  EXPECT_TRUE(h.st.active_name.empty());
  EXPECT_TRUE(stored_names().empty());
  // The list is empty now, so the name is not found and nothing is saved.
  EXPECT_EQ(kvlink::forget_pc(h.st, "B").status, 404);
}

}  // namespace

namespace {

TEST_F(PanelChoice, ForgetRemovesTheGrantFromTheGrantsFile) {
  kvlink::pairing_services().revoke_edit_grant = kvlink::revoke_edit_grant;  // the real revocation
  const std::string kid_b = record("B", 2).kid;
  auto& grants = kvlink::edit_grants_store();
  {
    std::lock_guard<std::mutex> l(grants.mutex);
    grants.path = h.dir.file("edit-grants.json");
    // Cleared along with the new path, under the store's lock and before the file is written, so
    // that the grants are read from this test's file.
    grants.loaded = false;
  }
  kvtest::write_file(h.dir.file("edit-grants.json"),
                     "{\"v\":1,\"next\":2,\"grants\":[{\"kid\":\"" + kid_b +
                         "\",\"generation\":1,\"on\":false,\"since\":1,\"scope\":3}]}");
  EXPECT_EQ(kvlink::forget_pc(h.st, "B").body, "{\"ok\":1}");
  // The key id may not appear anywhere in the file, not even in a grant that is switched off like
  // this one.
  EXPECT_EQ(kvtest::read_file(h.dir.file("edit-grants.json")).find(kid_b), std::string::npos);
  std::lock_guard<std::mutex> l(grants.mutex);
  // Later tests share this store and must not be left pointing at this test's folder.
  grants.path.clear();
  grants.loaded = false;
}

}  // namespace
