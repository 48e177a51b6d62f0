/*
 * Pins the exact text the editor answers with and derives from a collection view, mostly by
 * comparing whole strings, so an added field or a changed field order fails a test. The router
 * test sends bodies through edit_dispatch under a remote or a local envelope. The view tests start
 * from one sample collection, change single fields of it, and check the difference keys, the state
 * text, the scene JSON and the small naming helpers. Where an Editor is used, it works on a fake
 * host whose fields the test sets directly; changes made to that host between two calls show up in
 * the next answer.
 */
#include "plugin/editor/editor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/fake_edit_host.h"

namespace kvedit {
namespace {

// The unfinished front of a refusal; refused("bad_field") completes it to
// {"t":"edit.refused","v":1,"code":"bad_field"}.
const std::string kRefused = "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"";
// The code goes in without JSON escaping, so pass plain words only.
std::string refused(const char* code) { return kRefused + code + "\"}"; }

// A request with a key id and a grant; `local` keeps its default, and that is what sets it apart
// from local().
RequestEnvelope remote() {
  RequestEnvelope e;
  e.kid = "0123456789abcdef";
  e.grant = true;
  e.ggen = 3;
  return e;
}
// Carries no key id or grant, just the flag. The router test uses it to show that the sender
// matters too: a well-formed edit.index is refused when it comes with this envelope.
RequestEnvelope local() {
  RequestEnvelope e;
  e.local = true;
  return e;
}

// All cases run in order against one Editor, so a case that left state behind would reach the ones
// after it.
TEST(EditRouter, AnswersEveryBodyAsTheKindTableSays) {
  kvtest::FakeEditHost host;
  host.view.host_id = "00112233445566ff";
  Editor editor(host);
  // Version handling is easy to break here: only the newer version 2 earns "old_plugin", while 0,
  // "1", 1.0, a missing version and a repeated one are all "bad_field".
  struct Case {
    bool local;
    std::string body;
    std::string answer;
  } cases[] = {
      {false, std::string(16385, ' '), refused("bad_field")},
      {false, "[1]", refused("bad_field")},
      {false, "{\"t\":\"edit.index\",\"v\":1", refused("bad_field")},
      {false, "{\"v\":1}", refused("bad_field")},
      {false, "{\"t\":5,\"v\":1}", refused("bad_field")},
      {false, "{\"t\":\"edit.index\",\"v\":2}", refused("old_plugin")},
      {false, "{\"t\":\"edit.index\",\"v\":0}", refused("bad_field")},
      {false, "{\"t\":\"edit.index\",\"v\":\"1\"}", refused("bad_field")},
      {false, "{\"t\":\"edit.index\"}", refused("bad_field")},
      {false, "{\"t\":\"edit.index\",\"v\":1.0}", refused("bad_field")},
      {false, "{\"t\":\"edit.index\",\"v\":1,\"x\":1}", refused("bad_field")},
      {false, "{\"t\":\"edit.index\",\"v\":1,\"v\":1}", refused("bad_field")},
      {false, "{\"t\":\"edit.redo\",\"v\":1}", refused("bad_field")},
      {false, "{\"t\":\"edit.undo_all\",\"v\":1}", refused("bad_field")},
      {false, "{\"t\":\"edit.sources\",\"v\":1}", refused("bad_field")},
      {false, "{\"t\":\"edit.checkpoints\",\"v\":1}", refused("bad_field")},
      {false, "{\"t\":\"edit.restore\",\"v\":1,\"ck\":\"x\"}", refused("bad_field")},
      {true, "{\"t\":\"edit.index\",\"v\":1}", refused("bad_field")},
      {false, "{\"t\":\"edit.stop\",\"v\":1}", refused("bad_field")},
      // Routed kinds whose handlers are not in this editor tell the gaming PC so.
      {false, "{\"t\":\"edit.attach\",\"v\":1,\"sid\":\"a\",\"key\":\"b\"}", refused("bad_field")},
      {false, "{\"t\":\"edit.attach\",\"v\":1,\"sid\":\"a\",\"key\":\"b\",\"how\":1}", refused("bad_field")},
      {false, "{\"t\":\"edit.close\",\"v\":1,\"sid\":\"a\",\"key\":\"b\",\"how\":\"keep\"}", refused("bad_field")},
      {false, "{\"t\":\"edit.op\",\"v\":1,\"sid\":1,\"key\":1,\"seq\":1,\"base_rev\":1,\"op\":{}}", refused("bad_field")},
      {false, "{\"t\":\"edit.undo\",\"v\":1,\"sid\":1,\"key\":1,\"seq\":1,\"base_rev\":1}", refused("bad_field")},
      {false, "{\"t\":\"edit.undo\",\"v\":1,\"op\":1}", refused("bad_field")},
      {false, "{\"t\":\"edit.frame\",\"v\":1,\"sid\":1,\"scene\":1}", refused("bad_field")},
      {false, "{\"t\":\"edit.scene\",\"v\":1,\"scene\":1}", refused("bad_field")},
      {false, "{\"t\":\"edit.mute\",\"v\":1,\"source\":1,\"muted\":true,\"ctx\":1,\"req\":1}", refused("bad_field")},
      {true, "{\"t\":\"edit.mute\",\"v\":1}", refused("bad_field")},
      {true, "{\"t\":\"edit.switch\",\"v\":1,\"program\":true}", refused("bad_field")},
      {false, "{\"t\":\"edit.vcam\",\"v\":1,\"scene\":1}", refused("bad_field")},
      {false, "{\"t\":\"edit.eye\",\"v\":1,\"scene\":1,\"item\":2,\"source\":3,\"on\":true}", refused("bad_field")},
      {false, "{\"t\":\"edit.volume\",\"v\":1,\"db\":-3}", refused("bad_field")},
      {true, "{\"t\":\"edit.restore\",\"v\":1,\"ck\":\"x\"}", refused("bad_field")},
  };
  // The body is cut to 80 characters in the failure message because the first case is 16385
  // characters long.
  for (const Case& c : cases)
    EXPECT_EQ(edit_dispatch(editor, c.local ? local() : remote(), c.body), c.answer) << c.body.substr(0, 80);
}

// The uuids, names and sizes here are repeated literally in the expected strings of the tests
// below, so a change here must be carried over there.
CollectionView sample_view() {
  CollectionView v;
  v.host_id = "00112233445566ff";
  v.change_count = 2;
  v.collection = "Untitled";
  v.base_w = 1920;
  v.base_h = 1080;
  v.out_w = 1280;
  v.out_h = 720;
  v.fps = 60;
  v.program_scene = "aaaaaaaa-0000-4000-8000-000000000001";
  SceneRec s;
  s.uuid = v.program_scene;
  s.name = "Main";
  ItemRec a;
  a.id = 1;
  a.source = "bbbbbbbb-0000-4000-8000-000000000001";
  a.visible = true;
  a.scale_x = a.scale_y = 1;
  // Copied once `a` is complete, so both items share visibility and scale and differ in id and
  // source alone.
  ItemRec b = a;
  b.id = 2;
  b.source = "bbbbbbbb-0000-4000-8000-000000000002";
  s.items = {a, b};
  v.scenes.push_back(s);
  SourceRec t;
  t.uuid = a.source;
  t.name = "Title";
  t.id = "text_ft2_source_v2";
  t.width = 300;
  t.height = 40;
  // The quotes inside the text make the JSON test cover escaping.
  t.text = "Hi \"you\"";
  t.font_size = 48;
  t.color = 0xff8000ff;
  SourceRec br;
  br.uuid = b.source;
  br.name = "Alerts";
  br.id = "browser_source";
  // Only the configured size is set; the rendered width and height keep their default, which is
  // why the JSON shows "w":0,"h":0 beside an edit size of 800 by 600.
  br.set_w = 800;
  br.set_h = 600;
  v.sources = {t, br};
  return v;
}

// The return value and the keys are separate answers: a resized source or a new canvas size counts
// as a change yet names no object, while output size, fps and studio mode count as no change at
// all.
TEST(EditView, DiffNamesTheObjectsThatChanged) {
  const CollectionView o = sample_view();
  const std::string u = o.program_scene;
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*change)(CollectionView&);
    bool changed;
    // Compared as a vector, so order counts: a removed scene must give its e, o and n keys before
    // those of its items. Swapping two items gives the o key alone, with no i key for either item.
    std::vector<std::string> keys;
  } cases[] = {
      {"nothing", [](CollectionView&) {}, false, {}},
      {"output size, fps, studio", [](CollectionView& v) { v.out_w = 640; v.fps = 30; v.studio = true; }, false, {}},
      {"an item moved", [](CollectionView& v) { v.scenes[0].items[1].pos_x = 5; }, true,
       {"i|aaaaaaaa-0000-4000-8000-000000000001|2"}},
      {"a NaN position", [](CollectionView& v) { v.scenes[0].items[0].pos_y = std::nan(""); }, true,
       {"i|aaaaaaaa-0000-4000-8000-000000000001|1"}},
      {"a source resized", [](CollectionView& v) { v.sources[0].width = 301; }, true, {}},
      {"a source renamed", [](CollectionView& v) { v.sources[1].name = "X"; }, true,
       {"s|bbbbbbbb-0000-4000-8000-000000000002"}},
      {"the file folder only", [](CollectionView& v) { v.sources[0].file = "/b/x.png"; }, true,
       {"s|bbbbbbbb-0000-4000-8000-000000000001"}},
      {"a scene renamed", [](CollectionView& v) { v.scenes[0].name = "Other"; }, true,
       {"n|aaaaaaaa-0000-4000-8000-000000000001"}},
      {"items reordered", [](CollectionView& v) { std::swap(v.scenes[0].items[0], v.scenes[0].items[1]); }, true,
       {"o|aaaaaaaa-0000-4000-8000-000000000001"}},
      {"canvas", [](CollectionView& v) { v.base_w = 1280; }, true, {}},
      {"scene removed", [](CollectionView& v) { v.scenes.clear(); }, true,
       {"e|aaaaaaaa-0000-4000-8000-000000000001", "o|aaaaaaaa-0000-4000-8000-000000000001",
        "n|aaaaaaaa-0000-4000-8000-000000000001", "i|aaaaaaaa-0000-4000-8000-000000000001|1",
        "i|aaaaaaaa-0000-4000-8000-000000000001|2"}},
  };
  (void)u;
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's change out of the next.
    CollectionView n = o;
    c.change(n);
    std::vector<std::string> keys;
    EXPECT_EQ(view_diff(o, n, keys), c.changed) << c.what;
    EXPECT_EQ(keys, c.keys) << c.what;
  }
}

