// edit.open and its session with the OBS host in the libobs test host: the checkpoint and its info
// file on disk, the last-saved copy, the session's scene signals and its ends. Requests travel as
// the relay writes them, through the edit block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <util/config-file.h>

#include "platform/clock.h"
#include "platform/named_objects.h"
#include "plugin/core/obs_compat.h"
#include "plugin/editor/checkpoint.h"
#include "plugin/editor/edit_frame.h"
#include "plugin/editor/edit_json.h"
#include "plugin/editor/editor_core.h"
#include "plugin/editor/obs_host.h"
#include "plugin/editor/restore.h"
#include "plugin/editor/soundcheck.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/crypto.h"
#include "receiver/core/files.h"
#include "testing/edit_relay_side.h"
#include "testing/manual_clock.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/obs/tone_source.h"
#include "testing/obs/projector_standin.h"
#include "plugin/core/on_air_guard.h"
#include "testing/temp_dir.h"

namespace kvedit_obs {
namespace {

// These numbers tie a posted request to the state that SetUp prepares. The grant word in the relay
// holds kGrant, and ask() puts the same number in its envelope. kGeneration goes into the
// envelope, the ticket and the request call alike, so a test that changes one place has to change
// the others.
constexpr std::uint32_t kSession = 900, kGeneration = 5, kGrant = 3;
constexpr char kKid[] = "0123456789abcdef";

// UI tasks are only recorded here and run when a test calls them, so a test can count how many
// tasks a burst of signals queued. The list is global because EditorEnv::queue_ui is a plain
// function pointer with no object behind it, and SetUp empties it so that tasks of an earlier test
// are not counted.
std::vector<std::pair<void (*)(void*), void*>> queued;
void queue_ui(void (*fn)(void*), void* param) { queued.emplace_back(fn, param); }

// A source kind whose save changes the collection: the change lands between the snapshot of a
// checkpoint and the saving of its sources.
std::function<void()> on_save;
// Registration lasts for the whole process while SetUp runs for each test, hence the guard that
// lets it happen once. The kind has no output flags, so it neither draws nor sounds and serves
// just for its save callback.
void register_saving_kind() {
  static bool done = false;
  if (done) return;
  done = true;
  static obs_source_info info = {};
  info.id = "kv_test_changes_on_save";
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = 0;
  info.get_name = [](void*) { return "changes on save"; };
  // The kind keeps no state, so the pointer of its static description is handed back: libobs takes
  // null from create as a failed creation.
  info.create = [](obs_data_t*, obs_source_t*) -> void* { return &info; };
  info.destroy = [](void*) {};
  // Runs inside libobs's saving of the source, on whatever thread saves it. With on_save empty it
  // does nothing, so the kind is harmless in tests that do not set a hook.
  info.save = [](void*, obs_data_t*) {
    if (on_save) on_save();
  };
  obs_register_source(&info);
}

// Returns the text of one top-level field. The two bracketed results are not values that an answer
// carries, so a failed comparison shows whether the text was no JSON object or just lacked the
// field. A number comes back as its digits, while a boolean has no text and comes back empty.
std::string member(const std::string& json, const std::string& key) {
  kvedit::EditJson v;
  if (!kvedit::json_read_whole(json, v) || !v.is_object()) return "<not json>";
  const kvedit::EditJson* m = v.find(key);
  return m ? m->text : "<none>";
}

std::string head_of(const std::string& json) { return member(json, "t"); }

// Joins a real libobs, a fake OBS frontend, a clock moved by hand and the relay's side of the edit
// block around one EditorCore. A request is written to the block by post(), handled by the core
// through host_obs_, and its answer read back from the block. The later fixtures in the file add
// their own requests on top of this one.
class ObsEditSession : public kvtest::ObsHostTest {
 public:
  void SetUp() override {
    ObsHostTest::SetUp();
    // A skip in the base SetUp leaves only that function, so each derived SetUp and TearDown asks
    // again before it touches objects that were not made.
    if (IsSkipped()) return;
    // Sources an earlier test let go are destroyed on libobs's own thread: gone before this
    // test's checkpoints compare the saved collection with the live one.
    obs_wait_for_destroy_queue();
    queued.clear();
    register_saving_kind();
    // The old value goes back first: made over a live one, the new entry would be undone by the
    // old one's restore, and a table's later cases would meet other test processes' blocks.
    env_.reset();
    // The process id is part of the session name, so test processes running at the same time get
    // named blocks of their own instead of answering each other's requests.
    env_ = std::make_unique<kvtest::ScopedEnv>("KORVANEL_SESSION",
                                               "t" + std::to_string(kvos::current_process_id()) + "-obssession");
    // OBS's layout: <config>/basic/profiles/<profile> and <config>/basic/scenes/<collection>.json.
    kvos::make_dirs(dir_.file("basic/profiles/Untitled"));
    kvos::make_dirs(dir_.file("basic/scenes"));
    frontend_.profile_path = dir_.file("basic/profiles/Untitled");
    // The current collection's file as OBS would have left it. The checkpoint test compares its
    // bytes with the last-saved copy, so its content only has to be stable, not to match the live
    // scenes.
    collection_file_ = dir_.file("basic/scenes/Untitled.json");
    kvtest::write_file(collection_file_, "{\"name\":\"Untitled\",\"sources\":[]}\n");
    kvtest::write_file(dir_.file("basic/scenes/Other.json"), "{\"name\":\"Other\"}");

    host_obs_ = std::make_unique<ObsHost>(frontend_, clock_);
    kvedit::EditorEnv env{&clock_};
    env.queue_ui = queue_ui;
    // Receives the request copy after the core has wiped it. The bytes are taken with their
    // length, because a wiped copy consists of zeros and would look empty if read as a C string.
    env.request_copy_wiped = [](const char* copy, std::size_t size, void* param) {
      static_cast<ObsEditSession*>(param)->wiped_copy_.assign(copy, size);
    };
    env.request_copy_param = this;
    // Host and core need each other: the core is built on the host, and only then can the host be
    // given the core. Nothing may be started before attach() has closed that circle.
    core_ = std::make_unique<kvedit::EditorCore>(*host_obs_, env);
    host_obs_->attach(core_.get());
    host_obs_->set_checkpoint_folder(dir_.file("plugin/edit-checkpoints"));
    core_->start();
    // Without a mapped block each later post() would fail with a less telling message, so the
    // setup stops here instead.
    ASSERT_TRUE(core_->channel().mapped());
    core_->frontend_event(kvedit::fe::finished_loading);
    ASSERT_TRUE(relay_.set_grant_word(kGrant));

    // The collection that the tests count on: a main scene holding a colour source, a nested scene
    // and a group, plus a sound source on output channel 1. That makes two scenes, since a group
    // is not counted as one, and the expected texts with scenes=2 depend on it.
    colour_ = make("color_source_v3", "kv s colour");
    audio_ = make(kvtest::kTestAudioKind, "kv s desktop");
    // Channel 1 is where OBS keeps its first desktop audio device. A device there is saved under a
    // key of its own and not in the list of sources, which the checkpoint test checks from both
    // sides.
    obs_set_output_source(1, audio_);
    main_ = scene("kv s main");
    nested_ = scene("kv s nested");
    item_ = obs_scene_add(main_, colour_);
    obs_scene_add(main_, obs_scene_get_source(nested_));
    group_ = obs_scene_add_group(main_, "kv s group");
    frontend_.scene_list = {obs_scene_get_source(main_), obs_scene_get_source(nested_)};
    frontend_.set_scene(obs_scene_get_source(main_));
  }
  // The order matters. The save hook goes first because it may refer to variables of a test body
  // that has ended; signals are unhooked before the core stops; and the frontend forgets its
  // scenes before made_ releases the sources behind those pointers.
  void TearDown() override {
    if (IsSkipped()) return;
    on_save = nullptr;
    host_obs_->unhook_scene_signals();
    core_->stop();
    obs_set_output_source(1, nullptr);
    frontend_.set_scene(nullptr);
    frontend_.scene_list.clear();
    made_.clear();
  }
  obs_source_t* make(const char* id, const char* name) { return made_.make(id, name); }
  obs_scene_t* scene(const char* name) { return made_.scene(name); }

  // Posts a request as the relay does: its text in the request slot, then the kind-13 notice.
  bool post(char letter, const std::string& text) {
    kvos::SharedMapping view;
    if (relay_.open(view, true) != kvtest::EditOpen::ready) return false;
    auto* b = static_cast<kvedit::EditBlock*>(view.data());
    // A new number for each posted request. Readers compare it with the number in the answer, so
    // an answer left from an earlier request is reported as no answer instead of passing for the
    // new one.
    ++request_;
    kvtest::relay_slot_write(b->request.head, b->request.text, kSession, request_, 1, text);
    const std::string tag = kvtest::edit_tag(letter, text);
    const kvedit::EditTicket ticket{kSession, request_, kGeneration};
    // The core is called directly on the test's thread, with the tag that belongs to this letter
    // and text. Its answer is already in the block when the call returns, which is why the callers
    // read it at once without waiting.
    core_->request(&ticket, core_->now_ns(), tag.c_str(), kSession, kGeneration, false, false);
    return true;
  }
  // Sends a request of a Gaming PC: the envelope on the first line, the body after the line break.
  // The kid and the name can be replaced to play a second PC. Failures come back as bracketed
  // words, so they show up in the comparison of the caller.
  std::string ask(const std::string& body, const std::string& kid = kKid, const std::string& name = "Gaming PC") {
    if (!post('i', kvtest::edit_envelope(kid, kGeneration, 1, kGrant, name, 0) + "\n" + body)) return "<no block>";
    auto a = relay_.read_answer();
    return a && a->ticket_request == request_ ? a->text : "<no answer>";
  }
  // Keeps sid and key only when the session was opened. After a refusal the values of the session
  // before it remain, so a test can go on using that session or show that it has ended.
  std::string open(const std::string& kid = kKid, const std::string& name = "Gaming PC") {
    const std::string a = ask("{\"t\":\"edit.open\",\"v\":1}", kid, name);
    if (member(a, "t") == "edit.open") {
      sid_ = member(a, "sid");
      key_ = member(a, "key");
    }
    return a;
  }
  // Presents the remembered sid and key again, as a PC does that comes back to its session. After
  // the session's end the answer tells how it ended.
  std::string attach() {
    return ask("{\"t\":\"edit.attach\",\"v\":1,\"sid\":\"" + sid_ + "\",\"key\":\"" + key_ + "\"}");
  }
  // Reads the published state from its own slot of the block and not from the answer slot. An
  // empty text means that the block could not be opened or that nothing whole could be read.
  std::string state() {
    kvos::SharedMapping view;
    if (relay_.open(view, false) != kvtest::EditOpen::ready) return {};
    auto* b = static_cast<kvedit::EditBlock*>(view.data());
    auto got = kvtest::relay_slot_read(b->state.head, b->state.text, kvedit::kStateRoom);
    return got ? got->text : std::string();
  }
  std::size_t files(const std::string& pattern) {
    return kvcore::list_files(dir_.file("plugin/edit-checkpoints"), pattern).size();
  }
  std::string ck_file(const std::string& ck, const char* ext) {
    return dir_.file("plugin/edit-checkpoints/" + ck + ext);
  }
  // The host's log keeps growing over all tests of the process. This count, taken before an
  // action, is the index from which find_log may search, so that an equal line from an earlier
  // test does not count.
  int log_from() { return static_cast<int>(host_->log_lines().size()); }

