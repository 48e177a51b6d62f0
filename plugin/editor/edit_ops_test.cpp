// The change requests against a host without OBS: sequence, rate, field rules, on-air guard,
// the op log with undo, and changes made outside the editor.
#include <gtest/gtest.h>

#include "testing/edit_session_fixture.h"

namespace kvedit {
namespace {

std::string code_of(const std::string& answer) { return member(answer, "code"); }

// The helpers build the JSON text of a request and hand it to send, so the tests run the complete
// request path. Results are read on two sides: in editor for what the plugin believes and in
// host.view for what the collection really holds.
class EditOpsTest : public EditSessionTest {
 public:
  void SetUp() override {
    EditSessionTest::SetUp();
    // Scene 1 holds five items (ids 1..5, bottom first); item 4 is locked.
    SceneRec& s = host.view.scenes[0];
    while (s.items.size() < 5) {
      ItemRec it = s.items[0];
      // The new id is the size before the push plus one, so the item at index i has id i + 1 until
      // a test reorders the scene.
      it.id = static_cast<std::int64_t>(s.items.size()) + 1;
      s.items.push_back(it);
    }
    for (ItemRec& it : s.items) {
      it.scale_x = it.scale_y = 1;
      it.align = 5;
      // Item 2 starts at x = 20 and item 3 at x = 30. The distinct values let the undo tests see
      // which item was put back.
      it.pos_x = static_cast<double>(it.id) * 10;
    }
    // Index 3 is the item with id 4.
    s.items[3].locked = true;
  }
  // An open session that has seen scene 1 (and 2).
  void ready() {
    open();
    // An open session alone is not enough for an op: a scene that was not sent yet is answered
    // with stale. The ASSERT inside leaves only this helper, not the test that called it.
    for (unsigned n : {1u, 2u}) {
      const std::string a = send(pc(), "{\"t\":\"edit.scene\",\"v\":1,\"sid\":\"" + sid + "\",\"scene\":\"" + uuid(n) + "\"}");
      ASSERT_EQ(member(a, "t"), "edit.scene") << a;
    }
  }
  // rest is put directly behind the seq, so it has to be empty or begin with a comma.
  std::string request(const std::string& kind, std::uint64_t seq, const std::string& rest) {
    return send(pc(), "{\"t\":\"" + kind + "\",\"v\":1,\"sid\":\"" + sid + "\",\"key\":\"" + key + "\",\"seq\":" +
                          std::to_string(seq) + rest + "}");
  }
  // The base revision is the one the editor knows at this moment. After a test has edited
  // host.view by hand, the request refreshes the view first and the revision sent here is already
  // old.
  std::string op(std::uint64_t seq, const std::string& body) {
    return request("edit.op", seq, ",\"base_rev\":\"" + edit_rev(editor) + "\",\"op\":" + body);
  }
  std::string undo(std::uint64_t seq) { return request("edit.undo", seq, ",\"base_rev\":\"" + edit_rev(editor) + "\""); }
  // The coordinates are passed as text, so a test can send 1e999 or a quoted "1" exactly as
  // written. The scene is the number given to uuid(), which starts at 1.
  std::string move(unsigned item, const std::string& x, const std::string& y = "5", unsigned scene = 1) {
    return "{\"t\":\"item.transform\",\"scene\":\"" + uuid(scene) + "\",\"item\":" + std::to_string(item) +
           ",\"pos\":{\"x\":" + x + ",\"y\":" + y + "}}";
  }
  std::string visible(unsigned item, bool on) {
    return "{\"t\":\"item.visible\",\"scene\":\"" + uuid(1) + "\",\"item\":" + std::to_string(item) +
           ",\"on\":" + (on ? "true" : "false") + "}";
  }
  std::string reorder(unsigned item, const std::string& index) {
    return "{\"t\":\"item.reorder\",\"scene\":\"" + uuid(1) + "\",\"item\":" + std::to_string(item) +
           ",\"index\":" + index + "}";
  }
  // Reads the host's collection, not the editor's view. The scene here is an index from 0, unlike
  // the number that move takes.
  const ItemRec& in_obs(std::int64_t id, unsigned scene = 0) {
    for (const ItemRec& it : host.view.scenes[scene].items)
      if (it.id == id) return it;
    // A static object, so the returned reference stays valid when no item matches.
    static const ItemRec none;
    return none;
  }
  // A missing item gives the size of the list, which is no valid place and so fails any comparison
  // with an expected index.
  std::size_t place_in_obs(std::int64_t id) {
    const auto& items = host.view.scenes[0].items;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].id == id) return i;
    return items.size();
  }
  // The whole line must match, including the "edit" at its front.
  bool has_line(const std::string& line) {
    for (const std::string& l : host.lines)
      if (l == line) return true;
    return false;
  }
};