// The rev reads host id, change count, then a counter the editor advances when it finds the view
// changed since its last answer. The steps build on each other, so inserting or reordering one
// shifts the numbers expected after it.
TEST(EditView, StateTextFollowsTheViewAndTheOnAirState) {
  kvtest::FakeEditHost host;
  host.view = sample_view();
  Editor editor(host);
  EXPECT_EQ(edit_state_json(editor),
            "{\"v\":1,\"state\":\"idle\",\"rev\":\"00112233445566ff.2.0\",\"editing\":false,\"nolink\":1}");
  // The move and the new on-air state arrive together, yet the counter goes up by one, from 0 to
  // 1.
  host.view.scenes[0].items[0].pos_x = 10;
  host.on_air = OnAirState::recording;
  EXPECT_EQ(edit_state_json(editor),
            "{\"v\":1,\"state\":\"recording\",\"rev\":\"00112233445566ff.2.1\",\"editing\":false,\"nolink\":1}");
  host.view.out_w = 1;  // not a change
  // The added source is what takes the counter from 1 to 2.
  host.view.sources.push_back({"cccccccc-0000-4000-8000-000000000003", "P", "korvanel_feed"});
  EXPECT_EQ(edit_state_json(editor),
            "{\"v\":1,\"state\":\"recording\",\"rev\":\"00112233445566ff.2.2\",\"editing\":false,\"nolink\":1}");
  // Both numbers move, 2.2 to 3.3: the counter carries on across collections and does not restart.
  host.view.change_count = 3;  // another collection
  EXPECT_EQ(edit_state_json(editor),
            "{\"v\":1,\"state\":\"recording\",\"rev\":\"00112233445566ff.3.3\",\"editing\":false,\"nolink\":1}");
  // Without a snapshot the answer is obs_closed with an empty rev, even though the host still says
  // it is recording.
  host.snapshot_ok = false;
  EXPECT_EQ(edit_state_json(editor), "{\"v\":1,\"state\":\"obs_closed\",\"rev\":\"\",\"editing\":false}");
  host.snapshot_ok = true;
  // Capital hex digits are enough to make the id unusable, and the answer is then the same as for
  // a failed snapshot.
  host.view.host_id = "00112233445566FF";  // not a usable host id
  EXPECT_EQ(edit_state_json(editor), "{\"v\":1,\"state\":\"obs_closed\",\"rev\":\"\",\"editing\":false}");
}