  // Members are destroyed in reverse order, so the core goes before the host it uses, and both go
  // before the clock, the frontend and the folder that were handed to them. Keep that order when
  // adding a member.
  kvtest::TempDir dir_;
  std::unique_ptr<kvtest::ScopedEnv> env_;
  kvtest::FakeFrontend frontend_;
  kvtest::ManualClock clock_;
  std::unique_ptr<ObsHost> host_obs_;
  std::unique_ptr<kvedit::EditorCore> core_;
  kvtest::EditRelaySide relay_;
  kvtest::MadeSources made_;
  std::string collection_file_;
  obs_source_t *colour_ = nullptr, *audio_ = nullptr;
  obs_scene_t *main_ = nullptr, *nested_ = nullptr;
  obs_sceneitem_t *item_ = nullptr, *group_ = nullptr;
  std::uint32_t request_ = 0;
  std::string sid_, key_;
  std::string wiped_copy_;  // the last links or paste request copy, as left after its wipe
};

TEST_F(ObsEditSession, OpenAnswersOnlyOnceTheCheckpointAndItsInfoAreOnDisk) {
  const std::string a = open();
  ASSERT_EQ(member(a, "t"), "edit.open") << a;
  const std::string ck = member(a, "ck");
  ASSERT_TRUE(kvedit::checkpoint_name_valid(ck)) << a;
  // The revision's value cannot be known beforehand, so the answer is compared only up to the
  // point where it begins. The order of the fields is part of the comparison.
  const std::string start = "{\"t\":\"edit.open\",\"v\":1,\"sid\":\"" + sid_ + "\",\"key\":\"" + key_ + "\",\"rev\":";
  EXPECT_EQ(a.substr(0, start.size()), start);
  EXPECT_EQ(key_.size(), 32u);
  const std::string json = kvtest::read_file(ck_file(ck, ".json"));
  const std::string info = kvtest::read_file(ck_file(ck, ".info"));
  // The time in the info file is in whole seconds, hence the division of the clock's milliseconds
  // by 1000. The number of sources is left out of the compared start, because the sources of the
  // whole process take part in it.
  const std::string head = "{\"ck\":\"" + ck + "\",\"when\":" + std::to_string(clock_.unix_ms() / 1000) +
                           ",\"collection\":\"Untitled\",\"scenes\":2,\"sources\":";
  EXPECT_EQ(info.substr(0, head.size()), head) << info;
  // The hash is taken from the file as read back from disk, so it proves that the info describes
  // the bytes that were really written. A checkpoint starts with no changes; the count is filled
  // in later.
  EXPECT_NE(info.find(",\"sha256\":\"" + kvcore::sha256_hex(json) + "\",\"changes\":0}"), std::string::npos) << info;
  // Every live source, group and output-channel device is in the checkpoint under its uuid.
  obs_data_t* data = obs_data_create_from_json(json.c_str());
  // The file is parsed by libobs itself, since libobs is what has to load it in a restore.
  ASSERT_TRUE(data);
  std::vector<std::string> saved;
  for (const char* list : {"sources", "groups"}) {
    obs_data_array_t* arr = obs_data_get_array(data, list);
    for (std::size_t i = 0; i < obs_data_array_count(arr); ++i) {
      obs_data_t* e = obs_data_array_item(arr, i);
      saved.push_back(obs_data_get_string(e, "uuid"));
      obs_data_release(e);
    }
    obs_data_array_release(arr);
  }
  // The device is found under its own key with the uuid of the live source, and further down the
  // same uuid must be missing from the saved lists; otherwise a restore would make the source
  // twice.
  obs_data_t* device = obs_data_get_obj(data, "DesktopAudioDevice1");
  ASSERT_TRUE(device);
  EXPECT_EQ(std::string(obs_data_get_string(device, "uuid")), kvcompat::source_uuid(audio_));
  obs_data_release(device);
  EXPECT_STREQ(obs_data_get_string(data, "current_scene"), "kv s main");
  obs_data_release(data);
  for (obs_source_t* s : {colour_, obs_scene_get_source(main_), obs_scene_get_source(nested_),
                          obs_sceneitem_get_source(group_)})
    EXPECT_NE(std::find(saved.begin(), saved.end(), kvcompat::source_uuid(s)), saved.end()) << obs_source_get_name(s);
  EXPECT_EQ(std::find(saved.begin(), saved.end(), kvcompat::source_uuid(audio_)), saved.end());
  // The collection file as OBS last wrote it, copied beside it.
  EXPECT_EQ(kvtest::read_file(collection_file_ + ".kv-edit-last-saved-" + ck), kvtest::read_file(collection_file_));
  EXPECT_NE(host_->find_log("edit ck ok scenes=2 sources="), -1);
  const std::string s = state();
  EXPECT_NE(s.find("\"editing\":true,\"by\":\"Gaming PC\",\"since\":" + std::to_string(clock_.unix_ms() / 1000) +
                   ",\"steps\":0"),
            std::string::npos)
      << s;
}

// The extra source exists before the open, so the snapshot and the saved data agree on the
// sources. Only main_ gains an item while the sources are being saved, and the log line has to
// name that very scene as the one whose items differ.
TEST_F(ObsEditSession, AChangeBetweenSnapshotAndSaveIsNoBackup) {
  obs_source_t* extra = make("color_source_v3", "kv s extra");
  make("kv_test_changes_on_save", "kv s changer");
  on_save = [&] {
    on_save = nullptr;
    obs_scene_add(main_, extra);
  };
  const int from = log_from();
  EXPECT_EQ(open(), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"backup_failed\"}");
  EXPECT_NE(host_->find_log("edit ck shape mismatch: saved scenes=", from), -1);
  EXPECT_NE(host_->find_log(" scene-items-differ=" + kvcompat::source_uuid(obs_scene_get_source(main_)), from), -1);
  EXPECT_NE(host_->find_log("edit open backup_failed", from), -1);
  EXPECT_FALSE(core_->editor().session.open);
  // A refused open leaves nothing behind: neither a checkpoint without its info nor a half-written
  // file.
  EXPECT_EQ(files("*"), 0u);
}

TEST_F(ObsEditSession, AFileWhereTheFolderGoesIsNoBackup) {
  kvos::make_dirs(dir_.file("plugin"));
  // The parent folder is made and a plain file is put where the checkpoint folder belongs, so the
  // folder cannot be created whatever rights the test runs with.
  kvtest::write_file(dir_.file("plugin/edit-checkpoints"), "x");
  EXPECT_EQ(open(), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"backup_failed\"}");
  EXPECT_NE(host_->find_log("edit ck no folder"), -1);
  EXPECT_FALSE(core_->editor().session.open);
}

TEST_F(ObsEditSession, OneGamingPcAtATimeAndTheOldCheckpointKeepsItsChangeCount) {
  const std::string first = member(open(), "ck");
  ASSERT_FALSE(first.empty());
  // A different kid meets the open session and is told who holds it. The count of checkpoints
  // stays at one, so a refused PC costs no backup.
  EXPECT_EQ(open("fedcba9876543210", "Other PC"), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"busy\",\"by\":\"Gaming PC\"}");
  EXPECT_EQ(files("*.json"), 1u);
  // The entries are put straight into the session's log instead of being made by requests, because
  // only their number matters here: it must reach the info file of the first checkpoint as changes
  // 2.
  core_->editor().session.op_log.resize(2);  // two changes made in the first session
  core_->ui_tick();
  const std::string old_sid = sid_;
  // Checkpoint times are kept in whole seconds, so 1000 ms puts the second open in a later second
  // than the first.
  clock_.advance_ms(1000);
  // The same kid may open again while its session is open. It gets a new sid and a new checkpoint,
  // and the first session's change count is written into its own info file.
  const std::string second = member(open(), "ck");
  ASSERT_TRUE(kvedit::checkpoint_name_valid(second));
  EXPECT_NE(second, first);
  EXPECT_NE(sid_, old_sid);
  const std::string info = kvtest::read_file(ck_file(first, ".info"));
  // The last 12 characters are the changes field with its digit and the closing brace: nine for
  // the quoted name, one for the colon, one for the digit and one for the brace. A count with two
  // digits would need a longer cut.
  EXPECT_EQ(info.substr(info.size() - 12), "\"changes\":2}");
}

TEST_F(ObsEditSession, TheSessionsScenesAreFollowedWhileItIsOpen) {
  ASSERT_EQ(member(open(), "t"), "edit.open");
  EXPECT_EQ(host_obs_->hooked_scenes(), 2u);
  // The open may have queued tasks of its own; only those caused by the moves below are to be
  // counted.
  queued.clear();
  for (int i = 0; i < 100; ++i) {
    vec2 pos{static_cast<float>(i), 0};
    obs_sceneitem_set_pos(item_, &pos);
  }
  EXPECT_EQ(queued.size(), 1u);  // one change task for the whole burst
  // The task is copied before the list is cleared, since clearing destroys the entry, and then run
  // by hand as the UI thread would do it. Only after that has change_tasks_run gone up.
  auto task = queued.front();
  queued.clear();
  task.first(task.second);
  EXPECT_EQ(core_->change_tasks_run, 1u);
  // The hundred moves went straight through libobs and not through the editor, so the closing
  // answer lists no changes of the session.
  EXPECT_EQ(ask("{\"t\":\"edit.close\",\"v\":1,\"sid\":\"" + sid_ + "\",\"key\":\"" + key_ + "\",\"how\":\"keep\"}"),
            "{\"t\":\"edit.closed\",\"v\":1,\"changes\":[],\"source_changes\":0,\"ck\":\"" +
                core_->editor().last_checkpoint + "\"}");
  EXPECT_EQ(host_obs_->hooked_scenes(), 0u);
  // With the session closed its scenes are no longer followed, and the same burst that queued one
  // task before now queues none.
  for (int i = 0; i < 100; ++i) {
    vec2 pos{0, static_cast<float>(i)};
    obs_sceneitem_set_pos(item_, &pos);
  }
  EXPECT_TRUE(queued.empty());
}

TEST_F(ObsEditSession, WhatIsOnAirEndsTheSession) {
  // Each row ends an open session in its own way. A recording is noticed by the next tick, a
  // recording start by its event alone, and idling by the clock: 600'000 ms without a request,
  // then a tick.
  struct Case {
    const char* what;
    std::function<void(ObsEditSession&)> act;
    std::string answer;
    const char* shown;
  } cases[] = {
      {"recording",
       [](ObsEditSession& t) {
         t.frontend_.recording = true;
         t.core_->ui_tick();
       },
       "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"output\",\"which\":\"recording\",\"closed\":true}", "output"},
      {"recording starting", [](ObsEditSession& t) { t.core_->frontend_event(kvedit::fe::recording_starting); },
       "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"starting\",\"closed\":true}", "starting"},
      {"600 s idle",
       [](ObsEditSession& t) {
         t.clock_.advance_ms(600'000);
         t.core_->ui_tick();
       },
       "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"timeout\",\"closed\":true}", "timeout"},
  };
  for (const Case& c : cases) {
    // Each round starts from idle. A start or a recording left from the row before would get the
    // open refused.
    frontend_.recording = false;
    core_->frontend_event(kvedit::fe::recording_stopped);
    ASSERT_EQ(member(open(), "t"), "edit.open") << c.what;
    c.act(*this);
    EXPECT_FALSE(core_->editor().session.open) << c.what;
    EXPECT_NE(state().find(std::string("\"closed\":\"") + c.shown + "\""), std::string::npos) << c.what << state();
    frontend_.recording = false;
    // The cause is gone again before the attach, yet the answer still names it and says closed. So
    // the reply comes from how the session ended and not from what is on air at that moment.
    core_->frontend_event(kvedit::fe::recording_stopped);
    EXPECT_EQ(attach(), c.answer) << c.what;
  }
}

// --- edit operations and undo on real scenes ---

vec2 pos_of(obs_sceneitem_t* item) {
  vec2 p;
  obs_sceneitem_get_pos(item, &p);
  return p;
}

// Adds what a change request needs beyond sid and key: a rising sequence number and the revision
// that the change is based on. Both are kept here so that the test bodies can be written as a
// plain row of moves and undos.
class ObsEditOps : public ObsEditSession {
 public:
  void SetUp() override {
    ObsEditSession::SetUp();
    from_ = IsSkipped() ? 0 : static_cast<std::size_t>(log_from());
  }
  // Reading a scene asks for the sid but sends no key. The revision it returns becomes the base of
  // the next change, so a test reads a scene first and then edits it.
  std::string scene_json(obs_scene_t* scene) {
    const std::string a = ask("{\"t\":\"edit.scene\",\"v\":1,\"sid\":\"" + sid_ + "\",\"scene\":\"" + uuid(scene) + "\"}");
    rev_ = member(a, "rev");
    return a;
  }
  static std::string uuid(obs_scene_t* scene) { return kvcompat::source_uuid(obs_scene_get_source(scene)); }
  // The sequence number is used up even if the change is refused. The revision is taken over from
  // whatever answer carries one, refusals too, so after a stale answer simply asking again works.
  // An answer without one leaves the old revision in place.
  std::string change(const std::string& kind, const std::string& rest) {
    const std::string a = ask("{\"t\":\"" + kind + "\",\"v\":1,\"sid\":\"" + sid_ + "\",\"key\":\"" + key_ +
                              "\",\"seq\":" + std::to_string(++seq_) + ",\"base_rev\":\"" + rev_ + "\"" + rest + "}");
    if (member(a, "rev") != "<none>") rev_ = member(a, "rev");
    return a;
  }
  // Builds a transform that sets only the position. The coordinates are written with six decimals,
  // so 321.5 travels as 321.500000 and comes back as exactly the same float.
  std::string move(obs_scene_t* scene, obs_sceneitem_t* item, float x, float y) {
    return change("edit.op", ",\"op\":{\"t\":\"item.transform\",\"scene\":\"" + uuid(scene) + "\",\"item\":" +
                                 std::to_string(obs_sceneitem_get_id(item)) + ",\"pos\":{\"x\":" + std::to_string(x) +
                                 ",\"y\":" + std::to_string(y) + "}}");
  }
  std::string undo() { return change("edit.undo", ""); }
  // Logged since the test began (the host's log holds every test's lines).
  bool logged(const std::string& text) {
    const std::vector<std::string> lines = host_->log_lines();
    for (std::size_t i = from_; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return true;
    return false;
  }

  std::size_t from_ = 0;
  std::string rev_;
  std::uint64_t seq_ = 0;
};

// The half in 321.5 has an exact binary form, so the positions can be compared without a
// tolerance. The last check shows that the editor does not take the signals of its own move and
// undo for somebody else's change.
TEST_F(ObsEditOps, AMoveAndItsUndoReachTheItemInObs) {
  ASSERT_EQ(member(open(), "t"), "edit.open");
  ASSERT_EQ(member(scene_json(main_), "t"), "edit.scene");
  const vec2 before = pos_of(item_);
  const std::string a = move(main_, item_, 321.5f, 123.0f);
  ASSERT_EQ(member(a, "t"), "edit.applied") << a;
  EXPECT_EQ(pos_of(item_).x, 321.5f);
  EXPECT_EQ(pos_of(item_).y, 123.0f);
  const std::string u = undo();
  ASSERT_EQ(member(u, "t"), "edit.applied") << u;
  EXPECT_EQ(pos_of(item_).x, before.x);
  EXPECT_EQ(pos_of(item_).y, before.y);
  EXPECT_FALSE(logged("edit foreign change"));
}

TEST_F(ObsEditOps, ChangesMadeInObsBlockTheEntriesTheyTouch) {
  // Three moves are made in each row, first in the nested scene, then of item A, then of item B,
  // and stand in the log in that order. The flags say which of them may no longer be undone after
  // the hand-made change: a renamed scene blocks none, a moved item only its own entry.
  struct Case {
    const char* what;
    std::function<void(ObsEditOps&, obs_sceneitem_t* a, obs_sceneitem_t* in_nested)> act;
    bool blocked_nested, blocked_a, blocked_b;
  } cases[] = {
      {"item A moved by hand",
       [](ObsEditOps&, obs_sceneitem_t* a, obs_sceneitem_t*) {
         vec2 p;
         vec2_set(&p, 777.0f, 7.0f);
         obs_sceneitem_set_pos(a, &p);
       },
       false, true, false},
      {"nested scene renamed",
       [](ObsEditOps& t, obs_sceneitem_t*, obs_sceneitem_t*) { obs_source_set_name(obs_scene_get_source(t.nested_), "kv s renamed"); },
       false, false, false},
      {"nested scene removed",
       [](ObsEditOps& t, obs_sceneitem_t*, obs_sceneitem_t*) {
         // The removed scene leaves the frontend's list as well as libobs, as it does when a user
         // deletes it. This row has to stay last, because the rows before it still edit the nested
         // scene.
         t.frontend_.scene_list = {obs_scene_get_source(t.main_)};
         obs_source_remove(obs_scene_get_source(t.nested_));
       },
       true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The row's text is part of the names, so each round gets sources of its own, at position 0
    // and untouched by earlier rounds.
    obs_sceneitem_t* in_nested = obs_scene_add(nested_, make("color_source_v3", (std::string("kv s inner ") + c.what).c_str()));
    obs_sceneitem_t* b = obs_scene_add(main_, make("color_source_v3", (std::string("kv s b ") + c.what).c_str()));
    // Each round opens a new session, and its sequence numbers begin again with 1.
    seq_ = 0;
    ASSERT_EQ(member(open(), "t"), "edit.open");
    ASSERT_EQ(member(scene_json(nested_), "t"), "edit.scene");
    ASSERT_EQ(member(scene_json(main_), "t"), "edit.scene");
    ASSERT_EQ(member(move(nested_, in_nested, 5, 5), "t"), "edit.applied");
    ASSERT_EQ(member(move(main_, item_, 10, 10), "t"), "edit.applied");
    ASSERT_EQ(member(move(main_, b, 20, 20), "t"), "edit.applied");
    c.act(*this, item_, in_nested);
    core_->publish_state(true);  // the editor's next look at the collection
    const auto& log = core_->editor().session.op_log;
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].blocked, c.blocked_nested);
    EXPECT_EQ(log[1].blocked, c.blocked_a);
    EXPECT_EQ(log[2].blocked, c.blocked_b);
    if (std::string(c.what) == "item A moved by hand") {
      EXPECT_TRUE(logged("edit foreign change objects=1 blocked=1"));
      // The hand-made move raised the revision, so the first undo is refused as stale and brings
      // the new revision along. The second undoes the newest entry: B goes from 20 back to 0. The
      // third meets A's blocked entry, is refused, and A stays at 777 where the hand put it.
      const std::string stale = undo();
      EXPECT_EQ(member(stale, "code"), "stale") << stale;
      EXPECT_EQ(member(undo(), "t"), "edit.applied");  // B's own move goes back
      EXPECT_EQ(pos_of(b).x, 0.0f);
      const std::string refused = undo();
      EXPECT_EQ(member(refused, "code"), "undo_blocked") << refused;
      EXPECT_EQ(pos_of(item_).x, 777.0f);
    }
    ask("{\"t\":\"edit.close\",\"v\":1,\"sid\":\"" + sid_ + "\",\"key\":\"" + key_ + "\",\"how\":\"keep\"}");
    obs_sceneitem_remove(b);
  }
}

// A host whose changes are made while another thread of the process moves a second item through
// libobs: a script or a remote control working at the same moment.
class RacingHost final : public kvedit::EditHost {
 public:
  explicit RacingHost(kvedit::EditHost& inner) : inner_(inner) {}
  bool snapshot(kvedit::CollectionView& out) override { return inner_.snapshot(out); }
  int apply_change(const kvedit::Change& change) override {
    // The other thread makes its move and has ended before the editor's own change is passed on,
    // so the clash happens in the same order on every run. The item is cleared afterwards, so that
    // only one change is raced.
    if (race) {
      std::thread other([this] {
        vec2 p;
        vec2_set(&p, 888.0f, 8.0f);
        obs_sceneitem_set_pos(race, &p);
      });
      other.join();
      race = nullptr;
    }
    return inner_.apply_change(change);
  }
  bool on_air_state(kvedit::OnAirState& out) override { return inner_.on_air_state(out); }
  std::uint64_t now_ms() override { return inner_.now_ms(); }
  bool host_random_bytes(void* buffer, std::size_t length) override { return inner_.host_random_bytes(buffer, length); }
  bool save_checkpoint(std::string& out) override { return inner_.save_checkpoint(out); }
  void log(const std::string& text) override {
    lines.push_back(text);
    inner_.log(text);
  }
  bool grant_valid(std::uint32_t g) override { return inner_.grant_valid(g); }
  bool obs_ready() override { return inner_.obs_ready(); }
  bool editable() override { return inner_.editable(); }

  // The item to move during the next change; null lets changes through undisturbed.
  obs_sceneitem_t* race = nullptr;
  // Keeps this host's log lines apart from the process-wide log, so that the test can look for one
  // exact line.
  std::vector<std::string> lines;

 private:
  kvedit::EditHost& inner_;
};

TEST_F(ObsEditOps, AnItemMovedByAnotherThreadDuringTheEditorsChangeIsNotUndoneOverIt) {
  obs_sceneitem_t* b = obs_scene_add(main_, make("color_source_v3", "kv s raced"));
  RacingHost racing(*host_obs_);
  // A second editor works directly on the racing host, without a core or the block between them,
  // so requests go in through edit_dispatch with an envelope filled by hand.
  kvedit::Editor editor(racing);
  kvedit::RequestEnvelope e;
  e.kid = kKid;
  e.gen = kGeneration;
  e.grant = true;
  e.ggen = kGrant;
  e.name = "Gaming PC";
  const auto send = [&](const std::string& body) {
    // The grant generation is set on the editor before each dispatch and equals the one in the
    // envelope, as a request that comes through the core would have it.
    editor.request_ggen = kGrant;
    return kvedit::edit_dispatch(editor, e, body);
  };
  const std::string o = send("{\"t\":\"edit.open\",\"v\":1}");
  ASSERT_EQ(member(o, "t"), "edit.open") << o;
  const std::string sid = member(o, "sid"), key = member(o, "key");
  std::string rev = member(send("{\"t\":\"edit.scene\",\"v\":1,\"sid\":\"" + sid + "\",\"scene\":\"" + uuid(main_) + "\"}"), "rev");
  const auto op = [&](int seq, obs_sceneitem_t* item, int x) {
    const std::string a = send("{\"t\":\"edit.op\",\"v\":1,\"sid\":\"" + sid + "\",\"key\":\"" + key + "\",\"seq\":" +
                               std::to_string(seq) + ",\"base_rev\":\"" + rev + "\",\"op\":{\"t\":\"item.transform\",\"scene\":\"" +
                               uuid(main_) + "\",\"item\":" + std::to_string(obs_sceneitem_get_id(item)) +
                               ",\"pos\":{\"x\":" + std::to_string(x) + ",\"y\":1}}}");
    rev = member(a, "rev");
    return a;
  };
  const auto undo_req = [&](int seq) {
    const std::string a = send("{\"t\":\"edit.undo\",\"v\":1,\"sid\":\"" + sid + "\",\"key\":\"" + key + "\",\"seq\":" +
                               std::to_string(seq) + ",\"base_rev\":\"" + rev + "\"}");
    rev = member(a, "rev");
    return a;
  };
  // B is moved to 50 and then, during the change of the other item to 60, to 888 by the other
  // thread. The editor has to tell the two apart although both happened within its own change: one
  // foreign object, one blocked entry. Undoing the second change still works and brings the item
  // to 0; undoing the first is refused, so B keeps 888.
  ASSERT_EQ(member(op(1, b, 50), "t"), "edit.applied");
  racing.race = b;
  ASSERT_EQ(member(op(2, item_, 60), "t"), "edit.applied");
  EXPECT_EQ(pos_of(b).x, 888.0f);
  EXPECT_NE(std::find(racing.lines.begin(), racing.lines.end(), "edit foreign change objects=1 blocked=1"),
            racing.lines.end());
  EXPECT_EQ(member(undo_req(3), "t"), "edit.applied");
  EXPECT_EQ(pos_of(item_).x, 0.0f);
  EXPECT_EQ(member(undo_req(4), "code"), "undo_blocked");
  EXPECT_EQ(pos_of(b).x, 888.0f);
}

TEST_F(ObsEditOps, WhileOnAirAFrameOfAnotherSceneShowsTheProgram) {
  // A frame request names a scene but carries neither sid nor key, so no session is opened for it
  // here.
  const std::string nested = "{\"t\":\"edit.frame\",\"v\":1,\"scene\":\"" + uuid(nested_) + "\"}";
  const std::string off_air = ask(nested);
  // The cut ends right after the word false, 39 characters from the start; the one below is a
  // character shorter because true has four letters.
  EXPECT_EQ(off_air.substr(0, 39), "{\"t\":\"edit.frame\",\"v\":1,\"program\":false") << off_air;
  frontend_.recording = true;
  const std::string on_air = ask(nested);
  EXPECT_EQ(on_air.substr(0, 38), "{\"t\":\"edit.frame\",\"v\":1,\"program\":true") << on_air;
  frontend_.recording = false;
  // The requests above started the making of frames, which is ended here while the scenes still
  // exist.
  host_obs_->stop_frame();
}

TEST_F(ObsEditOps, AFrameAnswerNamesAPictureTheBlockHolds) {
  kvtest::register_pattern_source();
  made_.make(kvtest::kTestPatternKind, "kv s pattern", "{\"width\":64,\"height\":32}");
  obs_scene_add(main_, made_.list.back());
  // Channel 0 is what OBS sends out as its program. A request that names no scene is answered with
  // that one.
  obs_set_output_source(0, obs_scene_get_source(main_));  // what OBS's program shows
  std::string a;
  kvedit::EditJson v;
  for (int i = 0; i < 400; ++i) {  // every request keeps pictures wanted; up to 20 s
    a = ask("{\"t\":\"edit.frame\",\"v\":1}");
    if (a.find("\"fid\":") != std::string::npos) break;
    kvos::sleep_ms(50);
  }
  ASSERT_TRUE(kvedit::json_read_whole(a, v)) << a;
  ASSERT_TRUE(v.find("fid")) << a;
  EXPECT_EQ(member(a, "scene"), uuid(main_));
  EXPECT_EQ(member(a, "program"), "");  // a boolean: no text
  EXPECT_TRUE(v.find("program")->flag);
  // A revision has three parts joined by dots: the host's id, the count of changes and the
  // generation of the view. The frame answer has to carry the same one as the editor's present
  // view, so that picture and scene data can be matched.
  EXPECT_EQ(member(a, "rev"), core_->editor().view.host_id + "." + std::to_string(core_->editor().view.change_count) +
                                  "." + std::to_string(core_->editor().view_generation));
  kvos::SharedMapping block = kvos::SharedMapping::open(kvedit::kEditFrameBlockName, false, false);
  ASSERT_TRUE(block.valid());
  const auto* b = static_cast<const kvedit::EditFrameBlock*>(block.data());
  // More frames may have been written since the answer, so the block's number can be ahead of the
  // one in the answer but not behind it. Numbers begin with 1.
  EXPECT_GE(b->frame_no, std::stoul(member(a, "fid")));
  EXPECT_GE(std::stoul(member(a, "fid")), 1u);
  EXPECT_EQ(std::string(b->key), uuid(main_));
  // The picture has the size of the canvas and not of the 64 by 32 pattern in the scene.
  EXPECT_EQ(b->width, 640u);  // the canvas of the test host
  EXPECT_EQ(b->height, 360u);
  host_obs_->stop_frame();
  obs_set_output_source(0, nullptr);
}


// The live controls through the edit block against real sources, scenes and the test frontend.
class ObsControls : public ObsEditSession {
 public:
  // Asks for the index anew each time, because a control request has to name the context it was
  // made in and earlier controls may have changed it.
  std::string ctx() { return member(ask("{\"t\":\"edit.index\",\"v\":1}"), "ctx"); }
  // Completes a control request with the present context and a request id of 16 hex digits; the
  // seventeenth byte of the buffer holds the terminator. The id rises with each call, since a
  // repeated request gets its first answer again and is not carried out.
  std::string control(const std::string& fields) {
    char req[17];
    std::snprintf(req, sizeof req, "%016x", ++req_);
    return ask("{" + fields + ",\"ctx\":\"" + ctx() + "\",\"req\":\"" + req + "\"}");
  }
  std::string mute(obs_source_t* s, bool muted) {
    return control("\"t\":\"edit.mute\",\"v\":1,\"source\":\"" + kvcompat::source_uuid(s) + "\",\"muted\":" +
                   (muted ? "true" : "false"));
  }
  // The volume request names the scene beside the source, unlike the mute request, which needs
  // only the source.
  std::string volume(obs_source_t* s, int db) {
    return control("\"t\":\"edit.volume\",\"v\":1,\"scene\":\"" + kvcompat::source_uuid(obs_scene_get_source(main_)) +
                   "\",\"source\":\"" + kvcompat::source_uuid(s) + "\",\"db\":" + std::to_string(db));
  }
  std::string vcam(bool on) {
    clock_.advance_ms(1000);  // past the camera's rate window
    return control(std::string("\"t\":\"edit.vcam\",\"v\":1,\"on\":") + (on ? "true" : "false"));
  }
  unsigned req_ = 0;
};

// Each change is checked twice, in the answer and in libobs, so an answer that merely repeats the
// request would not pass.
TEST_F(ObsControls, MuteAndVolumeOfARealSoundSourceAreReadBackFromLibobs) {
  const std::string u = kvcompat::source_uuid(audio_);
  EXPECT_EQ(mute(audio_, true), "{\"t\":\"edit.muted\",\"v\":1,\"source\":\"" + u + "\",\"muted\":true}");
  EXPECT_TRUE(obs_source_muted(audio_));
  EXPECT_EQ(mute(audio_, false), "{\"t\":\"edit.muted\",\"v\":1,\"source\":\"" + u + "\",\"muted\":false}");
  EXPECT_FALSE(obs_source_muted(audio_));
  // The limits surround the multiplier that belongs to each level, 10 to the power of dB/20: -6
  // gives 0.501, 20 gives 10 and -99 gives 0.0000112. The level -100 does not follow the formula
  // and has to give exactly 0.
  struct Case {
    int db;
    float low, high;
  } cases[] = {{-6, 0.50f, 0.502f}, {0, 1.0f, 1.0f}, {20, 9.99f, 10.01f}, {-99, 1.1e-5f, 1.13e-5f}, {-100, 0.0f, 0.0f}};
  for (const Case& c : cases) {
    // Moves the test clock a second on, so that the volume requests do not follow one another at
    // the same instant.
    clock_.advance_ms(1000);
    EXPECT_EQ(volume(audio_, c.db),
              "{\"t\":\"edit.volumeset\",\"v\":1,\"source\":\"" + u + "\",\"db\":" + std::to_string(c.db) + "}");
    EXPECT_GE(obs_source_get_volume(audio_), c.low) << c.db;
    EXPECT_LE(obs_source_get_volume(audio_), c.high) << c.db;
  }
  EXPECT_EQ(obs_source_get_volume(audio_), 0.0f);  // -100 dB is silence, not a small level

  // A picture source, an unknown uuid and a receive source without a sound track are no sound.
  const int from = log_from();
  EXPECT_EQ(mute(colour_, true), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"gone\"}");
  EXPECT_GE(host_->find_log("edit mute refused gone", from), 0);
  kvtest::register_tone_source();  // the receive source's id as a sound source
  // The same kind of source counts as sound or not by its track setting. With track 0 it is
  // refused for mute and volume; once the update below sets track 1, the same source is accepted.
  obs_source_t* rx = made_.make("korvanel_source", "kv s receive", "{\"track\":0}");
  clock_.advance_ms(1000);
  EXPECT_EQ(mute(rx, true), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"gone\"}");
  EXPECT_EQ(volume(rx, -3), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"gone\"}");
  EXPECT_FALSE(obs_source_muted(rx));
  obs_data_t* settings = obs_data_create_from_json("{\"track\":1}");
  obs_source_update(rx, settings);
  obs_data_release(settings);
  const std::string now_sound = mute(rx, true);
  EXPECT_EQ(head_of(now_sound), "edit.muted") << now_sound;
  EXPECT_TRUE(obs_source_muted(rx));
}

TEST_F(ObsControls, VolumeReadBackRules) {
  // Traced through 20 times the logarithm: 0.5 is -6.02 and becomes -6, while 5000 would be 74 and
  // is held at 60. One billionth would be -180 and is held at -100, where zero, negative and
  // not-a-number inputs end up too.
  struct Case {
    float multiplier;
    int db;
  } cases[] = {{0.0f, -100}, {-1.0f, -100}, {std::nanf(""), -100}, {1e-9f, -100}, {0.5f, -6}, {1.0f, 0},
               {1.12202f, 1}, {1000.0f, 60}, {5000.0f, 60}};
  for (const Case& c : cases) EXPECT_EQ(volume_to_db(c.multiplier), c.db) << c.multiplier;
  EXPECT_EQ(db_to_volume(-100), 0.0f);
  // Each whole level from -99 to 20 must survive the way to a multiplier and back; otherwise a
  // level that was set would be shown as a neighbouring one.
  for (int db = -99; db <= 20; ++db) EXPECT_EQ(volume_to_db(db_to_volume(db)), db);
}

TEST_F(ObsControls, EyeShowsAndHidesARealItem) {
  const std::string scene = kvcompat::source_uuid(obs_scene_get_source(main_));
  const std::string id = std::to_string(obs_sceneitem_get_id(item_));
  // An item is named by its scene, its id and the source it shows, since an item's id has a
  // meaning only inside its scene.
  const std::string body = "\"t\":\"edit.eye\",\"v\":1,\"scene\":\"" + scene + "\",\"item\":" + id +
                           ",\"source\":\"" + kvcompat::source_uuid(colour_) + "\",\"on\":";
  EXPECT_EQ(control(body + "false"), "{\"t\":\"edit.eyeset\",\"v\":1,\"scene\":\"" + scene + "\",\"item\":" + id +
                                         ",\"on\":false,\"already\":false}");
  EXPECT_FALSE(obs_sceneitem_visible(item_));
  // Hiding a hidden item succeeds again but reports that it was already so. Showing it afterwards
  // is a real change and reports already as false.
  EXPECT_EQ(control(body + "false"), "{\"t\":\"edit.eyeset\",\"v\":1,\"scene\":\"" + scene + "\",\"item\":" + id +
                                         ",\"on\":false,\"already\":true}");
  EXPECT_EQ(control(body + "true"), "{\"t\":\"edit.eyeset\",\"v\":1,\"scene\":\"" + scene + "\",\"item\":" + id +
                                        ",\"on\":true,\"already\":false}");
  EXPECT_TRUE(obs_sceneitem_visible(item_));
}

TEST_F(ObsControls, SwitchMovesTheProgramAndClosesTheSession) {
  ASSERT_EQ(member(open(), "t"), "edit.open");
  const std::string main = kvcompat::source_uuid(obs_scene_get_source(main_));
  const std::string nested = kvcompat::source_uuid(obs_scene_get_source(nested_));
  // The body is built once and sent twice unchanged, with an id written out by hand, because
  // control() would make a new id and so a new request. It also names the program scene that the
  // sender believes to be current.
  const std::string body = "{\"t\":\"edit.switch\",\"v\":1,\"scene\":\"" + nested + "\",\"program\":\"" + main +
                           "\",\"ctx\":\"" + ctx() + "\",\"req\":\"00000000000000ff\"}";
  const std::string a = ask(body);
  // The answer is compared only up to its revision, whose value is not known beforehand.
  EXPECT_EQ(a.substr(0, a.find(",\"rev\"")),
            "{\"t\":\"edit.switched\",\"v\":1,\"program\":\"" + nested + "\",\"already\":false");
  EXPECT_EQ(frontend_.scene, obs_scene_get_source(nested_));
  EXPECT_FALSE(core_->editor().session.open);
  // The same request again: the first answer, and no second switch.
  frontend_.set_scene(obs_scene_get_source(main_));
  // The main scene was put back by hand, so a second switch would show in the frontend. The answer
  // is the same to the last character, and the program stays on main.
  EXPECT_EQ(ask(body), a);
  EXPECT_EQ(frontend_.scene, obs_scene_get_source(main_));
  // A source that is not a scene is never put on program.
  EXPECT_FALSE(host_obs_->switch_scene(kvcompat::source_uuid(colour_)));
  // A uuid that belongs to no source is refused like a source that is no scene. A real scene is
  // refused as well while the collection is changing, and the frontend's scene is untouched by all
  // three.
  EXPECT_FALSE(host_obs_->switch_scene("00000000-0000-4000-8000-000000000000"));
  core_->collection_changing = true;
  EXPECT_FALSE(host_obs_->switch_scene(nested));
  core_->collection_changing = false;
  EXPECT_EQ(frontend_.scene, obs_scene_get_source(main_));
}

TEST_F(ObsControls, AVirtualCameraStartIsStartingForFiveSecondsThenFailed) {
  // The fake frontend offers no virtual camera until virtualcam_there is set, which gives the
  // unsupported answer.
  EXPECT_EQ(vcam(true), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\",\"why\":\"unsupported\"}");
  frontend_.virtualcam_there = true;
  // The camera exists now but does not come up. The request was carried out, so it is answered
  // with vcamset, but on tells the true state and stays false. During the next 5 seconds the state
  // is starting, which counts as on air.
  EXPECT_EQ(vcam(true), "{\"t\":\"edit.vcamset\",\"v\":1,\"on\":false,\"already\":false}");
  EXPECT_EQ(frontend_.virtualcam_starts, 1);
  kvedit::OnAirState state;
  EXPECT_FALSE(host_obs_->on_air_state(state));
  EXPECT_EQ(state, kvedit::OnAirState::starting);
  EXPECT_FALSE(host_obs_->vcam_start_failed());
  clock_.advance_ms(5000);
  // After 5000 ms the start is given up: on_air_state returns true for idle again, and the failure
  // is remembered and reported in the index.
  EXPECT_TRUE(host_obs_->on_air_state(state));
  EXPECT_TRUE(host_obs_->vcam_start_failed());
  EXPECT_NE(ask("{\"t\":\"edit.index\",\"v\":1}").find("\"vcam_failed\":true"), std::string::npos);

  // OBS reports the camera stopped while a start was asked: failed at once.
  EXPECT_EQ(vcam(true), "{\"t\":\"edit.vcamset\",\"v\":1,\"on\":false,\"already\":false}");
  // A new start clears the failure of the previous one. The stopped event then sets it again
  // without waiting for the 5 seconds.
  EXPECT_FALSE(host_obs_->vcam_start_failed());
  core_->frontend_event(kvedit::fe::vcam_stopped);
  EXPECT_TRUE(host_obs_->vcam_start_failed());

  // A start that works: running now, on air as the camera, then stopped.
  frontend_.virtualcam_works = true;
  EXPECT_EQ(vcam(true), "{\"t\":\"edit.vcamset\",\"v\":1,\"on\":true,\"already\":false}");
  core_->frontend_event(kvedit::fe::vcam_started);
  EXPECT_FALSE(host_obs_->on_air_state(state));
  EXPECT_EQ(state, kvedit::OnAirState::vcam);
  EXPECT_EQ(vcam(true), "{\"t\":\"edit.vcamset\",\"v\":1,\"on\":true,\"already\":true}");
  EXPECT_EQ(vcam(false), "{\"t\":\"edit.vcamset\",\"v\":1,\"on\":false,\"already\":false}");
  EXPECT_EQ(frontend_.virtualcam_stops, 1);
  EXPECT_TRUE(host_obs_->on_air_state(state));
  EXPECT_FALSE(host_obs_->vcam_start_failed());
}


TEST_F(ObsControls, TheOnAirStateTakesTheFirstThatHoldsInItsOrder) {
  std::atomic<std::uint32_t> starting_bits{0};
  // The guard and its bits live only in this test, so the host has to be given null at the end,
  // before they go out of scope.
  kvplugin::OnAirGuard guard(frontend_, clock_, starting_bits);
  host_obs_->set_guard(&guard);
  // Reads the state and checks on each call that the returned flag and the state agree: true for
  // idle and false for anything else.
  const auto state = [&] {
    kvedit::OnAirState s = kvedit::OnAirState::idle;
    const bool idle = host_obs_->on_air_state(s);
    EXPECT_EQ(idle, s == kvedit::OnAirState::idle);
    return s;
  };
  host_obs_->refresh_outputs();
  // Without the projector plug-in (its procedure missing) the projector never counts.
  static bool projector_added = false;
  if (!projector_added) EXPECT_EQ(state(), kvedit::OnAirState::idle);
  static auto* projector = new kvtest::ProjectorStandIn;  // OBS keeps its procedures to the end
  if (!projector_added) projector->register_in();
  projector_added = true;
  const std::string idle_json = projector->status_json;
  // What cannot be read counts as a running projector: an empty status, text that is no JSON, or a
  // window without an active field. Only an object without a window, or one that says active
  // false, counts as idle.
  struct Json {
    const char* json;
    kvedit::OnAirState state;
  } jsons[] = {
      {"", kvedit::OnAirState::projector},
      {"not json", kvedit::OnAirState::projector},
      {"{}", kvedit::OnAirState::idle},
      {"{\"window_title\":\"w\"}", kvedit::OnAirState::projector},
      {"{\"window_title\":\"w\",\"active\":true}", kvedit::OnAirState::projector},
      {"{\"window_title\":\"w\",\"active\":false}", kvedit::OnAirState::idle},
  };
  for (const Json& j : jsons) {
    projector->status_json = j.json;
    EXPECT_EQ(state(), j.state) << j.json;
  }
  // A projector start asked and not yet done counts as on air until the plug-in reports it done.
  guard.set_pending_projector_request(9);
  projector->status_json = "{\"window_title\":\"w\",\"active\":false,\"request_done\":8}";
  EXPECT_EQ(state(), kvedit::OnAirState::projector);
  projector->status_json = "{\"window_title\":\"w\",\"active\":false,\"request_done\":9}";
  EXPECT_EQ(state(), kvedit::OnAirState::idle);
  projector->status_json = idle_json;

  // Outputs, each over the ones after it.
  frontend_.virtualcam = true;
  EXPECT_EQ(state(), kvedit::OnAirState::vcam);
  frontend_.replay_buffer = true;
  EXPECT_EQ(state(), kvedit::OnAirState::replay);
  frontend_.recording = true;
  EXPECT_EQ(state(), kvedit::OnAirState::recording);
  frontend_.streaming = true;
  EXPECT_EQ(state(), kvedit::OnAirState::live);
  core_->frontend_event(kvedit::fe::streaming_stopping);
  EXPECT_EQ(state(), kvedit::OnAirState::starting);
  core_->frontend_event(kvedit::fe::streaming_stopped);
  frontend_.streaming = frontend_.recording = frontend_.replay_buffer = frontend_.virtualcam = false;
  EXPECT_EQ(state(), kvedit::OnAirState::idle);

  // Another plug-in's output that runs.
  kvtest::register_dummy_output();
  obs_output_t* other = obs_output_create(kvtest::kDummyOutput, "kv s other output", nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(obs_output_start(other));
  // Outputs of other plug-ins are counted in refresh_outputs, so the state below is asked for only
  // after a new count.
  host_obs_->refresh_outputs();
  EXPECT_EQ(state(), kvedit::OnAirState::other_output);

  // A recording start that never produces a recording: starting for 5 s, then given up only when
  // no output is active.
  core_->frontend_event(kvedit::fe::recording_starting);
  EXPECT_EQ(state(), kvedit::OnAirState::starting);
  clock_.advance_ms(4999);
  EXPECT_EQ(state(), kvedit::OnAirState::starting);
  clock_.advance_ms(1);
  EXPECT_EQ(state(), kvedit::OnAirState::starting);  // the other output still runs
  EXPECT_TRUE(core_->record_starting);
  obs_output_stop(other);
  obs_output_release(other);
  EXPECT_EQ(state(), kvedit::OnAirState::idle);
  EXPECT_FALSE(core_->record_starting);
  // A stop is never given up.
  core_->frontend_event(kvedit::fe::recording_stopping);
  // Unlike a start, a stop that is under way does not run out: after 60 seconds it still holds,
  // and only the stopped event ends it.
  clock_.advance_ms(60000);
  EXPECT_EQ(state(), kvedit::OnAirState::starting);
  core_->frontend_event(kvedit::fe::recording_stopped);
  EXPECT_EQ(state(), kvedit::OnAirState::idle);
  EXPECT_FALSE(host_obs_->in_transition());
  host_obs_->set_guard(nullptr);
}


// Meters over real tone sources: which are on air, their slots, their levels and the list's paging.
class ObsMeters : public ObsControls {
 public:
  // A 1 kHz sine of the given amplitude. The kind can be replaced, so that a tone can come from a
  // source that the meters treat in a special way, such as the microphone's.
  obs_source_t* tone(const std::string& name, double amp, const char* kind = kvtest::kToneKind) {
    kvtest::register_tone_source();
    return made_.make(kind, name.c_str(), ("{\"freq\":1000,\"amp\":" + std::to_string(amp) + "}").c_str());
  }
  // The clock moves 1 ms per sample, so no two samples carry the same time while hardly any of the
  // time limits is used up.
  kvedit::MeterSnapshot sample() {
    clock_.advance_ms(1);
    kvedit::MeterSnapshot fresh;
    EXPECT_TRUE(host_obs_->meters_sample(fresh, static_cast<std::uint64_t>(core_->now_ns()), false));
    return fresh;
  }
  // The row of that source: its index, and its fields parsed.
  int row_of(const kvedit::MeterSnapshot& s, obs_source_t* source, kvedit::EditJson* out = nullptr) {
    // A row is a JSON array of six fields. The tests use the first, the source's uuid, the third,
    // its meter slot or -1, and the fourth, 1 for on air. Rows of another shape are passed over,
    // and -1 is returned when the source is not listed.
    for (std::size_t r = 0; r < s.rows.size(); ++r) {
      kvedit::EditJson v;
      if (!kvedit::json_read_whole(s.rows[r], v) || v.items.size() != 6) continue;
      if (v.items[0].text != kvcompat::source_uuid(source)) continue;
      if (out) *out = v;
      return static_cast<int>(r);
    }
    return -1;
  }
  // Samples (on the test clock, while the tones play in real time) until the slot of `source`
  // reports a level.
  kvedit::MeterSnapshot sample_until_heard(obs_source_t* source) {
    kvedit::MeterSnapshot s;
    host_->pump_until(
        [&] {
          s = sample();
          kvedit::EditJson v;
          if (row_of(s, source, &v) < 0) return false;
          // The slot indexes the snapshot's levels, so -1 has to be sorted out before it is used.
          // A slot that has not heard anything yet holds kMeterNone and keeps the loop waiting.
          const int slot = std::stoi(v.items[2].text);
          return slot >= 0 && s.s[slot].peak > kvedit::kMeterNone;
        },
        30000);
    return s;
  }
};

TEST_F(ObsMeters, OnAirSourcesAreMeteredWithTheirLevelsAndTheRestListed) {
  // The amplitudes are halvings, so the expected levels are easy to tell apart: 20 times the
  // logarithm of 0.5 is -6.02, of 0.25 -12.04 and of 0.125 -18.06. A mixed-up slot would be at
  // least 6 dB off, far outside the tolerance of 1 dB.
  obs_source_t* ch1 = tone("kv m channel", 0.25);  // -12 dBFS
  obs_set_output_source(1, ch1);
  obs_source_t* prog = tone("kv m program", 0.5);  // -6
  obs_scene_add(main_, prog);
  obs_source_t* grouped = tone("kv m grouped", 0.125);  // -18
  obs_scene_add(obs_group_from_source(obs_sceneitem_get_source(group_)), grouped);
  obs_source_t* hidden = tone("kv m hidden", 0.5);
  // Three ways of being off air or on are set apart here: this source is in the program scene but
  // hidden, the next sits in a scene that the program does not show, and the grouped one above
  // reaches the program through its group.
  obs_sceneitem_set_visible(obs_scene_add(main_, hidden), false);
  obs_scene_t* side = scene("kv m side");
  obs_source_t* off = tone("kv m off program", 0.5);
  obs_scene_add(side, off);
  obs_source_t* mic = tone("kv m mic", 0.5, "korvanel_dorezo_mic");
  obs_scene_add(main_, mic);

  // Only the last sample is kept; the first two waits make sure that their tones have begun before
  // it is taken.
  kvedit::MeterSnapshot s = sample_until_heard(grouped);
  s = sample_until_heard(ch1);
  s = sample_until_heard(prog);
  struct Want {
    obs_source_t* source;
    bool on_air, global, metered;
    int db;  // -200: not checked
  } wants[] = {{ch1, true, true, true, -12},   {prog, true, false, true, -6},    {grouped, true, false, true, -18},
               {hidden, false, false, false, -200}, {off, false, false, false, -200}, {mic, true, false, true, -200}};
  // The highest row on air must lie before the lowest row off air. The start values are out of
  // reach on purpose: -1 is below and 1000 above any row index in this list.
  int last_on_air = -1, first_off = 1000;
  for (const Want& w : wants) {
    kvedit::EditJson v;
    const int r = row_of(s, w.source, &v);
    ASSERT_GE(r, 0) << obs_source_get_name(w.source);
    EXPECT_EQ(v.items[3].text, w.on_air ? "1" : "0") << obs_source_get_name(w.source);
    // In this mask the bit at a row's index marks a source that plays on an output channel of its
    // own and not through a scene.
    EXPECT_EQ((s.gg >> r) & 1, w.global ? 1u : 0u) << obs_source_get_name(w.source);
    const int slot = std::stoi(v.items[2].text);
    EXPECT_EQ(slot >= 0, w.metered) << obs_source_get_name(w.source);
    if (w.on_air) last_on_air = std::max(last_on_air, r);
    else first_off = std::min(first_off, r);
    if (w.db != -200 && slot >= 0) {
      EXPECT_NEAR(s.s[slot].peak, w.db, 1) << obs_source_get_name(w.source);
      EXPECT_EQ(s.s[slot].fader, 0);
    }
  }
  EXPECT_LT(last_on_air, first_off);  // on-air rows first
  // This entry holds the row of the microphone source, and -1 stands for a kind of source that is
  // not there. Both are row indexes and not slots.
  EXPECT_EQ(s.tk[1], row_of(s, mic));
  EXPECT_EQ(s.tk[0], -1);
  EXPECT_FALSE(s.cap);
  EXPECT_EQ(s.mix.track, 1u);
  EXPECT_GT(host_obs_->meter_callbacks(), 0);

  // A muted source reports silence at once; a level stays 800 ms after the sound stops.
  obs_source_set_muted(prog, true);
  s = sample();
  kvedit::EditJson v;
  ASSERT_GE(row_of(s, prog, &v), 0);
  EXPECT_EQ(s.s[std::stoi(v.items[2].text)].peak, kvedit::kMeterSilent);
  EXPECT_EQ(s.s[std::stoi(v.items[2].text)].age, 0);
  EXPECT_EQ(s.s[std::stoi(v.items[2].text)].flags & 1u, 1u);

  // Sixteen slots at most: the seventeenth on-air source is listed unmetered and caps the list.
  std::vector<obs_source_t*> more;
  // Four sources are on air already: the channel, the program tone, the grouped tone and the
  // microphone. The muted tone still counts. Thirteen more make 17, one more than there are slots.
  for (int i = 0; i < 13; ++i) {
    more.push_back(tone("kv m more " + std::to_string(i), 0.1));
    obs_scene_add(main_, more.back());
  }
  s = sample();
  int metered = 0, on_air = 0;
  for (const std::string& row : s.rows) {
    kvedit::EditJson r;
    ASSERT_TRUE(kvedit::json_read_whole(row, r));
    metered += r.items[2].text != "-1";
    on_air += r.items[3].text == "1";
  }
  EXPECT_EQ(on_air, 17);
  EXPECT_EQ(metered, 16);
  EXPECT_TRUE(s.cap);
  EXPECT_EQ(s.tk[1], row_of(s, mic));  // the game, mic and music sources are metered first
  kvedit::EditJson mic_row;
  row_of(s, mic, &mic_row);
  EXPECT_NE(mic_row.items[2].text, "-1");

  host_obs_->meters_release();
  // No callback may be left on a source once the meters are released, because the sources
  // themselves go away soon after.
  EXPECT_EQ(host_obs_->meter_callbacks(), 0);
  obs_set_output_source(1, audio_);
}

TEST_F(ObsMeters, TheMixOfTheStreamTrackIsProbed) {
  obs_source_t* ch1 = tone("kv m mix", 0.25);  // -12 dBFS on both channels
  obs_set_output_source(1, ch1);
  kvedit::MeterSnapshot s = sample();
  EXPECT_EQ(s.mix.track, 1u);      // no profile names a track: the first one
  // Zero says that the track did not come from the profile but is the fallback; a track read from
  // the profile gives 1.
  EXPECT_EQ(s.mix.track_from, 0u);
  host_->pump_until(
      [&] {
        s = sample();
        return s.mix.peak > kvedit::kMeterSilent;  // the mix is silent until the tone's first blocks are mixed
      },
      30000);
  EXPECT_NEAR(s.mix.peak, -12, 1);
  EXPECT_EQ(s.mix.age, 0);
  host_obs_->meters_release();
  EXPECT_EQ(host_obs_->meter_callbacks(), 0);
  obs_set_output_source(1, audio_);
}

TEST_F(ObsControls, ARunningTransitionOtherThanACutIsInTransition) {
  // The module is loaded once for the process and the result is kept, so a repeated run gets the
  // same answer instead of loading it again.
  static const std::string error = host_->load_module("/usr/lib/x86_64-linux-gnu/obs-plugins/obs-transitions.so");
  if (!error.empty()) GTEST_SKIP() << "obs-studio's transitions: " << error;
  EXPECT_FALSE(host_obs_->in_transition());  // a scene on channel 0 or nothing: no transition
  for (const char* id : {"fade_transition", "cut_transition"}) {
    obs_source_t* t = obs_source_create_private(id, "kv s transition", nullptr);
    ASSERT_NE(t, nullptr) << id;
    obs_transition_set(t, obs_scene_get_source(main_));
    obs_set_output_source(0, t);
    EXPECT_FALSE(host_obs_->in_transition()) << id;  // nothing in its B position yet
    // Both kinds are started in the same way with 3000 ms. Only the fade then counts as a running
    // transition; a cut shows its new scene at once, so there is nothing to wait for.
    obs_transition_start(t, OBS_TRANSITION_MODE_AUTO, 3000, obs_scene_get_source(nested_));
    EXPECT_EQ(host_obs_->in_transition(), std::string(id) == "fade_transition") << id;
    // Once its 3 s have passed it is over.
    EXPECT_TRUE(host_->pump_until([&] { return !host_obs_->in_transition(); }, 20000)) << id;
    // The channel lets go of the transition before the test gives up its own reference, so the
    // next round starts with an empty channel.
    obs_set_output_source(0, nullptr);
    obs_source_release(t);
  }
}

TEST_F(ObsMeters, TheRouteAnswersPagesAndARenameRenewsTheListAndTheGrantLapses) {
  obs_source_t* prog = tone("kv m program", 0.5);
  obs_scene_add(main_, prog);
  // Meter requests are a kind of their own and are answered in the meters slot, so the usual
  // answer slot stays free for the editor's answers.
  const auto meters = [&](const std::string& body) {
    if (!post('m', kvtest::edit_envelope(kKid, kGeneration, 1, kGrant, "Gaming PC", 0) + "\n" + body))
      return std::string("<no block>");
    kvos::SharedMapping view;
    if (relay_.open(view, false) != kvtest::EditOpen::ready) return std::string("<no block>");
    auto* b = static_cast<kvedit::EditBlock*>(view.data());
    auto got = kvtest::relay_slot_read(b->meters.head, b->meters.text, kvedit::kMetersRoom);
    return got ? got->text : std::string();
  };
  const std::string a = meters("{\"t\":\"edit.meters\",\"v\":1}");
  kvedit::EditJson v;
  ASSERT_TRUE(kvedit::json_read_whole(a, v)) << a;
  EXPECT_LT(a.size(), 1024u);
  const std::string meta = v.find("meta")->text;
  EXPECT_EQ(meta.size(), 16u);
  EXPECT_TRUE(core_->meters_active.load());
  EXPECT_GT(host_obs_->meter_callbacks(), 0);

  clock_.advance_ms(300);
  obs_source_set_name(prog, "kv m renamed");
  ASSERT_TRUE(kvedit::json_read_whole(meters("{\"t\":\"edit.meters\",\"v\":1}"), v));
  // The meta value names the state of the list. It has to change when a source is renamed even
  // though no source came or went, or a reader would keep showing the old name.
  EXPECT_NE(v.find("meta")->text, meta);

  // Two seconds without a request end the metering. The tick notices it and also takes the
  // callbacks off the sources.
  clock_.advance_ms(2000);
  core_->ui_tick();
  EXPECT_FALSE(core_->meters_active.load());
  EXPECT_EQ(host_obs_->meter_callbacks(), 0);
}


// The sound check in the libobs host: a tone on output channel 1 recorded from OBS's first mix.
class ObsSoundCheck : public ObsMeters {
 public:
  // The same number is written as the relay's clip word and sent in each envelope of a sound
  // check. Setting the word to 0 ends a running clip, as one of the cases below shows.
  static constexpr std::uint32_t kConn = 44;
  static constexpr char kClip[] = "0123456789abcdef";
  void SetUp() override {
    ObsMeters::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(config_open_string(&profile_, "[Output]\nMode=Simple\n"), CONFIG_SUCCESS);
    frontend_.profile_settings = profile_;
    ASSERT_TRUE(relay_.set_clip_word(kConn));
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // The core is stopped first, while the frontend still has a valid profile to hand out; only
    // then is the profile taken away and closed.
    ObsMeters::TearDown();
    frontend_.profile_settings = nullptr;
    if (profile_) config_close(profile_);
  }
  void use_profile(const char* ini) {
    // The frontend must not point at the old profile while it is being closed. If the new text
    // cannot be parsed, it is left without a profile.
    frontend_.profile_settings = nullptr;
    config_close(profile_);
    profile_ = nullptr;
    ASSERT_EQ(config_open_string(&profile_, ini), CONFIG_SUCCESS);
    frontend_.profile_settings = profile_;
  }
  // The part number is sent only with a value of zero or more, so start, poll and cancel go
  // without that field.
  std::string sound(const std::string& act, int part = -1) {
    std::string body = std::string("{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"") + kClip + "\",\"do\":\"" + act + "\"";
    if (part >= 0) body += ",\"part\":" + std::to_string(part);
    body += "}";
    if (!post('b', kvtest::edit_envelope(kKid, kGeneration, 1, kGrant, "Gaming PC", 0, kConn) + "\n" + body))
      return "<no block>";
    return slot();
  }
  std::string slot() {
    kvos::SharedMapping view;
    if (relay_.open(view, false) != kvtest::EditOpen::ready) return "<no block>";
    auto* b = static_cast<kvedit::EditBlock*>(view.data());
    auto got = kvtest::relay_slot_read(b->soundcheck.head, b->soundcheck.text, kvedit::kSoundcheckRoom);
    return got ? got->text : std::string();
  }
  // Builds the expected answer for track 1. It hides the base fixture's state() of the same name,
  // which reads the published state and takes no argument.
  static std::string state(const char* s) {
    return std::string("{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"") + kClip + "\",\"state\":\"" + s +
           "\",\"track\":1}";
  }
  static std::string refused(const char* code) {
    return std::string("{\"t\":\"edit.refused\",\"v\":1,\"code\":\"") + code + "\"}";
  }
  // A tone on channel 1 that the mix already carries.
  obs_source_t* playing_tone(double amp) {
    obs_source_t* t = tone("kv c tone", amp);
    // Waits until the tone can be heard in the mix itself, since a capture that starts earlier
    // would begin with silence and miss its level. The meters serve only as a probe and are
    // released again before the check starts.
    obs_set_output_source(1, t);
    kvedit::MeterSnapshot s;
    EXPECT_TRUE(host_->pump_until(
        [&] {
          s = sample();
          return s.mix.peak > kvedit::kMeterSilent;
        },
        30000));
    host_obs_->meters_release();
    return t;
  }
  bool captured_whole() {
    // The sound arrives in real time while the test clock stands still, so none of the clip's
    // deadlines can pass during this wait, however slow the machine is.
    return host_->pump_until([&] { return core_->sound_check().captured() == kvedit::kClipFrames; }, 60000);
  }
  config_t* profile_ = nullptr;
};

TEST_F(ObsSoundCheck, AToneOnTheStreamTrackIsRecordedAndHandedOutInParts) {
  playing_tone(0.25);  // -12 dBFS
  ASSERT_EQ(sound("start"), state("capturing"));
  EXPECT_GT(host_obs_->watched_sources(), 0u);
  // Asking for a part too early is refused but does not end the capture, which goes on below. Nor
  // may the parts be asked for out of order: part 1 is refused before part 0 has been fetched.
  EXPECT_EQ(sound("get", 0), refused("clip_part"));
  ASSERT_TRUE(captured_whole());
  ASSERT_EQ(sound("poll"), state("ready"));
  EXPECT_EQ(sound("get", 1), refused("clip_part"));
  std::string pcm;
  for (int part = 0; part < 32; ++part) {
    const std::string a = sound("get", part);
    const std::string head = std::string("{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"") + kClip +
                             "\",\"state\":\"chunk\",\"track\":1,\"part\":" + std::to_string(part) + ",\"pcm\":\"";
    ASSERT_EQ(a.substr(0, head.size()), head) << part;
    std::string bytes;
    // 30000 bytes make 40000 characters of base64, since each three bytes become four characters.
    // The cut leaves out the closing quote and brace behind them.
    ASSERT_TRUE(kvcore::base64_decode(a.substr(head.size(), 40000), bytes, 30000)) << part;
    pcm += bytes;
    // A part that has been handed out is zeroed in the delivery buffer, so the recorded sound does
    // not stay in memory longer than needed. The last part is left out of this check.
    if (part < 31) {
      const std::uint8_t* sent = core_->sound_check().delivery() + static_cast<std::size_t>(part) * 30000;
      EXPECT_EQ(std::count(sent, sent + 30000, 0), 30000) << part;
    }
  }
  ASSERT_EQ(pcm.size(), kvedit::kClipBytes);
  // The clip holds 16-bit samples of two channels in turn, so index 2 * i is the first channel of
  // frame i. Only that channel is examined.
  const auto* s = reinterpret_cast<const std::int16_t*>(pcm.data());
  double sum = 0;
  int crossings = 0;
  for (std::size_t i = 0; i < kvedit::kClipFrames; ++i) {
    sum += static_cast<double>(s[2 * i]) * s[2 * i];
    if (i > 0 && s[2 * (i - 1)] < 0 && s[2 * i] >= 0) ++crossings;
  }
  // A sine's RMS lies 3 dB under its peak.
  const double rms_db = 10 * std::log10(sum / kvedit::kClipFrames / (32768.0 * 32768.0));
  EXPECT_NEAR(rms_db, -12 - 3.01, 1);
  // 1 kHz: 48 samples a period. A busy machine may leave a gap of silence in the mix, so the
  // usual distance between rising zero crossings is compared, and their count only roughly.
  EXPECT_NEAR(crossings, 5000, 250);
  std::vector<int> periods;
  for (std::size_t i = 1, last = 0; i < kvedit::kClipFrames; ++i) {
    if (!(s[2 * (i - 1)] < 0 && s[2 * i] >= 0)) continue;
    // A last of 0 means that no crossing has been seen yet, so the first one only sets the mark
    // and gives no distance.
    if (last) periods.push_back(static_cast<int>(i - last));
    last = i;
  }
  ASSERT_FALSE(periods.empty());
  // The median is taken instead of the mean: one gap of silence adds a single very long distance,
  // which would shift a mean but leaves the middle value at 48.
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  EXPECT_NEAR(periods[periods.size() / 2], 48, 1);
  EXPECT_EQ(sound("poll"), state("delivered"));
  // Cancelling a delivered clip discards it and lets go of the watched sources at once; the
  // answer's text stays in the slot for a while longer.
  EXPECT_EQ(sound("cancel"), state("discarded"));
  EXPECT_EQ(host_obs_->watched_sources(), 0u);
  // The slot empties itself half a second after the answer.
  clock_.advance_ms(500);
  core_->ui_tick();
  EXPECT_EQ(slot(), "");
  EXPECT_FALSE(core_->soundcheck_active.load());
  obs_set_output_source(1, audio_);
}

TEST_F(ObsSoundCheck, ChangesThatCanBeHeardEndTheCaptureAndOthersDoNot) {
  obs_source_t* ch1 = playing_tone(0.25);
  obs_source_t* heard = tone("kv c heard", 0.1);
  obs_sceneitem_t* heard_item = obs_scene_add(main_, heard);
  obs_source_t* other = tone("kv c other track", 0.1);
  // The mixer value is a mask with one bit per track. 0x2 is the second track alone, so this
  // source is not part of the recorded track 1, while 0x3f below gives a source all six tracks
  // back.
  obs_source_set_audio_mixers(other, 0x2);
  obs_sceneitem_t* other_item = obs_scene_add(main_, other);
  ASSERT_EQ(host_->load_obs_filters(), "");
  // Shared by the last two cases: one adds the filter and leaves it in place, the next one removes
  // it. They have to stay together and in this order.
  obs_source_t* filter = nullptr;
  struct Case {
    const char* name;
    std::function<void()> change, undo;
    bool gone;
  } cases[] = {
      {"muted", [&] { obs_source_set_muted(ch1, true); }, [&] { obs_source_set_muted(ch1, false); }, true},
      {"rerouted", [&] { obs_source_set_audio_mixers(ch1, 0x2); }, [&] { obs_source_set_audio_mixers(ch1, 0x3f); },
       true},
      {"hidden", [&] { obs_sceneitem_set_visible(heard_item, false); },
       [&] { obs_sceneitem_set_visible(heard_item, true); }, true},
      {"another track's source hidden", [&] { obs_sceneitem_set_visible(other_item, false); },
       [&] { obs_sceneitem_set_visible(other_item, true); }, false},
      {"clip word 0", [&] { ASSERT_TRUE(relay_.set_clip_word(0)); }, [&] { ASSERT_TRUE(relay_.set_clip_word(kConn)); },
       true},
      // libobs 29 has no global filter signals: the watched source's own ones tell.
      {"filter added", [&] { filter = kvtest::add_delay_filter(ch1, "gain_filter", "kv c gain", 0); }, [] {}, true},
      {"filter removed", [&] { obs_source_filter_remove(ch1, filter); }, [] {}, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(sound("start"), state("capturing")) << c.name;
    c.change();
    // The signal only marks the change; the clip is given up at the latest in this tick, so the
    // checks come after it.
    core_->ui_tick();
    EXPECT_EQ(core_->sound_check().exists(), !c.gone) << c.name;
    EXPECT_EQ(sound("poll"), c.gone ? refused("clip_gone") : state("capturing")) << c.name;
    EXPECT_EQ(host_obs_->watched_sources() == 0, c.gone) << c.name;
    // The setting is put back before the cancel, so that the request finds the clip word in place
    // and the next case starts with the tone on track 1 again.
    c.undo();
    sound("cancel");
    EXPECT_EQ(host_obs_->watched_sources(), 0u) << c.name;
  }
  obs_set_output_source(1, audio_);
}

TEST_F(ObsSoundCheck, TurningTheVirtualCameraOnEndsARunningCheck) {
  playing_tone(0.25);
  ASSERT_EQ(sound("start"), state("capturing"));
  ASSERT_GT(host_obs_->watched_sources(), 0u);
  frontend_.virtualcam_there = frontend_.virtualcam_works = true;
  // This helper moves the clock by 1000 ms, less than the 1600 ms after which an unasked clip is
  // dropped. So it is the camera that ends the check here and not the deadline.
  EXPECT_EQ(vcam(true), "{\"t\":\"edit.vcamset\",\"v\":1,\"on\":true,\"already\":false}");
  EXPECT_FALSE(core_->sound_check().exists());
  EXPECT_EQ(host_obs_->watched_sources(), 0u);
  EXPECT_EQ(sound("poll"), refused("clip_gone"));
  frontend_.virtualcam = false;
  obs_set_output_source(1, audio_);
}

TEST_F(ObsSoundCheck, DeadlinesOnTheModuleClockAndProfilesWithoutOneTrack) {
  playing_tone(0.25);
  // No request for 1.6 s.
  ASSERT_EQ(sound("start"), state("capturing"));
  // The capture itself is not finished at that point; it is the missing request alone that ends
  // the clip.
  clock_.advance_ms(1600);
  EXPECT_EQ(sound("poll"), refused("clip_gone"));
  // Ready but not fetched within 3 s.
  ASSERT_EQ(sound("start"), state("capturing"));
  ASSERT_TRUE(captured_whole());
  ASSERT_EQ(sound("poll"), state("ready"));
  // The polls come 1000 ms apart, so the limit of 1600 ms without a request is not reached. They
  // do not prolong the 3 seconds for fetching either: at 3000 ms the first part is already
  // refused.
  for (int i = 0; i < 3; ++i) {
    clock_.advance_ms(1000);
    if (i < 2) EXPECT_EQ(sound("poll"), state("ready")) << i;
  }
  EXPECT_EQ(sound("get", 0), refused("clip_gone"));
  // The capture stops taking sound 7 s after its start, and the clip is then given up.
  ASSERT_EQ(sound("start"), state("capturing"));
  // The loop runs far faster than real time, so the clip cannot be complete when the clock has
  // reached 7000 ms. The polls in between keep it alive up to 6000 ms, and its samples are gone
  // once it is given up.
  for (int i = 0; i < 7; ++i) {
    clock_.advance_ms(1000);
    if (i < 6) EXPECT_EQ(sound("poll"), state("capturing")) << i;
  }
  EXPECT_EQ(sound("poll"), refused("clip_gone"));
  EXPECT_EQ(core_->sound_check().captured(), 0u);

  // None of these names one usable track: several video tracks are sent, the index lies below the
  // first track, or the output mode is missing. The check then refuses instead of recording a
  // guess.
  struct Profile {
    const char* ini;
  } profiles[] = {{"[Output]\nMode=Simple\n[Stream1]\nEnableMultitrackVideo=true\n"},
                  {"[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=0\n"},
                  {"[General]\nName=Untitled\n"}};
  for (const Profile& p : profiles) {
    use_profile(p.ini);
    EXPECT_EQ(sound("start"), refused("unknown_track")) << p.ini;
  }
  use_profile("[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=3\n");
  // The expected text is written out because the helper for it is tied to track 1.
  EXPECT_EQ(sound("start"), std::string("{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"") + kClip +
                                "\",\"state\":\"capturing\",\"track\":3}");
  sound("cancel");
  obs_set_output_source(1, audio_);
}

// The meters' mix and the sound check read the stream track by one rule: where the sound check
// finds no single track, the meters report none from the profile and probe track 1.
TEST_F(ObsSoundCheck, TheMetersAndTheSoundCheckReadOneStreamTrack) {
  playing_tone(0.25);
  // One row holds what both readers must find in the same profile. The mode counts in any letter
  // case, and a mix_from of 0 marks the rows where the meters fall back to track 1 because the
  // profile gave no single track.
  struct Row {
    const char* ini;
    std::uint32_t mix_track, mix_from;  // the meters' mix entry
    int sound_track;                    // 0: the sound check answers unknown_track
  } rows[] = {
      {"[Output]\nMode=Foo\n", 1, 0, 0},
      {"[Output]\nMode=Simple\n[Stream1]\nEnableMultitrackVideo=true\n", 1, 0, 0},
      {"[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=0\n", 1, 0, 0},
      {"[Output]\nMode=advanced\n[AdvOut]\nTrackIndex=4\n", 4, 1, 4},
      {"[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=3\n", 3, 1, 3},
      {"[Output]\nMode=SIMPLE\n", 1, 1, 1},
      // Without a mode the meters take the simple output's track; the sound check wants the mode.
      {"[General]\nName=Untitled\n", 1, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ini);
    use_profile(r.ini);
    // The meters read the profile anew for each sample, so no restart is needed between the rows.
    const kvedit::MeterSnapshot m = sample();
    EXPECT_EQ(m.mix.track, r.mix_track);
    EXPECT_EQ(m.mix.track_from, r.mix_from);
    const std::string started = sound("start");
    if (r.sound_track == 0) {
      EXPECT_EQ(started, refused("unknown_track"));
    } else {
      EXPECT_EQ(started, std::string("{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"") + kClip +
                             "\",\"state\":\"capturing\",\"track\":" + std::to_string(r.sound_track) + "}");
      sound("cancel");
    }
  }
  host_obs_->meters_release();
  obs_set_output_source(1, audio_);
}

}  // namespace
}  // namespace kvedit_obs

namespace kvedit_obs {
namespace {

// Checkpoint restore against OBS's collections as the fake frontend models them: an added
// collection is empty and current, a save writes a blank collection's file once, and a switch to
// a collection without live scenes loads its file with libobs. `fault` names one call to spoil.
class ObsRestore : public ObsEditSession {
 public:
  void SetUp() override {
    ObsEditSession::SetUp();
    if (IsSkipped()) return;
    // The restored collection's name contains a local time, so the zone is set before anything is
    // named, and tzset makes the C library take it over.
    tz_ = std::make_unique<kvtest::ScopedEnv>("TZ", "UTC");
    tzset();
    // The test host has no colour source kind to load a saved one with: an item of a kind this
    // process registers takes its place.
    obs_sceneitem_remove(item_);
    item_ = obs_scene_add(main_, make(kvtest::kTestVideoKind, "kv s video"));
    folder_ = dir_.file("basic/scenes");
    // Takes the scenes of the current collection into the model, so that a later switch back finds
    // them alive and does not load them from a file.
    live_["Untitled"] = frontend_.scene_list;
    // Adding makes the new collection current at once and without scenes, as described above. The
    // faults cover both ends: an add that fails before anything is listed, and a stream that
    // starts right after it.
    frontend_.on_add_collection = [this](const std::string& name) {
      if (fault_ == "register") return false;
      frontend_.collection_list.push_back(name);
      switch_to(name, {});
      if (fault_ == "streams_after_add") frontend_.streaming = true;
      return true;
    };
    frontend_.on_save = [this] {
      const std::string& name = frontend_.collection;
      // Only a known, empty collection whose file has not been written yet gets one. A collection
      // with live scenes is left alone, so a save does not overwrite the restored content with a
      // blank.
      if (live_.count(name) == 0 || !live_[name].empty() || written_.count(name)) return;
      written_.insert(name);
      if (fault_ == "no_file") return;
      const std::string blank = "{\"name\":\"" + name + "\",\"sources\":[],\"scene_order\":[]}";
      // The file's name does not follow from the collection's name, so the restore has to find the
      // new file by other means than guessing its name.
      kvtest::write_file(folder_ + "/" + std::to_string(written_.size()) + "-Restored.json", blank);
      if (fault_ == "two_files") kvtest::write_file(folder_ + "/" + std::to_string(written_.size()) + "-Copy.json", blank);
      // Every set-aside name of the new file taken already.
      const std::string path = folder_ + "/" + std::to_string(written_.size()) + "-Restored.json";
      // The names are the plain one and then the same with -2 up to -9, nine in all. With each of
      // them taken the new file cannot be moved aside.
      for (int n = 1; n <= 9 && fault_.find("nine_aside") != std::string::npos; ++n)
        kvtest::write_file(path + ".kv-edit-failed-" + ck_ + (n >= 2 ? "-" + std::to_string(n) : ""), "x");
    };
    frontend_.on_set_collection = [this](const std::string& name) {
      if (std::find(frontend_.collection_list.begin(), frontend_.collection_list.end(), name) ==
          frontend_.collection_list.end())
        return;
      // Plays an OBS that will not leave the new, still empty collection, so the way back to the
      // previous one fails too.
      if (fault_ == "leave_blank" && name != frontend_.collection && live_[frontend_.collection].empty() &&
          !loaded_once_.count(frontend_.collection))
        return;
      if (fault_ == "stuck_on_new" && loaded_once_.count(name) == 0 && live_.count(name) && live_[name].empty() &&
          written_.count(name)) {
        // Only the first switch to the written collection is ignored. The name is marked as
        // loaded, so a later switch to it would work.
        loaded_once_.insert(name);
        return;
      }
      // A collection with live scenes is taken as it is; otherwise its file is loaded. This is how
      // the checkpoint's content reaches libobs in the model.
      switch_to(name, live_.count(name) && !live_[name].empty() ? live_[name] : load(name));
    };
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // The list still points at loaded sources, so it is emptied before they are removed and
    // released, and the base then takes down the rest.
    frontend_.scene_list.clear();
    for (obs_source_t* s : owned_) {
      obs_source_remove(s);
      obs_source_release(s);
    }
    owned_.clear();
    ObsEditSession::TearDown();
  }
  void switch_to(const std::string& name, std::vector<obs_source_t*> scenes) {
    // The two events enclose the whole change as OBS sends them, so the core knows that the scenes
    // may not be used in between.
    core_->frontend_event(kvedit::fe::collection_changing);
    // OBS lets go of the collection it leaves: a loaded one's sources go.
    if (name != frontend_.collection && !owned_.empty() && frontend_.collection == owned_by_) {
      live_[frontend_.collection].clear();
      frontend_.scene_list.clear();
      for (obs_source_t* s : owned_) {
        obs_source_remove(s);
        obs_source_release(s);
      }
      owned_.clear();
      // Removal finishes on libobs's own thread; waiting keeps the old sources from being around
      // when the next ones are loaded.
      obs_wait_for_destroy_queue();
    }
    frontend_.collection = name;
    live_[name] = scenes;
    frontend_.scene_list = scenes;
    core_->frontend_event(kvedit::fe::scene_collection_changed);
  }
  // OBS loading a collection's file: its sources made anew, its scenes listed.
  std::vector<obs_source_t*> load(const std::string& name) {
    loaded_once_.insert(name);
    // The sources of the collection left behind no longer hold their ids (in OBS they are gone).
    kvcompat::forget_uuids();
    std::vector<obs_source_t*> scenes;
    std::vector<kvos::DirEntry> entries;
    kvos::list_dir(folder_, &entries);
    for (const kvos::DirEntry& e : entries) {
      obs_data_t* data = obs_data_create_from_json_file((folder_ + "/" + e.name).c_str());
      // A collection is recognised by the name inside its file and not by the file's name.
      if (data && name == obs_data_get_string(data, "name")) {
        obs_data_array_t* sources = obs_data_get_array(data, "sources");
        std::vector<obs_source_t*> made;
        obs_load_sources(sources, [](void* p, obs_source_t* s) {
          // libobs drops its own references when the loading is over, so the callback takes one
          // for each source. They are given back when the collection is left, or in TearDown.
          static_cast<std::vector<obs_source_t*>*>(p)->push_back(obs_source_get_ref(s));
        }, &made);
        owned_by_ = name;
        for (obs_source_t* s : made) {
          owned_.push_back(s);
          if (obs_scene_from_source(s)) scenes.push_back(s);
        }
        obs_data_array_release(sources);
      }
      obs_data_release(data);
    }
    for (obs_source_t* scene : scenes) {
      obs_sceneitem_t* first = nullptr;
      // The fault removes the first item it finds in any loaded scene and then stops. One missing
      // item is the smallest difference that the comparison after the restore has to notice.
      if (fault_.find("drop_item") == std::string::npos) break;
      obs_scene_enum_items(obs_scene_from_source(scene), [](obs_scene_t*, obs_sceneitem_t* item, void* p) {
        *static_cast<obs_sceneitem_t**>(p) = item;
        return false;
      }, &first);
      if (!first) continue;
      obs_sceneitem_remove(first);
      break;
    }
    return scenes;
  }
  // A checkpoint of the fixture's collection, saved by a real edit.open and closed.
  std::string checkpoint() {
    const std::string a = open();
    const std::string ck = member(a, "ck");
    // The fault that occupies the set-aside names needs the checkpoint's name to build them.
    ck_ = ck;
    // The session is closed again because a restore is refused as busy while one is open.
    ask("{\"t\":\"edit.close\",\"v\":1,\"sid\":\"" + sid_ + "\",\"key\":\"" + key_ + "\",\"how\":\"keep\"}");
    return ck;
  }
  std::string restore(const std::string& ck) {
    // A restore travels under its own kind with an empty kid, no grant and no name, so it is not a
    // request of a Gaming PC.
    if (!post('x', kvtest::edit_envelope("", kGeneration, 0, 0, "", 1) + "\n{\"t\":\"edit.restore\",\"v\":1,\"ck\":\"" +
                       ck + "\"}"))
      return "<no block>";
    auto a = relay_.read_answer();
    return a && a->ticket_request == request_ ? a->text : "<no answer>";
  }
  std::string expected_name(const std::string& ck, int n = 1) {
    // The name is built from the time in the checkpoint's own info file, not from the clock. The
    // number n is the counter for names already taken, with 1 for the first try.
    kvedit::RestoreInfo info;
    kvedit::restore_info_parse(kvtest::read_file(ck_file(ck, ".info")), ck, info);
    return kvedit::restore_collection_name("Untitled", kvedit::restore_local_time(info.when), n);
  }
  // Each scene's items (id, source name) by the scene's name: what a collection holds, whatever
  // ids the model's loading hands out.
  using NamesMap = std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>>;
  static NamesMap names_map(const std::vector<obs_source_t*>& scenes) {
    NamesMap out;
    for (obs_source_t* s : scenes) {
      auto& list = out[obs_source_get_name(s)];
      obs_scene_enum_items(obs_scene_from_source(s), [](obs_scene_t*, obs_sceneitem_t* item, void* p) {
        static_cast<std::vector<std::pair<std::int64_t, std::string>>*>(p)->emplace_back(
            obs_sceneitem_get_id(item), obs_source_get_name(obs_sceneitem_get_source(item)));
        return true;
      }, &list);
    }
    return out;
  }
  NamesMap fixture_map() { return names_map(live_["Untitled"]); }
  std::size_t set_aside(const std::string& ck) {
    return kvcore::list_files(folder_, "*.kv-edit-failed-" + ck + "*").size();
  }

  std::unique_ptr<kvtest::ScopedEnv> tz_;
  std::string folder_;
  std::string fault_;
  std::map<std::string, std::vector<obs_source_t*>> live_;
  std::set<std::string> written_, loaded_once_;
  std::vector<obs_source_t*> owned_;
  std::string owned_by_;  // the collection the loaded sources belong to
  std::string ck_;
};

TEST_F(ObsRestore, ACheckpointComesBackAsANewCurrentCollectionAndTheOldOneStays) {
  const std::string ck = checkpoint();
  ASSERT_TRUE(kvedit::checkpoint_name_valid(ck));
  const std::string json = kvtest::read_file(ck_file(ck, ".json")), info = kvtest::read_file(ck_file(ck, ".info"));
  // Taken before the hand-made removal, so the restored collection must equal this map while the
  // old collection must differ from it.
  const auto before = fixture_map();
  // A hand-made change after the session: the old collection keeps it.
  obs_sceneitem_remove(item_);
  item_ = nullptr;
  const std::string name = expected_name(ck);
  const int from = log_from();
  EXPECT_EQ(restore(ck), "{\"t\":\"edit.restored\",\"v\":1,\"collection\":\"" + name + "\"}");
  EXPECT_EQ(frontend_.collection, name);
  EXPECT_EQ(names_map(frontend_.scene_list), before);
  // The host has to look at the new collection's scenes, not only the frontend.
  EXPECT_EQ(host_obs_->obs_scene_map().size(), 2u);
  EXPECT_NE(fixture_map(), before);
  EXPECT_NE(std::find(frontend_.collection_list.begin(), frontend_.collection_list.end(), "Untitled"),
            frontend_.collection_list.end());
  EXPECT_NE(host_->find_log("edit restore ok scenes=2", from), -1);
  EXPECT_EQ(kvtest::read_file(ck_file(ck, ".json")), json);
  EXPECT_EQ(kvtest::read_file(ck_file(ck, ".info")), info);
  // Again, from the first collection and in any letter case of the taken name: the counter.
  switch_to("Untitled", live_["Untitled"]);
  // The taken name now stands in the list only in its folded spelling. An exact comparison would
  // miss it and use the name a second time, so the expected answer is the one with counter 2.
  frontend_.collection_list.back() = kvedit::fold_collection_name(name);
  EXPECT_EQ(restore(ck), "{\"t\":\"edit.restored\",\"v\":1,\"collection\":\"" + expected_name(ck, 2) + "\"}");
  // All fifty names taken: nothing is made.
  switch_to("Untitled", live_["Untitled"]);
  // The first two names are in the list already, so 3 to 50 use up the rest. The restore then
  // gives up before it adds anything, which the unchanged length of the list shows.
  for (int n = 3; n <= 50; ++n) frontend_.collection_list.push_back(expected_name(ck, n));
  const std::size_t listed = frontend_.collection_list.size();
  EXPECT_EQ(restore(ck), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"not_applied\"}");
  EXPECT_NE(host_->find_log("edit restore not applied (name)", from), -1);
  EXPECT_EQ(frontend_.collection_list.size(), listed);
  EXPECT_EQ(frontend_.collection, "Untitled");
}

TEST_F(ObsRestore, EveryFailedStepLeavesObsOnThePreviousCollection) {
  // Each row spoils one step and gives the answer, the log line and the number of files that
  // appear under a set-aside name. For the row with two faults those nine files come from the
  // fault itself, and the new file stays where it is.
  struct Case {
    std::string fault;
    std::string answer;
    std::string line;
    std::size_t aside;
  } cases[] = {
      {"register", "not_applied", "edit restore not applied (register)", 0},
      {"leave_blank", "not_applied", "edit restore not applied (leave_blank) still_on_new", 0},
      {"no_file", "not_applied", "edit restore not applied (file) blank_listed", 0},
      {"two_files", "not_applied", "edit restore not applied (file) blank_listed", 0},
      {"drop_item", "not_applied", "edit restore not applied (verify) set_aside", 1},
      {"drop_item nine_aside", "not_applied", "edit restore not applied (verify) blank_kept", 9},
      {"stuck_on_new", "not_applied", "edit restore not applied (open) set_aside", 1},
      {"streams_after_add", "live", "edit restore stopped (output) set_aside", 1},
  };
  const std::string ck = checkpoint();
  const auto before = fixture_map();
  for (const Case& c : cases) {
    fault_ = c.fault;
    // Set-aside files remain from row to row, so only the difference is compared.
    const std::size_t aside = set_aside(ck);
    const int from = log_from();
    EXPECT_EQ(restore(ck), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"" + c.answer + "\"}") << c.fault;
    EXPECT_NE(host_->find_log(c.line, from), -1) << c.fault;
    // With this fault OBS refuses to leave the new collection, so being back on the old one cannot
    // be asked for; the log line says so instead.
    if (c.fault != "leave_blank") {
      EXPECT_EQ(frontend_.collection, "Untitled") << c.fault;
      EXPECT_EQ(fixture_map(), before) << c.fault;
    }
    EXPECT_EQ(set_aside(ck) - aside, c.aside) << c.fault;
    // The fault is cleared before the switch, because it would otherwise hinder the return to the
    // first collection as well.
    frontend_.streaming = false;
    fault_.clear();
    switch_to("Untitled", live_["Untitled"]);
  }
}

TEST_F(ObsRestore, BadCheckpointsAndFoldersChangeNothing) {
  const std::string ck = checkpoint();
  const std::string json = kvtest::read_file(ck_file(ck, ".json"));
  const std::string info = kvtest::read_file(ck_file(ck, ".info"));
  // Each row spoils one thing and leaves the others intact, so that the named check is the one
  // that must find it. The answer and the log line differ by stage: files, hash, content, scenes
  // folder and what is on air.
  struct Case {
    std::function<void()> spoil;
    std::string answer;
    std::string line;
  } cases[] = {
      {[&] { kvos::remove_file(ck_file(ck, ".info")); }, "damaged", "edit restore damaged (files)"},
      {[&] { kvos::remove_file(ck_file(ck, ".info")), kvos::remove_file(ck_file(ck, ".json")); }, "gone", ""},
      {[&] {
         kvos::remove_file(ck_file(ck, ".json"));
         // The link leads to a file with exactly the right bytes, so it can be refused only for
         // being a link.
         kvtest::make_symlink(dir_.file("elsewhere.json"), ck_file(ck, ".json"));
         kvtest::write_file(dir_.file("elsewhere.json"), json);
       },
       "damaged", "edit restore damaged (files)"},
      {[&] {
         std::string changed = json;
         // One flipped bit in the middle is enough for another hash, while the length stays the
         // same.
         changed[changed.size() / 2] ^= 1;
         kvtest::write_file(ck_file(ck, ".json"), changed);
       },
       "damaged", "edit restore damaged (sha256)"},
      {[&] {
         std::string upper = info;
         // The ten characters are the quoted field name, the colon and the opening quote; the 64
         // digits follow. In capitals they stand for the same hash, yet the info is refused, so
         // only the lower-case form is accepted.
         const auto at = upper.find("\"sha256\":\"") + 10;
         for (std::size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
         kvtest::write_file(ck_file(ck, ".info"), upper);
       },
       "damaged", "edit restore damaged (sha256)"},
      {[&] {
         // The name inside is changed and the hash is made to match again. The file therefore
         // passes the hash check, and only the comparison of its content with the info can refuse
         // it.
         const std::string renamed = "{\"name\":\"Other\"" + json.substr(json.find(','));
         kvtest::write_file(ck_file(ck, ".json"), renamed);
         std::string fixed = info;
         const auto at = fixed.find("\"sha256\":\"") + 10;
         fixed.replace(at, 64, kvedit::checkpoint_sha256(renamed));
         kvtest::write_file(ck_file(ck, ".info"), fixed);
       },
       "damaged", "edit restore damaged (content)"},
      {[&] {
         // The scenes folder a link (the probe refuses it): nothing made.
         ::rename(folder_.c_str(), (folder_ + "-real").c_str());
         kvtest::make_symlink(folder_ + "-real", folder_);
       },
       "not_applied", "edit restore not applied (folder)"},
      {[&] { frontend_.recording = true; }, "output\",\"which\":\"recording", ""},
  };
  for (const Case& c : cases) {
    c.spoil();
    const int from = log_from();
    const std::size_t lists = frontend_.collection_list.size();
    // The answer of the last row contains quotes of its own: it closes the code field and adds the
    // field which, so that the same frame fits both forms of refusal.
    EXPECT_EQ(restore(ck), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"" + c.answer + "\"}") << c.line;
    if (!c.line.empty()) EXPECT_NE(host_->find_log(c.line, from), -1) << c.line;
    EXPECT_EQ(frontend_.collection_list.size(), lists) << c.line;
    EXPECT_EQ(frontend_.collection, "Untitled");
    // Back to the good checkpoint and folder.
    frontend_.recording = false;
    // The file is removed before it is written, because after the link case a write would go
    // through the link to the other file.
    kvos::remove_file(ck_file(ck, ".json"));
    kvtest::write_file(ck_file(ck, ".json"), json);
    kvtest::write_file(ck_file(ck, ".info"), info);
    kvos::FileInfo fi;
    // The folder is looked at without following a link, so only the spoiled form is recognised and
    // undone.
    if (kvos::path_info(folder_, false, &fi) && fi.type == kvos::FileType::symlink) {
      kvos::remove_file(folder_);
      ::rename((folder_ + "-real").c_str(), folder_.c_str());
    }
  }
  // An open session: busy with its "by", nothing read.
  open();
  // The json is missing now, so a restore that read the files first would answer damaged. The busy
  // answer shows that the open session is asked about before them.
  kvos::remove_file(ck_file(ck, ".json"));
  const int from = log_from();
  EXPECT_EQ(restore(ck), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"busy\",\"by\":\"Gaming PC\"}");
  EXPECT_EQ(host_->find_log("edit restore damaged", from), -1);
}

}  // namespace
}  // namespace kvedit_obs

namespace kvedit_obs {
namespace {

// Links and paste on placeholder browser sources (the test host has no browser plug-in): the
// slots listed from libobs, a paste read back from the source's settings.
class ObsLinks : public ObsEditSession {
 public:
  // These requests carry no kid, grant or name, so they do not come from a Gaming PC and need no
  // session.
  std::string local(const std::string& body) {
    if (!post('c', kvtest::edit_envelope("", kGeneration, 0, 0, "", 1) + "\n" + body)) return "<no block>";
    auto a = relay_.read_answer();
    return a && a->ticket_request == request_ ? a->text : "<no answer>";
  }
  std::string paste(obs_source_t* source, const std::string& link) {
    // Emptied first, so that the check afterwards can only be met by the copy of this paste and
    // not by one left from an earlier call.
    wiped_copy_.clear();
    return local("{\"t\":\"edit.paste\",\"v\":1,\"source\":\"" + kvcompat::source_uuid(source) + "\",\"link\":\"" +
                 link + "\"}");
  }
  // The paste's request copy was shown after its wipe: all of its room, and nothing but zeros.
  void expect_copy_zeroed() {
    // The size is checked along with the content, because an empty string would also contain
    // nothing but zeros.
    EXPECT_GE(wiped_copy_.size(), kvedit::kRequestRoom);
    EXPECT_EQ(wiped_copy_.find_first_not_of('\0'), std::string::npos) << "the request copy still holds text";
  }
};

TEST_F(ObsLinks, EmptyBrowserSourcesAreListedAndAPasteFillsOneOnce) {
  std::vector<obs_source_t*> slots;
  // Forty empty sources and two in use. The list takes 32, the other 8 are only counted, and the
  // two in use must appear in neither.
  for (int i = 0; i < 40; ++i) slots.push_back(make("browser_source", ("kv s browser " + std::to_string(i)).c_str()));
  made_.make("browser_source", "kv s shows a page", "{\"url\":\"https://shown.example\"}");
  made_.make("browser_source", "kv s shows a file", "{\"is_local_file\":true,\"local_file\":\"/tmp/a.html\"}");
  const std::string list = local("{\"t\":\"edit.links\",\"v\":1}");
  kvedit::EditJson v;
  ASSERT_TRUE(kvedit::json_read_whole(list, v)) << list;
  ASSERT_EQ(v.find("list")->items.size(), 32u) << list;
  EXPECT_EQ(v.find("more")->text, "8");
  EXPECT_EQ(list.find("kv s shows"), std::string::npos);

  // libobs hands out a counted reference to the live settings, so the change takes effect on the
  // source itself and the reference has to be released.
  obs_data_t* before = obs_source_get_settings(slots[3]);
  obs_data_set_bool(before, "is_local_file", true);  // a file chosen but no path: still a slot
  obs_data_release(before);
  const std::string link = "https://private.example/room?key=s3cr3t";
  EXPECT_EQ(paste(slots[3], link), "{\"t\":\"edit.pasted\",\"v\":1}");
  expect_copy_zeroed();
  obs_data_t* settings = obs_source_get_settings(slots[3]);
  EXPECT_EQ(std::string(obs_data_get_string(settings, "url")), link);
  // The paste also turns off the file option; with it on, the browser source would go on looking
  // for a file instead of showing the link.
  EXPECT_FALSE(obs_data_get_bool(settings, "is_local_file"));
  obs_data_release(settings);
  // A source that has a link is locked against a second paste, and so is a source of another kind.
  // Both give the same answer.
  EXPECT_EQ(paste(slots[3], "https://other.example"), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"locked\"}");
  EXPECT_EQ(paste(colour_, "https://other.example"), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"locked\"}");
  // The link's secret part must not reach the log on the way from the request to the settings,
  // whichever line is written.
  for (const std::string& line : host_->log_lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;

  frontend_.streaming = true;
  // Listing is allowed while streaming since it changes nothing; only the paste is refused, and
  // the refusal says which output is running.
  EXPECT_EQ(member(local("{\"t\":\"edit.links\",\"v\":1}"), "t"), "edit.links");
  EXPECT_EQ(paste(slots[4], link), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"live\"}");
  expect_copy_zeroed();  // a refused paste's copy too
  frontend_.streaming = false;
  frontend_.virtualcam = true;
  EXPECT_EQ(paste(slots[4], link), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"output\",\"which\":\"vcam\"}");
  frontend_.virtualcam = false;
  // Neither refused paste has left anything in the source.
  settings = obs_source_get_settings(slots[4]);
  EXPECT_STREQ(obs_data_get_string(settings, "url"), "");
  obs_data_release(settings);
}

}  // namespace
}  // namespace kvedit_obs

namespace kvedit_obs {
namespace {

// Sets both the access and the change time to the given number of seconds before now. The real
// time is used and not the test clock, because the tidy is handed the real time as well.
void age_file(const std::string& path, std::int64_t seconds_ago) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - seconds_ago;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST_F(ObsEditSession, TheMediaTidyKeepsPicturesALiveSourceOrAFileNamesAndLogs) {
  const std::string media = dir_.file("media");
  kvos::make_dirs(media);
  host_obs_->set_media_folder(media);
  const std::string hex(64, 'c');
  // Picture names are 64 hex digits with an extension. These share their first 63 digits, so only
  // the whole name tells them apart.
  const std::string live = hex.substr(0, 63) + "1.png", saved = hex.substr(0, 63) + "2.jpg",
                    unused = hex.substr(0, 63) + "3.gif";
  for (const std::string& name : {live, saved, unused}) {
    kvtest::write_file(media + "/" + name, "bytes");
    // All three files are equally old at 40 days, so their age cannot be what decides between
    // them.
    age_file(media + "/" + name, 40 * 86'400);
  }
  // The path names a different folder, in capitals, and the picture is kept all the same. So the
  // file's name within a live source's settings is enough.
  made_.make("image_source", "kv s picture", ("{\"file\":\"/HOME/USER/EDIT-MEDIA/" + live + "\"}").c_str());
  // The second picture is named only in the file of a collection that is not the current one,
  // which must protect it just as well. The third is named nowhere and is the one removal counted.
  kvtest::write_file(dir_.file("basic/scenes/Other.json"), "{\"name\":\"Other\",\"file\":\"" + saved + "\"}");
  const int from = log_from();
  EXPECT_EQ(host_obs_->media_tidy(std::time(nullptr)), 1);
  EXPECT_TRUE(kvtest::exists(media + "/" + live));
  EXPECT_TRUE(kvtest::exists(media + "/" + saved));
  EXPECT_FALSE(kvtest::exists(media + "/" + unused));
  EXPECT_NE(host_->find_log("[korvanel] edit media tidy removed=1 temp=0", from), -1);
}

}  // namespace
}  // namespace kvedit_obs