TEST_F(EditOpsTest, AnAppliedMoveIsAnsweredRecordedAndChangesOnlyThePosition) {
  ready();
  const std::string rev_before = edit_rev(editor);
  const std::string a = op(1, move(2, "100.5", "-20"));
  // Only the beginning is compared as fixed text, because the revision that follows is not known
  // in advance.
  EXPECT_EQ(head(a, "{\"t\":\"edit.applied\",\"v\":1,\"seq\":1,\"rev\":\""), "{\"t\":\"edit.applied\",\"v\":1,\"seq\":1,\"rev\":\"");
  EXPECT_NE(member(a, "rev"), rev_before);
  EXPECT_EQ(member(a, "rev"), edit_rev(editor));
  EXPECT_EQ(member(a, "fp"), scene_fp(editor.view, editor.view.scenes[0]));
  EXPECT_NE(a.find(",\"changed\":{\"scene\":\"" + uuid(1) + "\",\"item\":2},\"can_undo\":true,\"can_redo\":false}"),
            std::string::npos)
      << a;
  EXPECT_EQ(in_obs(2).pos_x, 100.5);
  EXPECT_EQ(in_obs(2).pos_y, -20);
  // A move must leave the rest of the transform alone; the scale stands for it here.
  EXPECT_EQ(in_obs(2).scale_x, 1);
  ASSERT_EQ(editor.session.op_log.size(), 1u);
  // The entry holds both sides of the step: 20 from the fixture and 100.5 from the refreshed view.
  EXPECT_EQ(editor.session.op_log[0].before.pos_x, 20);
  EXPECT_EQ(editor.session.op_log[0].after.pos_x, 100.5);
  EXPECT_TRUE(has_line("edit op ok item.transform seq=1 steps=1"));
  // The refreshed view is the editor's own change, not a foreign one.
  for (const std::string& l : host.lines) EXPECT_EQ(l.find("foreign"), std::string::npos) << l;
}

TEST_F(EditOpsTest, TheSameSeqAnswersTheSameBytesOnceChangedAndASkippedSeqIsRefused) {
  ready();
  const std::string a = op(1, move(1, "50"));
  // The second request asks for another position, yet the seq alone decides: the stored answer
  // comes back and x stays 50.
  EXPECT_EQ(op(1, move(1, "70")), a);
  EXPECT_EQ(host.changes, 1);
  EXPECT_EQ(in_obs(1).pos_x, 50);
  // The skipped number is refused without a revision and is not used up, which is why seq 3
  // succeeds further down.
  EXPECT_EQ(op(3, move(1, "70")), "{\"t\":\"edit.refused\",\"v\":1,\"seq\":3,\"code\":\"seq\"}");
  EXPECT_EQ(editor.session.last_seq, 1u);
  // A refusal is an answer too: its seq is used up, and the retry gets it again.
  const std::string locked = op(2, move(4, "1"));
  EXPECT_EQ(code_of(locked), "locked");
  // The retry names item 1, which is not locked, and still gets the stored refusal of item 4.
  EXPECT_EQ(op(2, move(1, "1")), locked);
  EXPECT_EQ(member(op(3, move(1, "1")), "t"), "edit.applied");
  // Only seq 1 and seq 3 reached the host; the retries and the refusals made no change.
  EXPECT_EQ(host.changes, 2);
}