TEST(EditView, AStateTooLongForItsSlotKeepsTheTrueStateWordAndEditing) {
  kvtest::FakeEditHost host;
  host.view = sample_view();
  host.view.host_id = "00112233445566ff";
  Editor editor(host);
  editor.session.open = true;
  editor.session.by = std::string(200, 'b');  // cut to 64 bytes
  // The number of logged operations comes out as "steps":3.
  editor.session.op_log.resize(3);
  editor.session.open_program_scene = host.view.program_scene;
  const std::string fits = edit_state_json(editor);
  EXPECT_NE(fits.find("\"by\":\"" + std::string(64, 'b') + "\",\"since\":0,\"steps\":3"), std::string::npos) << fits;
  // Too long for the slot: the true state word and "editing", never an output that is not on air.
  SessionInfo open_info;
  open_info.open = true;
  EXPECT_EQ(edit_state_text(OnAirState::idle, true, std::string(1000, 'r'), open_info, RefusalCode::ok, 0),
            "{\"v\":1,\"state\":\"idle\",\"editing\":true}");
  // Finds the longest rev that still fits: the text around it takes 58 characters, so 965 are left
  // of 1023. One more character makes 1024, and the short form without rev and nolink is returned.
  const std::string edge(1023 - std::string("{\"v\":1,\"state\":\"live\",\"rev\":\"\",\"editing\":false,\"nolink\":0}").size(), 'r');
  EXPECT_EQ(edit_state_text(OnAirState::live, true, edge, SessionInfo{}, RefusalCode::ok, 0).size(), 1023u);
  EXPECT_EQ(edit_state_text(OnAirState::live, true, edge + "r", SessionInfo{}, RefusalCode::ok, 0),
            "{\"v\":1,\"state\":\"live\",\"editing\":false}");
}

