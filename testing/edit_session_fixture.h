/*
 * Gives the session tests a ready editor on a fake host, together with builders for the JSON they
 * send and expect. A test calls open(), which keeps the session's id and key, and later requests
 * such as close() put these into their bodies. Requests pass through send(), which sets the
 * editor's grant for the call and then syncs the attach state.
 */
#pragma once
// A host without OBS with three scenes of two colour items, a gaming PC's envelope and the
// requests of an edit session, for the tests of the session and of the edit operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <new>
#include <string>

#include "plugin/editor/edit_json.h"
#include "plugin/editor/editor.h"
#include "testing/fake_edit_host.h"

namespace kvedit {

// The number appears at both ends, so uuid(1) is 00000001-0000-4000-8000-000000000001. That is 36
// characters and fits the buffer with its terminator.
inline std::string uuid(unsigned n) {
  char out[40];
  std::snprintf(out, sizeof out, "%08x-0000-4000-8000-%012x", n, n);
  return out;
}

// The extra text goes in right after the code, so it must begin with its own comma.
inline std::string refused(const char* code, const std::string& extra = {}) {
  return std::string("{\"t\":\"edit.refused\",\"v\":1,\"code\":\"") + code + "\"" + extra + "}";
}

// The start of the text, as long as the expected start.
inline std::string head(const std::string& text, const std::string& expected) { return text.substr(0, expected.size()); }

// The bracketed markers make a failed lookup readable in a test's comparison instead of looking
// like an empty value.
inline std::string member(const std::string& json, const std::string& key) {
  EditJson v;
  if (!json_read_whole(json, v) || !v.is_object()) return "<not json>";
  const EditJson* m = v.find(key);
  if (!m) return "<none>";
  return m->text;
}

// Item ids start at 1 again in each scene, so an item is identified only together with its scene.
// All items share one source, whose number 1000 stays clear of the scenes' numbers for fewer than
// 1000 scenes.
inline CollectionView view_with(unsigned scenes, unsigned items_each) {
  CollectionView v;
  v.host_id = "0011223344556677";
  v.change_count = 1;
  v.collection = "Main";
  v.base_w = 1920;
  v.base_h = 1080;
  v.out_w = 1280;
  v.out_h = 720;
  v.fps = 60;
  SourceRec colour;
  colour.uuid = uuid(1000);
  colour.name = "Colour";
  colour.id = "color_source_v3";
  v.sources.push_back(colour);
  for (unsigned s = 0; s < scenes; ++s) {
    SceneRec sc;
    sc.uuid = uuid(s + 1);
    sc.name = "Scene " + std::to_string(s + 1);
    for (unsigned i = 0; i < items_each; ++i) {
      ItemRec it;
      it.id = i + 1;
      it.source = colour.uuid;
      it.visible = true;
      sc.items.push_back(it);
    }
    v.scenes.push_back(sc);
  }
  if (scenes) v.program_scene = v.scenes[0].uuid;
  return v;
}

// The grant number 3 matches the grant word that SetUp gives the host. Change both together, or
// the host no longer finds the grant valid.
inline RequestEnvelope pc(const std::string& kid = "0123456789abcdef", const std::string& name = "Gaming PC") {
  RequestEnvelope e;
  e.kid = kid;
  e.gen = 7;
  e.grant = true;
  e.ggen = 3;
  e.name = name;
  return e;
}

class EditSessionTest : public ::testing::Test {
 public:
  void SetUp() override {
    host.view = view_with(3, 2);
    host.grant_word = 3;
    host.checkpoints = {"20261227-010000-00000001", "20261227-010001-00000002", "20261227-010002-00000003"};
  }
  // A local envelope runs with grant number 0. The number is set back after the call, so it does
  // not leak into work outside a request.
  std::string send(const RequestEnvelope& e, const std::string& body) {
    editor.request_ggen = e.local ? 0 : e.ggen;
    std::string answer = edit_dispatch(editor, e, body);
    editor.request_ggen = 0;
    edit_sync_attach_state(editor);
    return answer;
  }
  // If the open is refused, sid and key hold the marker texts of member() instead of credentials.
  std::string open(const RequestEnvelope& e = pc()) {
    const std::string a = send(e, "{\"t\":\"edit.open\",\"v\":1}");
    sid = member(a, "sid");
    key = member(a, "key");
    return a;
  }
  std::string attach(const std::string& s, const std::string& k, const RequestEnvelope& e = pc()) {
    return send(e, "{\"t\":\"edit.attach\",\"v\":1,\"sid\":\"" + s + "\",\"key\":\"" + k + "\"}");
  }
  // The `how` argument is raw JSON, so a string value must bring its own quotes.
  std::string close(const std::string& how = "\"keep\"") {
    return send(pc(), "{\"t\":\"edit.close\",\"v\":1,\"sid\":\"" + sid + "\",\"key\":\"" + key + "\",\"how\":" + how + "}");
  }
  // A new host and editor for the next case of a table.
  void reset() {
    // The host is assigned in place because the editor was built on this very object. It is filled
    // before the new editor is constructed, while sid and key keep their old values until the next
    // open().
    host = kvtest::FakeEditHost{};
    SetUp();
    editor.~Editor();
    new (&editor) Editor(host);
  }
  void check() {
    edit_session_check(editor);
    edit_sync_attach_state(editor);
  }

  // Declared before the editor so that it is built first and destroyed last.
  kvtest::FakeEditHost host;
  Editor editor{host};
  std::string sid, key;
};

}  // namespace kvedit