TEST_F(EditOpsTest, TheTwentyFirstRequestWithinOneSecondIsRefusedRate) {
  ready();
  // The host clock is not moved in this loop, so all twenty stamps carry the same time.
  for (unsigned seq = 1; seq <= 20; ++seq) ASSERT_EQ(member(op(seq, move(1, std::to_string(seq))), "t"), "edit.applied");
  const std::string a = op(21, move(1, "0"));
  EXPECT_EQ(a, "{\"t\":\"edit.refused\",\"v\":1,\"seq\":21,\"code\":\"rate\"}");
  EXPECT_EQ(op(21, move(1, "0")), a);  // answered: the seq is used up
  host.ms += 999;
  // At 999 ms the twenty stamps are still inside the window. This refusal uses up seq 22.
  EXPECT_EQ(code_of(op(22, move(1, "0"))), "rate");
  host.ms += 1;
  // At exactly 1000 ms all stamps drop out together. The two rate refusals left none, so the
  // window is empty again.
  EXPECT_EQ(member(op(23, move(1, "0")), "t"), "edit.applied");
  // Twenty changes from the loop and the one after the wait.
  EXPECT_EQ(host.changes, 21);
}

// The limits in the table follow from the canvas: 4 * 1920 = 7680 and 4 * 1080 = 4320. Item 3 lies
// at index 2 of five, so only 1 and 3 are neighbours; 0 and 4 are two steps away and 5 is past the
// end.
TEST_F(EditOpsTest, FieldAndRangeRulesOfTheOps) {
  struct Case {
    std::string op;
    std::string code;  // "" applied
  } cases[] = {
      {"{\"t\":\"item.transform\",\"scene\":\"" + uuid(1) + "\",\"item\":1,\"pos\":{\"x\":1,\"y\":1},\"scale\":{\"x\":1,\"y\":1}}", "bad_field"},
      {"{\"t\":\"item.transform\",\"scene\":\"" + uuid(1) + "\",\"item\":1,\"pos\":{\"x\":1,\"y\":1},\"rot\":1}", "bad_field"},
      {"{\"t\":\"item.transform\",\"scene\":\"" + uuid(1) + "\",\"item\":1,\"pos\":{\"x\":1,\"y\":1},\"crop\":{}}", "bad_field"},
      {"{\"t\":\"item.transform\",\"scene\":\"" + uuid(1) + "\",\"item\":1,\"pos\":{\"x\":1,\"y\":1},\"bounds\":{}}", "bad_field"},
      {"{\"t\":\"item.transform\",\"scene\":\"" + uuid(1) + "\",\"item\":1,\"pos\":{\"x\":1,\"y\":1},\"align\":5}", "bad_field"},
      {"{\"t\":\"item.transform\",\"scene\":\"" + uuid(1) + "\",\"item\":1}", "bad_field"},
      {"{\"t\":\"item.transform\",\"scene\":\"" + uuid(1) + "\",\"item\":1,\"pos\":{\"x\":1}}", "bad_field"},
      {"{\"t\":\"item.transform\",\"scene\":\"" + uuid(1) + "\",\"item\":1,\"pos\":{\"x\":1,\"y\":1,\"z\":1}}", "bad_field"},
      {"{\"t\":\"item.transform\",\"scene\":\"" + uuid(1) + "\",\"item\":1,\"pos\":[1,1]}", "bad_field"},
      {"{\"T\":\"item.transform\",\"scene\":\"" + uuid(1) + "\",\"item\":1,\"pos\":{\"x\":1,\"y\":1}}", "bad_field"},
      {move(1, "\"1\""), "bad_field"},
      {move(1, "1e999"), "range"},
      {move(1, "-1e999"), "range"},
      {move(1, "1e-999"), ""},
      {move(1, "7680", "-4320"), ""},
      {move(1, "7680.001"), "range"},
      {move(1, "1", "4320.5"), "range"},
      {move(4, "\"x\""), "bad_field"},  // locked, but the fields come first
      {move(4, "1"), "locked"},
      {move(9, "1"), "gone"},
      {move(1, "1", "1", 1000), "bad_field"},  // the colour source's uuid is no scene
      {move(1, "1", "1", 77), "gone"},
      {"{\"t\":\"item.transform\",\"scene\":\"" + uuid(1) + "\",\"item\":\"1\",\"pos\":{\"x\":1,\"y\":1}}", "bad_field"},
      {"{\"t\":\"item.transform\",\"scene\":\"" + uuid(1) + "\",\"item\":-1,\"pos\":{\"x\":1,\"y\":1}}", "bad_field"},
      {"{\"t\":\"item.transform\",\"scene\":\"ABC\",\"item\":1,\"pos\":{\"x\":1,\"y\":1}}", "bad_field"},
      {visible(4, false), ""},  // a locked item may still be hidden
      {"{\"t\":\"item.visible\",\"scene\":\"" + uuid(1) + "\",\"item\":1,\"on\":1}", "bad_field"},
      {reorder(3, "3"), ""},
      {reorder(3, "1"), ""},
      {reorder(3, "4"), "range"},
      {reorder(3, "0"), "range"},
      {reorder(3, "5"), "range"},
      {reorder(3, "-1"), "range"},
      {reorder(3, "\"2\""), "bad_field"},
      {reorder(3, "2.0"), "bad_field"},
      {"{\"t\":\"item.locked\",\"scene\":\"" + uuid(1) + "\",\"item\":1,\"on\":true}", "bad_field"},
      {"{\"t\":\"item.add\",\"scene\":\"" + uuid(1) + "\",\"source\":\"" + uuid(1000) + "\"}", "bad_field"},
      {"{\"t\":\"item.remove\",\"scene\":\"" + uuid(1) + "\",\"item\":1}", "bad_field"},
      {"{\"t\":\"scene.create\",\"name\":\"x\"}", "bad_field"},
      {"{\"t\":\"source.create\",\"name\":\"x\"}", "bad_field"},
  };
  for (const Case& c : cases) {
    // Each case starts from a new session, so seq 1 is valid every time and no case sees the
    // changes of the one before.
    reset();
    ready();
    const std::string a = op(1, c.op);
    if (c.code.empty()) {
      EXPECT_EQ(member(a, "t"), "edit.applied") << c.op << " -> " << a;
      EXPECT_EQ(host.changes, 1) << c.op;
    } else {
      EXPECT_EQ(code_of(a), c.code) << c.op << " -> " << a;
      EXPECT_EQ(member(a, "seq"), "1") << a;
      // A refused op must fail before the host is asked to change anything, whatever the reason.
      EXPECT_EQ(host.changes, 0) << c.op;
      EXPECT_TRUE(editor.session.op_log.empty());
      // The case that spells the name as "T" is left out: without "t" apply_edit_op refuses before
      // it adds the revision. The other refusals in the table carry it.
      if (c.code != "bad_field" || c.op.find("\"t\":") != std::string::npos)
        EXPECT_EQ(member(a, "rev"), edit_rev(editor)) << a;
    }
  }
}