TEST(EditView, CollectionJsonOfItemsSourcesAndScenes) {
  CollectionView v = sample_view();
  // A bounds type outside the known ones must come out as "none".
  v.scenes[0].items[0].bounds_type = 9;
  const std::string body = scene_body_json(v, v.scenes[0]);
  EXPECT_EQ(body,
            "\"scene\":{\"uuid\":\"aaaaaaaa-0000-4000-8000-000000000001\",\"name\":\"Main\",\"items\":["
            "{\"id\":1,\"source\":\"bbbbbbbb-0000-4000-8000-000000000001\",\"is_group\":false,\"visible\":true,"
            "\"locked\":false,\"index\":0,\"pos\":{\"x\":0,\"y\":0},\"scale\":{\"x\":1,\"y\":1},\"rot\":0,"
            "\"crop\":{\"l\":0,\"t\":0,\"r\":0,\"b\":0},\"bounds\":{\"type\":\"none\",\"w\":0,\"h\":0},\"align\":0,"
            "\"w\":300,\"h\":40},"
            "{\"id\":2,\"source\":\"bbbbbbbb-0000-4000-8000-000000000002\",\"is_group\":false,\"visible\":true,"
            "\"locked\":false,\"index\":1,\"pos\":{\"x\":0,\"y\":0},\"scale\":{\"x\":1,\"y\":1},\"rot\":0,"
            "\"crop\":{\"l\":0,\"t\":0,\"r\":0,\"b\":0},\"bounds\":{\"type\":\"none\",\"w\":0,\"h\":0},\"align\":0,"
            "\"w\":0,\"h\":0}]},"
            "\"sources\":[{\"uuid\":\"bbbbbbbb-0000-4000-8000-000000000001\",\"name\":\"Title\",\"kind\":\"text\","
            "\"w\":300,\"h\":40,\"edit\":{\"text\":\"Hi \\\"you\\\"\",\"size\":48,\"color\":\"#ff8000ff\"}},"
            "{\"uuid\":\"bbbbbbbb-0000-4000-8000-000000000002\",\"name\":\"Alerts\",\"kind\":\"browser\",\"w\":0,"
            "\"h\":0,\"edit\":{\"w\":800,\"h\":600,\"link_set\":false}}]");
  // The view still holds two sources, but the list stays empty because it is built from the
  // scene's own items.
  SceneRec empty{"dddddddd-0000-4000-8000-000000000009", "E", {}};
  EXPECT_EQ(scene_body_json(v, empty),
            "\"scene\":{\"uuid\":\"dddddddd-0000-4000-8000-000000000009\",\"name\":\"E\",\"items\":[]},\"sources\":[]");
  std::string s;
  // A scene's uuid is accepted where a source's is expected; the size then is the canvas, 1920 by
  // 1080, not the 1280 by 720 output.
  source_json(s, v, v.program_scene);
  EXPECT_EQ(s, "{\"uuid\":\"aaaaaaaa-0000-4000-8000-000000000001\",\"name\":\"Main\",\"kind\":\"scene\",\"w\":1920,"
               "\"h\":1080,\"locked\":\"scene\"}");
  s.clear();
  // An unknown uuid still yields a valid object, locked and without name or size.
  source_json(s, v, "zz");
  EXPECT_EQ(s, "{\"uuid\":\"zz\",\"kind\":\"other\",\"locked\":\"plugin\"}");
  const std::string fp = scene_fp(v, v.scenes[0]);
  EXPECT_EQ(fp.size(), 16u);
  v.scenes[0].items[0].pos_x = 1;
  // Moving one item by a single unit must be enough to change the fingerprint.
  EXPECT_NE(scene_fp(v, v.scenes[0]), fp);
  // Two items of one source list it once.
  v.scenes[0].items[1].source = v.scenes[0].items[0].source;
  // Both items now point at the Title source, so Alerts drops out of the list although the view
  // still has it.
  const std::string one = scene_body_json(v, v.scenes[0]);
  EXPECT_EQ(one.find("\"name\":\"Alerts\""), std::string::npos);
}

