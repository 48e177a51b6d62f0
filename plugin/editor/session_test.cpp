// The edit session and the collection answers against a host without OBS.
#include <gtest/gtest.h>

#include <cstdio>
#include <new>

#include "plugin/editor/edit_json.h"
#include "plugin/editor/editor.h"
#include "testing/edit_session_fixture.h"

namespace kvedit {
namespace {


TEST_F(EditSessionTest, OpenAnswersTheNewSessionAfterItsBackupAndWipesItsRandomBytes) {
  const std::string a = open();
  EXPECT_EQ(a, "{\"t\":\"edit.open\",\"v\":1,\"sid\":\"abababababababab\",\"key\":\"abababababababababababababababab\","
               "\"rev\":\"0011223344556677.1.0\",\"ck\":\"20261227-010000-00000001\"}");
  EXPECT_TRUE(host.random_wiped);
  EXPECT_TRUE(editor.session.open);
  EXPECT_EQ(editor.session.by, "Gaming PC");
  EXPECT_EQ(editor.session.since, host.wall);
  EXPECT_TRUE(host.hooked);
  EXPECT_EQ(host.lines.back(), "edit open ok");
  const std::string state = edit_state_json(editor);
  EXPECT_NE(state.find("\"editing\":true,\"by\":\"Gaming PC\",\"since\":1700000000,\"steps\":0"), std::string::npos)
      << state;
}

TEST_F(EditSessionTest, OpenRefusals) {
  struct Case {
    const char* what;
    std::function<void(EditSessionTest&)> setup;
    std::string answer;
    int saves;
  } cases[] = {
      {"no snapshot", [](EditSessionTest& t) { t.host.snapshot_ok = false; }, refused("obs_closed"), 0},
      {"grant off", [](EditSessionTest&) {}, refused("not_allowed"), 0},
      {"recording", [](EditSessionTest& t) { t.host.on_air = OnAirState::recording; },
       refused("output", ",\"which\":\"recording\""), 0},
      {"live", [](EditSessionTest& t) { t.host.on_air = OnAirState::live; }, refused("live"), 0},
      {"save fails", [](EditSessionTest& t) { t.host.save_ok = false; }, refused("backup_failed"), 1},
      {"upper-case name", [](EditSessionTest& t) { t.host.checkpoints = {"20261227-010000-0000000A"}; },
       refused("backup_failed"), 1},
      {"collection changed meanwhile", [](EditSessionTest& t) { t.host.during_save = [&t] { ++t.host.view.change_count; }; },
       refused("collection_changed"), 1},
      {"recording started meanwhile",
       [](EditSessionTest& t) { t.host.during_save = [&t] { t.host.on_air = OnAirState::recording; }; },
       refused("output", ",\"which\":\"recording\""), 1},
      {"grant taken meanwhile", [](EditSessionTest& t) { t.host.during_save = [&t] { t.host.grant_word = 4; }; },
       refused("not_allowed"), 1},
      {"weak random", [](EditSessionTest& t) { t.host.random_strong = false; }, refused("busy"), 1},
  };
  for (const Case& c : cases) {
    reset();
    c.setup(*this);
    RequestEnvelope e = pc();
    if (std::string(c.what) == "grant off") e.grant = false;
    EXPECT_EQ(open(e), c.answer) << c.what;
    EXPECT_FALSE(editor.session.open) << c.what;
    EXPECT_EQ(host.saves, c.saves) << c.what;
  }
}

TEST_F(EditSessionTest, ALocalOpenSkipsTheGrantGenerationTest) {
  host.during_save = [this] { host.grant_word = 9; };
  editor.request_ggen = 0;  // a request the receiver made itself
  const std::string a = edit_open(editor, pc());
  EXPECT_EQ(member(a, "t"), "edit.open") << a;
}

TEST_F(EditSessionTest, ASecondGamingPcIsBusyAndTheSameOneGetsANewSession) {
  open();
  const std::string first_sid = sid, first_key = key;
  editor.session.op_log.resize(2);  // two changes in the first session
  edit_sync_attach_state(editor);
  EXPECT_EQ(open(pc("fedcba9876543210", "Other")), refused("busy", ",\"by\":\"Gaming PC\""));
  EXPECT_EQ(host.saves, 1);
  EXPECT_EQ(editor.session.sid, first_sid);
  const std::string again = open();
  EXPECT_EQ(member(again, "ck"), "20261227-010001-00000002");
  EXPECT_NE(sid, first_sid);
  EXPECT_NE(key, first_key);
  ASSERT_EQ(host.changes_written.size(), 1u);
  EXPECT_EQ(host.changes_written[0], std::make_pair(std::string("20261227-010000-00000001"), std::uint64_t{2}));
  EXPECT_EQ(attach(first_sid, first_key), refused("session"));
}

TEST_F(EditSessionTest, TheGateRefusesWhatDoesNotNameTheOpenSessionAndLeavesItOpen) {
  open();
  std::string last = key;
  last.back() = last.back() == '0' ? '1' : '0';
  std::string upper = key;
  upper[0] = 'A';
  RequestEnvelope other_kid = pc("1123456789abcdef");
  RequestEnvelope other_gen = pc();
  other_gen.gen = 8;
  struct Case {
    std::string sid, key;
    RequestEnvelope env;
    std::string answer;
  } cases[] = {
      {sid.substr(1), key, pc(), refused("bad_field")},
      {sid + "0", key, pc(), refused("bad_field")},
      {"ABACADAEAFB0B1B2", key, pc(), refused("bad_field")},
      {sid, key.substr(1), pc(), refused("bad_field")},
      {sid, upper, pc(), refused("bad_field")},
      {sid, last, pc(), refused("session")},
      {sid, key, other_kid, refused("session")},
      {sid, key, other_gen, refused("session")},
      {"0000000000000000", key, pc(), refused("session")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attach(c.sid, c.key, c.env), c.answer) << c.sid << " " << c.key;
    EXPECT_TRUE(editor.session.open);
  }
  EXPECT_EQ(send(pc(), "{\"t\":\"edit.attach\",\"v\":1,\"sid\":1,\"key\":\"" + key + "\"}"), refused("bad_field"));
  // The grant off (or another grant generation) ends the session.
  RequestEnvelope off = pc();
  off.ggen = 4;
  EXPECT_EQ(attach(sid, key, off), refused("not_allowed"));
  EXPECT_FALSE(editor.session.open);
  EXPECT_EQ(attach(sid, key), refused("not_allowed", ",\"closed\":true"));
}

TEST_F(EditSessionTest, AttachAnswersTheLastAnswerOnlyWhenItFits) {
  open();
  EXPECT_EQ(attach(sid, key), "{\"t\":\"edit.attached\",\"v\":1,\"rev\":\"0011223344556677.1.0\",\"last_seq\":0,"
                              "\"can_undo\":false,\"can_redo\":false,\"last_answer\":null}");
  EXPECT_EQ(host.lines.back(), "edit attach ok last_seq=0");
  editor.session.last_seq = 4;
  editor.session.last_answer = "{\"t\":\"edit.done\",\"v\":1,\"seq\":4}";
  editor.session.op_log.resize(1);
  const std::string a = attach(sid, key);
  EXPECT_NE(a.find("\"last_seq\":4,\"can_undo\":true,\"can_redo\":false,\"last_answer\":{\"t\":\"edit.done\",\"v\":1,\"seq\":4}}"),
            std::string::npos)
      << a;
  const std::size_t head = std::string("{\"t\":\"edit.attached\",\"v\":1,\"rev\":\"0011223344556677.1.0\",\"last_seq\":4,"
                                       "\"can_undo\":true,\"can_redo\":false,\"last_answer\":")
                               .size();
  editor.session.last_answer = "\"" + std::string(65536 - head - 4, 'x') + "\"";  // exactly at the limit
  EXPECT_EQ(attach(sid, key).size(), 65535u);
  editor.session.last_answer += " ";
  EXPECT_NE(attach(sid, key).find("\"last_answer\":null}"), std::string::npos);
}

TEST_F(EditSessionTest, CloseCountsThePerSceneChangesInUuidOrderAndForgetsTheSession) {
  open();
  EXPECT_EQ(close("\"drop\""), refused("bad_field"));
  EXPECT_EQ(close("1"), refused("bad_field"));
  EXPECT_TRUE(editor.session.open);
  const std::string a = uuid(0xa), b = uuid(0xb);
  for (const std::string& s : {b, b, std::string(), a, b, std::string()}) {
    OpRecord op;
    op.scene = s;
    editor.session.op_log.push_back(op);
  }
  edit_sync_attach_state(editor);
  EXPECT_EQ(close(), "{\"t\":\"edit.closed\",\"v\":1,\"changes\":[{\"scene\":\"" + a + "\",\"count\":1},{\"scene\":\"" +
                         b + "\",\"count\":3}],\"source_changes\":2,\"ck\":\"20261227-010000-00000001\"}");
  EXPECT_EQ(host.lines.back(), "edit close keep why=session steps=6");
  EXPECT_FALSE(editor.session.open);
  EXPECT_FALSE(host.hooked);
  ASSERT_EQ(host.changes_written.size(), 1u);
  EXPECT_EQ(host.changes_written[0].second, 6u);
  EXPECT_EQ(attach(sid, key), refused("session"));
  EXPECT_EQ(edit_state_json(editor).find("\"closed\""), std::string::npos);
  open();
  EXPECT_EQ(close(), "{\"t\":\"edit.closed\",\"v\":1,\"changes\":[],\"source_changes\":0,\"ck\":\"20261227-010001-00000002\"}");
}

TEST_F(EditSessionTest, TheCheckClosesOnAirIdleAndAfterTheDetachGrace) {
  struct Case {
    const char* what;
    std::function<void(EditSessionTest&)> act;
    bool open_after;
    std::string attach_after;  // the answer to the old session's attach once closed
    const char* shown;
  } cases[] = {
      {"idle 599,999 ms", [](EditSessionTest& t) { t.host.ms += 599'999; }, true, "", nullptr},
      {"idle 600,000 ms", [](EditSessionTest& t) { t.host.ms += 600'000; }, false,
       refused("timeout", ",\"closed\":true"), "timeout"},
      {"recording", [](EditSessionTest& t) { t.host.on_air = OnAirState::recording; }, false,
       refused("output", ",\"which\":\"recording\",\"closed\":true"), "output"},
      {"starting", [](EditSessionTest& t) { t.host.on_air = OnAirState::starting; }, false,
       refused("starting", ",\"closed\":true"), "starting"},
      {"obs gone", [](EditSessionTest& t) { t.host.snapshot_ok = false; }, false, "", "obs_closed"},
      {"detach, attach 59 s later, then 60 s idle less one",
       [](EditSessionTest& t) {
         edit_local_detach(t.editor, "{\"t\":\"edit.detach\",\"v\":1,\"sid\":\"" + t.sid + "\"}");
         t.host.ms += 59'000;
         t.attach(t.sid, t.key);
         EXPECT_EQ(t.editor.session.detach_deadline_ms, 0);
         t.host.ms += 59'999;
       },
       true, "", nullptr},
      {"detach, 60 s pass",
       [](EditSessionTest& t) {
         edit_local_detach(t.editor, "{\"t\":\"edit.detach\",\"v\":1,\"sid\":\"" + t.sid + "\"}");
         t.host.ms += 30'000;
         edit_local_detach(t.editor, "{\"t\":\"edit.detach\",\"v\":1,\"sid\":\"" + t.sid + "\"}");  // keeps the first
         t.host.ms += 30'000;
       },
       false, refused("timeout", ",\"closed\":true"), "timeout"},
      {"detach of another session, 60 s pass",
       [](EditSessionTest& t) {
         EXPECT_EQ(edit_local_detach(t.editor, "{\"t\":\"edit.detach\",\"v\":1,\"sid\":\"0000000000000001\"}"),
                   "{\"t\":\"edit.detached\",\"v\":1}");
         edit_local_detach(t.editor, "{\"t\":\"edit.detach\",\"v\":1}");
         t.host.ms += 60'000;
       },
       true, "", nullptr},
  };
  for (const Case& c : cases) {
    reset();
    open();
    c.act(*this);
    check();
    EXPECT_EQ(editor.session.open, c.open_after) << c.what;
    if (!c.attach_after.empty()) {
      host.on_air = OnAirState::idle;
      EXPECT_EQ(attach(sid, key), c.attach_after) << c.what;
    }
    if (c.shown) {
      host.snapshot_ok = true;
      host.on_air = OnAirState::idle;
      const std::string state = edit_state_json(editor);
      EXPECT_NE(state.find(std::string("\"closed\":\"") + c.shown + "\""), std::string::npos) << c.what << state;
      EXPECT_EQ(host.changes_written.size(), 1u) << c.what;
    }
  }
}

TEST_F(EditSessionTest, ForeignChangesOfTheCollectionOrTheProgramSceneEndTheSession) {
  open();
  host.view.program_scene = host.view.scenes[1].uuid;
  check();
  EXPECT_FALSE(editor.session.open);
  EXPECT_EQ(attach(sid, key), refused("session", ",\"closed\":true"));
  host.view.program_scene = host.view.scenes[0].uuid;
  open();
  ++host.view.change_count;
  check();
  EXPECT_FALSE(editor.session.open);
  EXPECT_EQ(attach(sid, key), refused("collection_changed", ",\"closed\":true"));
}

TEST_F(EditSessionTest, IndexShortAndFullForms) {
  host.view = view_with(70, 1);
  host.view.studio = true;
  RequestEnvelope off = pc();
  off.grant = false;
  const std::string s = send(off, "{\"t\":\"edit.index\",\"v\":1}");
  EXPECT_EQ(head(s, "{\"t\":\"edit.index\",\"v\":1,\"state\":\"idle\",\"grant\":false,\"scenes\":[{\"name\":\"Scene 1\",\"program\":true},"), "{\"t\":\"edit.index\",\"v\":1,\"state\":\"idle\",\"grant\":false,\"scenes\":[{\"name\":\"Scene 1\",\"program\":true},");
  const std::string tail = "{\"name\":\"Scene 64\",\"program\":false}],\"more\":6}";
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
  open();
  const std::string full = send(pc(), "{\"t\":\"edit.index\",\"v\":1}");
  const std::string full_head =
            "{\"t\":\"edit.index\",\"v\":1,\"ctx\":\"0011223344556677.1\",\"can\":{\"switch\":true,\"layout\":true,"
            "\"pictures\":true,\"meters\":true,\"mute\":false,\"volume\":false,\"eye\":true,\"vcam\":false},\"vcam_on\":false,"
            "\"more\":6,\"video\":{\"w\":1280,\"h\":720,\"fps\":60}";
  EXPECT_EQ(head(full, full_head), full_head);
  EXPECT_NE(full.find(",\"studio\":true,\"rev\":\"0011223344556677.1.0\",\"collection\":{\"name\":\"Main\"},"
                      "\"canvas\":{\"w\":1920,\"h\":1080},\"state\":\"idle\",\"program_scene\":\"" + uuid(1) +
                      "\",\"scenes\":[{\"uuid\":\"" + uuid(1) +
                      "\",\"name\":\"Scene 1\",\"items\":1,\"editable\":true,\"switch\":false},"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("],\"grant\":true,\"session\":{\"by\":\"Gaming PC\",\"since\":1700000000}}"), std::string::npos);
  host.snapshot_ok = false;
  const std::string closed = send(pc(), "{\"t\":\"edit.index\",\"v\":1}");
  EXPECT_EQ(closed,
            "{\"t\":\"edit.index\",\"v\":1,\"ctx\":\"\",\"can\":{\"switch\":false,\"layout\":false,\"pictures\":false,"
            "\"meters\":false,\"mute\":false,\"volume\":false,\"eye\":false,\"vcam\":false},\"vcam_on\":false,\"rev\":\"\","
            "\"collection\":{\"name\":\"\"},\"canvas\":{\"w\":0,\"h\":0},\"state\":\"obs_closed\",\"program_scene\":\"\","
            "\"scenes\":[],\"grant\":true}");
}

TEST_F(EditSessionTest, ItemsTopDownCutAt200) {
  host.view = view_with(2, 250);
  SceneRec& p = host.view.scenes[0];
  p.items.back().source = host.view.scenes[1].uuid;  // the top item: a nested scene
  p.items[248].is_group = true;
  p.items[248].source = uuid(2000);
  SourceRec group;
  group.uuid = uuid(2000);
  group.name = "Group";
  group.id = "group";
  host.view.sources.push_back(group);
  p.items[247].source = uuid(9999);  // a source the view does not have: left out
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "\xc3\xa9";
  host.view.sources[0].name = two_byte;
  const std::string a = send(pc(), "{\"t\":\"edit.items\",\"v\":1}");
  const std::string items_head = "{\"t\":\"edit.items\",\"v\":1,\"scene\":\"" + uuid(1) +
                                 "\",\"name\":\"Scene 1\",\"items\":[{\"id\":250,\"source\":\"" + uuid(2) +
                                 "\",\"name\":\"Scene 2\",\"kind\":\"scene\",\"visible\":true,\"locked\":false},";
  EXPECT_EQ(head(a, items_head), items_head);
  EXPECT_NE(a.find("{\"id\":249,\"source\":\"" + uuid(2000) + "\",\"name\":\"Group\",\"kind\":\"group\""), std::string::npos);
  EXPECT_EQ(a.find("\"id\":248,"), std::string::npos);
  EXPECT_NE(a.find("{\"id\":247,\"source\":\"" + uuid(1000) + "\",\"name\":\"" + two_byte.substr(0, 128) + "\",\"kind\":\"color\""),
            std::string::npos);
  EXPECT_EQ(a.substr(a.size() - 14), "],\"more\":true}");
  EXPECT_NE(a.find("{\"id\":50,"), std::string::npos);  // 200 listed: 250..51 without 248, then 50
  EXPECT_EQ(a.find("{\"id\":49,"), std::string::npos);
  RequestEnvelope off = pc();
  off.grant = false;
  EXPECT_EQ(send(off, "{\"t\":\"edit.items\",\"v\":1}"), refused("not_allowed"));
}

TEST_F(EditSessionTest, SceneAnswersItsFingerprintStableAndStored) {
  host.view = view_with(66, 1);
  host.view.scenes[2].items.resize(201);
  auto scene = [&](const std::string& u) {
    return send(pc(), "{\"t\":\"edit.scene\",\"v\":1,\"sid\":\"" + sid + "\",\"scene\":\"" + u + "\"}");
  };
  sid = "0000000000000000";
  EXPECT_EQ(scene(uuid(1)), refused("session"));
  open();
  const std::string a = scene(uuid(2));
  const std::string scene_head = "{\"t\":\"edit.scene\",\"v\":1,\"rev\":\"0011223344556677.1.0\",\"fp\":\"" +
                                 member(a, "fp") + "\",\"scene\":{\"uuid\":\"" + uuid(2) + "\"";
  EXPECT_EQ(head(a, scene_head), scene_head);
  EXPECT_EQ(member(a, "fp").size(), 16u);
  EXPECT_EQ(member(a, "fp"), member(scene(uuid(2)), "fp"));
  EXPECT_EQ(editor.session.fp_map[uuid(2)], member(a, "fp"));
  EXPECT_EQ(scene(uuid(3)), refused("too_big"));
  EXPECT_EQ(scene(uuid(65)), refused("too_big"));
  EXPECT_EQ(scene(uuid(500)), refused("gone"));
  EXPECT_EQ(scene("x"), refused("bad_field"));
  const std::string index = send(pc(), "{\"t\":\"edit.index\",\"v\":1}");
  EXPECT_NE(index.find("\"name\":\"Scene 3\",\"items\":201,\"editable\":false"), std::string::npos);
  host.ms += 599'999;
  scene(uuid(1));  // edit.scene keeps the session alive
  host.ms += 599'999;
  check();
  EXPECT_TRUE(editor.session.open);
}

}  // namespace
}  // namespace kvedit