TEST_F(EditOpsTest, ScenesPastTheListsAreTooBig) {
  // Two ways to pass the limits: a scene with 201 items, and a 65th scene, whose index is 64.
  for (bool wide : {false, true}) {
    reset();
    if (wide) {
      host.view.scenes[1].items.resize(201);
      // The items added by resize have no ids of their own yet, so they are numbered from 1 and
      // the op can name item 1.
      for (std::size_t i = 0; i < 201; ++i) host.view.scenes[1].items[i].id = static_cast<std::int64_t>(i) + 1;
    } else {
      while (host.view.scenes.size() < 65) {
        SceneRec s = host.view.scenes[1];
        // The copy needs its own uuid. It is numbered by its place, so the last one added is
        // uuid(65).
        s.uuid = uuid(static_cast<unsigned>(host.view.scenes.size()) + 1);
        host.view.scenes.push_back(s);
      }
    }
    // The scenes were never sent to the client, and the answer is still too_big, not stale: the
    // check of what was seen skips scenes beyond the limits.
    open();
    EXPECT_EQ(code_of(op(1, move(1, "1", "1", wide ? 2 : 65))), "too_big");
    EXPECT_EQ(host.changes, 0);
  }
}

TEST_F(EditOpsTest, AnUnseenSceneOrAnOldRevIsStaleAndTheAnswerShowsTheScene) {
  // Only opened and not made ready, so no scene has been sent to the client.
  open();
  const std::string rev = edit_rev(editor);
  const std::string a = op(1, move(1, "1"));
  EXPECT_EQ(code_of(a), "stale");
  EXPECT_EQ(member(a, "rev"), rev);
  EXPECT_EQ(member(a, "fp"), scene_fp(editor.view, editor.view.scenes[0]));
  EXPECT_NE(a.find(",\"scene\":{"), std::string::npos) << a;
  // The stale answer carried the scene and therefore counts as having shown it. That is why the
  // same move succeeds below with seq 2 and no edit.scene in between.
  EXPECT_EQ(editor.session.fp_map[uuid(1)], member(a, "fp"));
  EXPECT_EQ(host.changes, 0);
  EXPECT_EQ(member(op(2, move(1, "1")), "t"), "edit.applied");
  // Built with request instead of op, because op would put in the current revision. This one dates
  // from before the applied move.
  const std::string old = request("edit.op", 3, ",\"base_rev\":\"" + rev + "\",\"op\":" + move(1, "2"));
  EXPECT_EQ(code_of(old), "stale");
  EXPECT_EQ(host.changes, 1);
  EXPECT_TRUE(has_line("edit op stale seq=3"));
  // Undo answers stale with the revision only.
  const std::string u = request("edit.undo", 4, ",\"base_rev\":\"" + rev + "\"");
  EXPECT_EQ(u, "{\"t\":\"edit.refused\",\"v\":1,\"seq\":4,\"code\":\"stale\",\"rev\":\"" + edit_rev(editor) + "\"}");
  // A request without base_rev, and one whose op is an array, are bad_field. Both use up their
  // seq, so the numbers go on to 5 and 6.
  EXPECT_EQ(code_of(request("edit.undo", 5, "")), "bad_field");
  EXPECT_EQ(code_of(request("edit.op", 6, ",\"base_rev\":\"" + edit_rev(editor) + "\",\"op\":[]")), "bad_field");
  EXPECT_EQ(host.changes, 1);
}