TEST(EditView, SourceKindsAndLockedReasons) {
  EXPECT_EQ(source_kind_of("korvanel_feed"), SourceKind::korvanel);
  // The prefix alone is not enough: something must follow the underscore.
  EXPECT_EQ(source_kind_of("korvanel_"), SourceKind::other);
  EXPECT_EQ(source_kind_of("korvanel"), SourceKind::other);
  // Matching is case-sensitive; the same id in lower case is a text source.
  EXPECT_EQ(source_kind_of("Text_gdiplus_v3"), SourceKind::other);
  EXPECT_EQ(source_kind_of("text_gdiplus_v3"), SourceKind::text);
  EXPECT_EQ(source_kind_of("color_source_v3"), SourceKind::color);
  EXPECT_EQ(source_kind_of("xshm_input"), SourceKind::capture);
  EXPECT_EQ(source_kind_of("pulse_input_capture"), SourceKind::audio);
  EXPECT_STREQ(locked_reason(SourceKind::media), "plugin");
  EXPECT_STREQ(locked_reason(SourceKind::korvanel), "korvanel");
  // Null means the kind is not locked, so callers must test for it before using the result as a
  // string.
  EXPECT_EQ(locked_reason(SourceKind::image), nullptr);
  EXPECT_EQ(color_text(0xff8000ff), "#ff8000ff");
  // Both separators are recognised, and a name with neither comes back whole.
  EXPECT_EQ(file_base_name("C:\\pics\\a.png"), "a.png");
  EXPECT_EQ(file_base_name("/x/y/b.jpg"), "b.jpg");
  EXPECT_EQ(file_base_name("plain"), "plain");
}

}  // namespace
}  // namespace kvedit