TEST_F(EditOpsTest, OutputsGoingOnAirBetweenTheCheckAndTheChangeCloseTheSessionUnchanged) {
  // The first case changes the reported state, the second only the session number while the state
  // stays idle. The second can therefore name no output and expects other_output.
  struct Case {
    const char* what;
    std::function<void(kvtest::FakeEditHost&)> then;
    std::string answer;
  } cases[] = {
      {"live", [](kvtest::FakeEditHost& h) { h.on_air = OnAirState::live; },
       "{\"t\":\"edit.refused\",\"v\":1,\"seq\":1,\"code\":\"live\"}"},
      {"counter", [](kvtest::FakeEditHost& h) { ++h.session_counter; },
       "{\"t\":\"edit.refused\",\"v\":1,\"seq\":1,\"code\":\"output\",\"which\":\"other_output\"}"},
  };
  for (const Case& c : cases) {
    for (bool is_undo : {false, true}) {
      reset();
      ready();
      std::uint64_t seq = 1;
      // Undo needs an entry to work on, so one move is made first and the request under test gets
      // seq 2.
      if (is_undo) ASSERT_EQ(member(op(seq++, move(1, "99")), "t"), "edit.applied");
      int calls = 0;
      // Taken after the preparing move, so the count below covers only the request under test.
      const int changes = host.changes;
      host.during_on_air_state = [&] {
        // The first call is the check in edit_change_request, the second the one in apply_guarded.
        // Another call to on_air_state on this path would shift the moment this test aims at.
        if (++calls == 2) c.then(host);  // after the request's own check, before the change
      };
      std::string expected = c.answer;
      // The seven characters are "seq":1 with its quotes, so for undo the expected text becomes
      // "seq":2.
      expected.replace(expected.find("\"seq\":1"), 7, "\"seq\":" + std::to_string(seq));
      EXPECT_EQ(is_undo ? undo(seq) : op(seq, move(1, "5")), expected) << c.what;
      EXPECT_FALSE(editor.session.open) << c.what;
      EXPECT_EQ(host.changes, changes) << c.what;
      // The undo must leave the 99 of the preparing move, and the move must leave the 10 from the
      // fixture.
      EXPECT_EQ(in_obs(1).pos_x, is_undo ? 99 : 10) << c.what;
    }
  }
  // On air at the start: refused before anything.
  reset();
  ready();
  host.on_air = OnAirState::recording;
  EXPECT_EQ(op(1, move(1, "5")), "{\"t\":\"edit.refused\",\"v\":1,\"seq\":1,\"code\":\"output\",\"which\":\"recording\"}");
  EXPECT_FALSE(editor.session.open);
}

TEST_F(EditOpsTest, UndoPutsBackOneStepAtATime) {
  ready();
  // With an empty log there is nothing to undo, and "at" reports 0 steps.
  EXPECT_EQ(undo(1), "{\"t\":\"edit.refused\",\"v\":1,\"seq\":1,\"code\":\"undo_blocked\",\"at\":0,\"rev\":\"" +
                         edit_rev(editor) + "\"}");
  ASSERT_EQ(member(op(2, move(2, "300", "400")), "t"), "edit.applied");
  ASSERT_EQ(member(op(3, visible(1, false)), "t"), "edit.applied");
  // Item 3 goes from index 2 to 3, and the first undo must bring it back to 2.
  ASSERT_EQ(member(op(4, reorder(3, "3")), "t"), "edit.applied");
  EXPECT_EQ(place_in_obs(3), 3u);
  EXPECT_FALSE(in_obs(1).visible);
  std::string a = undo(5);
  // The answer of an undo names the scene but no item, and two entries are still left to undo.
  EXPECT_NE(a.find(",\"changed\":{\"scene\":\"" + uuid(1) + "\"},\"can_undo\":true,\"can_redo\":true}"), std::string::npos)
      << a;
  EXPECT_EQ(member(a, "fp"), scene_fp(editor.view, editor.view.scenes[0]));
  EXPECT_EQ(place_in_obs(3), 2u);
  EXPECT_EQ(member(undo(6), "t"), "edit.applied");
  EXPECT_TRUE(in_obs(1).visible);
  a = undo(7);
  EXPECT_NE(a.find("\"can_undo\":false,\"can_redo\":true}"), std::string::npos) << a;
  EXPECT_EQ(in_obs(2).pos_x, 20);
  EXPECT_EQ(in_obs(2).pos_y, 0);
  // All three undone steps have moved over, and none was blocked by the refresh after its own
  // undo.
  EXPECT_EQ(editor.session.redo.size(), 3u);
  EXPECT_TRUE(has_line("edit undo ok seq=7"));
  // A new op after undo ends the chance to redo: the three entries are dropped.
  a = op(8, move(2, "1"));
  EXPECT_NE(a.find("\"can_undo\":true,\"can_redo\":false}"), std::string::npos) << a;
  EXPECT_TRUE(editor.session.redo.empty());
}

TEST_F(EditOpsTest, AFailedUndoBlocksItsEntryUntilANewOp) {
  ready();
  ASSERT_EQ(member(op(1, move(1, "11")), "t"), "edit.applied");
  ASSERT_EQ(member(op(2, move(2, "22")), "t"), "edit.applied");
  // From here on the host fails each change with this code, which the client sees as gone. Setting
  // it to -1 below lets changes through again.
  host.change_result = 1;
  const std::string rev = edit_rev(editor);
  std::string a = undo(3);
  EXPECT_EQ(code_of(a), "gone");
  // The failed entry was put back, so both steps are still counted.
  EXPECT_EQ(member(a, "at"), "2");
  EXPECT_NE(member(a, "rev"), rev);  // the attempt refreshed the view
  EXPECT_TRUE(editor.session.op_log.back().blocked);
  EXPECT_FALSE(edit_can_undo(editor));
  EXPECT_TRUE(editor.session.redo.empty());
  host.change_result = -1;
  const int changes = host.changes;
  EXPECT_EQ(code_of(undo(4)), "undo_blocked");
  // A blocked entry is refused before the host is asked, so no further attempt is made.
  EXPECT_EQ(host.changes, changes);
  // The new entry lies above the blocked one and can be undone. After that the blocked one is on
  // top again and stops the next undo, so item 2 keeps 22.
  ASSERT_EQ(member(op(5, move(3, "33")), "t"), "edit.applied");
  EXPECT_EQ(member(undo(6), "t"), "edit.applied");
  EXPECT_EQ(in_obs(3).pos_x, 30);
  EXPECT_EQ(code_of(undo(7)), "undo_blocked");
  EXPECT_EQ(in_obs(2).pos_x, 22);
}

TEST_F(EditOpsTest, TheOpLogKeepsTheNewest200) {
  ready();
  for (unsigned seq = 1; seq <= 201; ++seq) {
    // At steps of 60 ms at most 16 earlier stamps are younger than 1000 ms, which keeps the loop
    // under the limit of 20.
    host.ms += 60;
    ASSERT_EQ(member(op(seq, move(1, std::to_string(seq))), "t"), "edit.applied") << seq;
  }
  EXPECT_EQ(editor.session.op_log.size(), 200u);
  // The first move went from 10 to 1 and the second from 1 to 2, so a front entry with 1 before it
  // belongs to seq 2.
  EXPECT_EQ(editor.session.op_log.front().before.pos_x, 1);  // the first op's entry is gone
  EXPECT_NE(edit_state_json(editor).find("\"steps\":200"), std::string::npos);
}

TEST_F(EditOpsTest, ChangesMadeOutsideTheEditorBlockTheEntriesTheyTouch) {
  struct Case {
    const char* what;
    std::function<void(CollectionView&)> change;
    std::vector<bool> blocked;  // per entry: move item 1, hide item 1, reorder item 3, move item 2
    // The number of objects expected in the log line; 0 means that the line is not checked for
    // this case.
    int objects;
  } cases[] = {
      {"item 1 moved", [](CollectionView& v) { v.scenes[0].items[0].pos_x = 555; }, {true, true, false, false}, 1},
      {"scene removed", [](CollectionView& v) { v.scenes.erase(v.scenes.begin()); }, {true, true, true, true}, 0},
      {"scene renamed", [](CollectionView& v) { v.scenes[0].name = "Renamed"; }, {false, false, false, false}, 1},
      {"source resized", [](CollectionView& v) { v.sources[0].width = 99; }, {false, false, false, false}, 0},
  };
  for (const Case& c : cases) {
    reset();
    ready();
    ASSERT_EQ(member(op(1, move(1, "123")), "t"), "edit.applied");
    ASSERT_EQ(member(op(2, visible(1, false)), "t"), "edit.applied");
    // Item 3 changes places with item 2, so item 1 is still at index 0, where the first case moves
    // it by hand.
    ASSERT_EQ(member(op(3, reorder(3, "1")), "t"), "edit.applied");
    ASSERT_EQ(member(op(4, move(2, "7")), "t"), "edit.applied");
    const std::string rev = edit_rev(editor);
    c.change(host.view);  // the program scene stays as it was named, so the session stays open
    // Called for its refresh of the view; the returned text is not needed.
    edit_state_json(editor);
    EXPECT_NE(edit_rev(editor), rev) << c.what;
    ASSERT_EQ(editor.session.op_log.size(), 4u) << c.what;
    // Moving item 1 blocks both its move and its hiding, since the two entries share the item's
    // key. The reorder of item 3 and the move of item 2 stay free.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(editor.session.op_log[i].blocked, c.blocked[i]) << c.what << " " << i;
    if (c.objects > 0) {
      int n = 0;
      // Each true adds one, so the first case expects objects=1 blocked=2 and the renamed scene
      // objects=1 blocked=0.
      for (bool b : c.blocked) n += b;
      EXPECT_TRUE(has_line("edit foreign change objects=" + std::to_string(c.objects) + " blocked=" + std::to_string(n)))
          << c.what;
    }
  }
}

TEST_F(EditOpsTest, TheUndoOfAForeignMovedItemIsBlockedAndTheHandMadePositionStays) {
  ready();
  ASSERT_EQ(member(op(1, move(1, "123")), "t"), "edit.applied");
  ASSERT_EQ(member(op(2, move(2, "7")), "t"), "edit.applied");
  host.view.scenes[0].items[0].pos_x = 555;  // moved by hand in OBS
  const std::string rev = edit_rev(editor);
  // The undo names the revision from before the hand-made move, while the request's own refresh
  // has already found that move.
  EXPECT_EQ(code_of(undo(3)), "stale");  // the gaming PC has not seen that yet
  EXPECT_NE(edit_rev(editor), rev);
  // The next try is built with the new revision. The newest entry belongs to item 2, so the
  // blocked entry of item 1 below it is not in the way yet.
  EXPECT_EQ(member(undo(4), "t"), "edit.applied");  // item 2 is untouched
  EXPECT_EQ(in_obs(2).pos_x, 20);
  const std::string a = undo(5);
  EXPECT_EQ(code_of(a), "undo_blocked");
  EXPECT_EQ(member(a, "at"), "1");
  // Undo must not write the old 10 over a position that was set by hand.
  EXPECT_EQ(in_obs(1).pos_x, 555);
}

// Another thread moves item 2 while the editor's own change of item 1 is made: the refresh after
// the change sees it as foreign and the entry of item 2 can no longer be undone over it.
TEST_F(EditOpsTest, AChangeMadeElsewhereDuringTheEditorsOwnChangeIsForeign) {
  ready();
  ASSERT_EQ(member(op(1, move(2, "7")), "t"), "edit.applied");
  bool done = false;
  host.during_change = [this, &done](const Change&) {
    // Index 1 is item 2. The flag limits the interference to the first change, so the undo below
    // runs undisturbed.
    if (!done) host.view.scenes[0].items[1].pos_x = 666;
    done = true;
  };
  ASSERT_EQ(member(op(2, move(1, "8")), "t"), "edit.applied");
  // Two items differ after the change, but item 1 is the editor's own and is left out of the
  // count.
  EXPECT_TRUE(has_line("edit foreign change objects=1 blocked=1"));
  EXPECT_TRUE(editor.session.op_log[0].blocked);
  // The entry of item 1 is added after the refresh, and its key was among the own ones, so it
  // stays free and can be undone.
  EXPECT_FALSE(editor.session.op_log[1].blocked);
  EXPECT_EQ(member(undo(3), "t"), "edit.applied");
  EXPECT_EQ(in_obs(1).pos_x, 10);
  EXPECT_EQ(code_of(undo(4)), "undo_blocked");
  EXPECT_EQ(in_obs(2).pos_x, 666);
}

}  // namespace
}  // namespace kvedit
