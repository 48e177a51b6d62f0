// The request channel against a stand-in plug-in process (real round trips through the blocks) and
// against a live-state block written in this process with a clock moved by hand.
#include "receiver/app/request_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/named_objects.h"
#include "receiver/core/files.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/link/rx_process.h"
#include "testing/child.h"
#include "testing/manual_clock.h"
#include "testing/request_cases.h"
#include "testing/request_channel_fixture.h"
#include "testing/temp_dir.h"

namespace kvrx {
namespace {

using kvbridge::ObsStateBlock;

// Adds a gate probe to the shared fixture, which supplies the plug-in process, the feed block and
// the temporary folder.
class ChannelFixture : public kvtest::RequestChannelFixture {
 protected:
  // Takes the gate and gives it straight back, so a free gate stays free. If it is held, the probe
  // fails and leaves the holder's claim alone.
  static bool gate_free() {
    if (!obs_request_try_begin()) return false;
    request_gate().release();
    return true;
  }
};

// The cases are shared with the run of the same requests against the real plug-in in a libobs host.
TEST_F(ChannelFixture, TextCommandsRoundTripThroughThePlugin) {
  start_plugin();
  for (const kvtest::TextCommandCase& c : kvtest::kTextCommandCases) {
    std::string reply, error;
    int status = 0;
    const bool ok = obs_request_wait(c.command, reply, error, status);
    EXPECT_EQ(ok, c.stand_in.ok) << c.command;
    EXPECT_EQ(status, c.stand_in.status) << c.command;
    // One expected text serves both outcomes: the reply on success, the error text otherwise.
    EXPECT_EQ(ok ? reply : error, c.stand_in.text) << c.command;
    EXPECT_TRUE(gate_free()) << c.command;
  }
}

TEST_F(ChannelFixture, RequestKindsRoundTripThroughThePlugin) {
  start_plugin();
  for (const kvtest::RequestKindCase& c : kvtest::kRequestKindCases) {
    ASSERT_TRUE(obs_request_try_begin());
    // Adopts the gate taken on the line above and frees it at the end of each round, also when an
    // assertion leaves the test early. Built only after the take succeeded, it can't release
    // someone else's hold.
    GateHold gate(true);
    ObsRequest record;
    record.argument = c.argument;
    ASSERT_TRUE(obs_apply_request(c.kind, record, nullptr, nullptr)) << c.kind;
    ObsAnswer answer;
    ASSERT_TRUE(obs_request_answer(record, answer)) << c.kind << " " << c.argument;
    EXPECT_EQ(answer.code, c.stand_in.code) << c.kind << " " << c.argument;
    EXPECT_EQ(answer.text, c.stand_in.text) << c.kind << " " << c.argument;
  }
}

TEST_F(ChannelFixture, LongCommandArrivesCutTo63Bytes) {
  start_plugin();
  // 80 characters go in and 63 come back, since the argument field keeps its last byte for the
  // terminator.
  const std::string command(80, 'a');
  std::string reply, error;
  int status = 0;
  ASSERT_TRUE(obs_request_wait(command, reply, error, status)) << error;
  EXPECT_EQ(reply, "reply:" + command.substr(0, 63));
}

TEST_F(ChannelFixture, SecondCallerIsBusyWhileARequestIsInFlight) {
  start_plugin();
  // Runs on its own thread because the call blocks until the answer. If an assertion below ends
  // the test early, the future's destructor still waits for that thread.
  auto first = std::async(std::launch::async, [] {
    std::string reply, error;
    int status = 0;
    obs_request_wait("hold slow", reply, error, status);
    return reply;
  });
  // The stand-in plug-in holds its answer until the test has asked a second time.
  ASSERT_EQ(plugin->read_line(), "request 11 1 hold slow");
  std::string reply, error;
  int status = 0;
  EXPECT_FALSE(obs_request_wait("chan second", reply, error, status));
  EXPECT_EQ(status, 409);
  EXPECT_EQ(error, "busy");
  ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/release-hold", ""));
  EXPECT_EQ(first.get(), "reply:hold slow");
  EXPECT_TRUE(gate_free());
  // The setup call's busy text.
  ASSERT_TRUE(obs_request_try_begin());
  EXPECT_EQ(obs_request_checked("inventory"), "OBS is busy. Try again.");
  // Taken by hand without a `GateHold`, so it must be given back by hand.
  request_gate().release();
}

TEST_F(ChannelFixture, SetupCommandAnswersAndRefusals) {
  // With no plug-in started there is no block to find, and the call returns before it writes a
  // request. The gate check after it covers this early return.
  EXPECT_EQ(obs_request_checked("inventory"), "Open OBS with the current Korvanel receiver plugin.");
  EXPECT_TRUE(gate_free());
  start_plugin();
  for (const kvtest::SetupCommandCase& c : kvtest::kSetupCommandCases)
    EXPECT_EQ(obs_request_checked(c.command), c.stand_in) << c.command;
  EXPECT_TRUE(gate_free());
}

TEST_F(ChannelFixture, NotWrittenWithoutBlockWhileStoppingOrRestarting) {
  start_plugin();
  std::string reply, error;
  int status = 0;
  restart_pending = true;
  EXPECT_FALSE(obs_request_wait("chan x", reply, error, status));
  EXPECT_EQ(status, 503);
  EXPECT_EQ(error, "The streaming PC isn't ready yet");
  // Cleared before the next case so that the missing block alone causes the second 503. The flag
  // belongs to the whole process and would otherwise block later requests too.
  restart_pending = false;
  channel().main_block = nullptr;
  EXPECT_FALSE(obs_request_wait("chan x", reply, error, status));
  EXPECT_EQ(status, 503);
  EXPECT_TRUE(gate_free());
}

// Version 1 and 2 plug-ins answer with the result counter and the ok word only.
TEST_F(ChannelFixture, OlderPluginsAnswerThroughTheResultCounter) {
  for (const char* version : {"1", "2"}) {
    start_plugin({"--version", version, "--no-card"});
    ObsRequest record;
    record.argument = "x";
    ASSERT_TRUE(obs_request_try_begin());
    GateHold gate(true);
    ASSERT_TRUE(obs_apply_request(1, record, nullptr, nullptr));
    // Stays false because the block was found with a version below 3; this is also what makes the
    // import below fail before any file is written.
    EXPECT_FALSE(record.answered_by_id) << version;
    ObsAnswer answer;
    ASSERT_TRUE(obs_request_answer(record, answer)) << version;
    EXPECT_EQ(answer.code, 1);
    EXPECT_EQ(answer.text, "ok");
    // An import needs a plug-in that answers by id.
    ObsRequest import_record;
    const ImportDescriptor import{kLocalImportId, "k"};
    EXPECT_FALSE(obs_apply_request(10, import_record, &import, nullptr)) << version;
    // The process is ended and its two shared blocks are removed, so the next round's plug-in
    // doesn't meet blocks of the previous version.
    plugin.reset();
    kvos::remove_shared_object(block_names().obs);
    kvos::remove_shared_object(block_names().card);
  }
}

TEST_F(ChannelFixture, ImportRequestFileExistsDuringTheWaitOnly) {
  start_plugin();
  ASSERT_TRUE(obs_request_try_begin());
  GateHold gate(true);
  std::string path;
  {
    // The record lives in an inner scope because its destructor removes the request file; the
    // check after the scope depends on that.
    ObsRequest record;
    const ImportDescriptor import{kLocalImportId, "secretkey"};
    ASSERT_TRUE(obs_apply_request(10, record, &import, nullptr));
    char name[40];
    // The expected name is rebuilt from the ids in the record, which ties the file to exactly this
    // session and request.
    std::snprintf(name, sizeof name, "apply-%08x-%08x.txt", record.session_id, record.request_id);
    path = dir.file(name);
    EXPECT_EQ(record.request_file, path);
    EXPECT_EQ(kvtest::read_file(path), std::string(kLocalImportId) + "-secretkey");
    ObsAnswer answer;
    ASSERT_TRUE(obs_request_answer(record, answer));
    EXPECT_EQ(answer.code, 1);
    EXPECT_EQ(answer.text, std::string(kLocalImportId) + "-secretkey");  // the plug-in read it
  }
  EXPECT_FALSE(kvtest::exists(path));
  // An import of another PC is not written, and leaves no file.
  ObsRequest other;
  // Neither the local id nor the first paired PC, so the request is refused before the file is
  // written.
  const ImportDescriptor foreign{"0123456789abcdef", "k"};
  EXPECT_FALSE(obs_apply_request(10, other, &foreign, nullptr));
  std::vector<kvos::DirEntry> entries;
  ASSERT_TRUE(kvos::list_dir(dir.path(), &entries));
  // An empty folder shows both that the refused import left nothing and that the first import's
  // file is gone.
  EXPECT_TRUE(entries.empty());
}

// No plug-in runs here, so the request area keeps what was written and can be compared field by
// field. The second request overwrites the first, so only the records still hold both ids.
TEST_F(ChannelFixture, RequestAreaWriteOrderAndIds) {
  kvbridge::RxBlock* h = rx.header;
  ObsRequest a, b;
  a.argument = "first";
  ASSERT_TRUE(obs_apply_request(2, a, nullptr, nullptr));
  ASSERT_TRUE(obs_apply_request(7, b, nullptr, nullptr));
  EXPECT_EQ(h->request.number, 2u);
  EXPECT_EQ(h->request.kind, 7u);
  // An even sequence word means that the write was finished.
  EXPECT_EQ(h->request_seq % 2, 0u);
  EXPECT_EQ(a.request_id, h->session_id + 1);
  EXPECT_EQ(b.request_id, h->session_id + 2);
  EXPECT_EQ(h->request_id, b.request_id);
  // The second request has no argument, so nothing of "first" may remain in the field.
  EXPECT_EQ(std::string(h->request.argument), "");
  EXPECT_NE(last_golive_tick_ms.load(), 0u);  // kind 2 leaves its trace
  // The counter never wraps into numbers the plug-in has seen.
  {
    // The counter is guarded by the state's mutex, which `obs_apply_request` takes itself, so the
    // lock must end with this scope or the call below would deadlock.
    std::lock_guard<std::mutex> lock(state().mutex);
    state().request_counter = 0xFFFFFFFFu;
  }
  ObsRequest c;
  EXPECT_FALSE(obs_apply_request(1, c, nullptr, nullptr));
}

// --- answers read from a block written here, on a clock moved by hand ---

class AnswerFixture : public ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    channel().clock = &clock;
    // Each pause moves the clock instead of sleeping, so a full answer window takes almost no real
    // time. The hook runs after the step, between two polls, where a test can place an answer.
    channel().sleep = [this](std::uint32_t ms) {
      clock.advance_ms(ms);
      if (on_sleep) on_sleep();
    };
    obs_map = kvos::SharedMapping::create(block_names().obs, kvbridge::kObsStateBlockSize,
                                          kvos::SharedMapping::IfLive::refuse);
    ASSERT_TRUE(obs_map);
    obs = static_cast<ObsStateBlock*>(obs_map.data());
    obs->magic = kvbridge::kObsStateMagic;
    // High enough for answers matched by id and for the result value to be read.
    obs->version = 11;
  }
  void TearDown() override {
    // Unmaps the block, after which `obs` points to nothing valid.
    obs_map.reset();
    ChannelFixture::TearDown();
  }
  // Writes a whole result between opening and closing the window, so a reader accepts it only once
  // it is complete. The value is always 42, which tests can look for.
  void answer(std::uint32_t session, std::uint32_t request, std::int32_t code, const char* text) {
    kvbridge::result_window_open(*obs);
    std::snprintf(obs->result_text, sizeof obs->result_text, "%s", text);
    obs->result_session_id = session;
    obs->result_request_id = request;
    obs->result_code = code;
    obs->result_value = 42;
    obs->result_counter++;
    kvbridge::result_window_close(*obs);
  }
  kvtest::ManualClock clock;
  kvos::SharedMapping obs_map;
  ObsStateBlock* obs = nullptr;
  std::function<void()> on_sleep;
};

TEST_F(AnswerFixture, NoAnswerEndsFiveSecondsAfterTheRequestTime) {
  std::string reply, error;
  int status = 0;
  const std::uint64_t start = clock.mono_ns();
  EXPECT_FALSE(obs_request_wait("chan x", reply, error, status));
  EXPECT_EQ(status, 504);
  EXPECT_EQ(error, "OBS didn't answer. Is OBS open with Korvanel?");
  // The polls step by 50 ms and the wait ends on the first pass beyond 5 s, at 5.05 s. The upper
  // bound leaves room for a few more steps.
  const std::uint64_t waited = clock.mono_ns() - start;
  EXPECT_GE(waited, 5'000'000'000ull);
  EXPECT_LT(waited, 5'200'000'000ull);
  EXPECT_TRUE(gate_free());
}

TEST_F(AnswerFixture, OnlyTheAnswerOfThisRequestIsTaken) {
  ObsRequest record;
  ASSERT_TRUE(obs_apply_request(1, record, nullptr, nullptr));
  ASSERT_TRUE(record.answered_by_id);
  // Right request id, another session (a previous receiver run): never taken.
  answer(record.session_id + 1, record.request_id, 1, "stale");
  ObsAnswer a;
  EXPECT_FALSE(obs_request_answer(record, a));

  ObsRequest second;
  ASSERT_TRUE(obs_apply_request(1, second, nullptr, nullptr));
  int polls = 0;
  on_sleep = [&] {
    // The answer appears in the third pause, so the first three reads still see the stale result
    // and the fourth one takes the new one.
    if (++polls == 3) answer(second.session_id, second.request_id, 2, "Request expired. Try again.");
  };
  ASSERT_TRUE(obs_request_answer(second, a));
  EXPECT_EQ(a.code, 2);
  EXPECT_EQ(a.text, "Request expired. Try again.");
  EXPECT_EQ(a.value, 42);
}

TEST_F(AnswerFixture, ResultWordOddForeverIsNoAnswer) {
  ObsRequest record;
  ASSERT_TRUE(obs_apply_request(1, record, nullptr, nullptr));
  answer(record.session_id, record.request_id, 1, "ok");
  // The ids and the code all match, but the odd word says that a write is under way, so each poll
  // turns back until the window is over.
  obs->result_seq |= 1u;
  ObsAnswer a;
  EXPECT_FALSE(obs_request_answer(record, a));
}

TEST_F(AnswerFixture, ValueOnlyFromVersionTenAndTextCut) {
  obs->version = 9;
  ObsRequest record;
  ASSERT_TRUE(obs_apply_request(1, record, nullptr, nullptr));
  // Filled directly because `answer` would put a terminator into the text. The result must then
  // end at 95 characters by the reader's own limit.
  std::memset(obs->result_text, 'x', sizeof obs->result_text);  // no NUL at all
  kvbridge::result_window_open(*obs);
  obs->result_session_id = record.session_id;
  obs->result_request_id = record.request_id;
  obs->result_code = 1;
  obs->result_value = 42;
  kvbridge::result_window_close(*obs);
  ObsAnswer a;
  ASSERT_TRUE(obs_request_answer(record, a));
  // The block holds 42, but version 9 is too old for the value, so the reader gives 0.
  EXPECT_EQ(a.value, 0);
  EXPECT_EQ(a.text, std::string(95, 'x'));
}

TEST_F(AnswerFixture, ForeignMagicIsNeverRead) {
  obs->magic = 0x12345678;
  ObsRequest record;
  ASSERT_TRUE(obs_apply_request(1, record, nullptr, nullptr));
  // A block with another magic isn't the plug-in's, so its version says nothing about how answers
  // are matched. The fully matching answer written next must be ignored as well.
  EXPECT_FALSE(record.answered_by_id);
  answer(record.session_id, record.request_id, 1, "ok");
  ObsAnswer a;
  EXPECT_FALSE(obs_request_answer(record, a));
}

TEST_F(AnswerFixture, GateTakenWithinADeadline) {
  ASSERT_TRUE(obs_request_try_begin());
  // The deadline equals the current time and the gate is held, so the call returns false without
  // waiting.
  EXPECT_FALSE(request_gate().take_until(clock.mono_ns()));
  // The clock stands still from here on, so the deadline can't be reached and only the release can
  // let the waiter through.
  auto waiter = std::async(std::launch::async, [this] { return request_gate().take_until(clock.mono_ns() + 5'000'000'000ull); });
  // A real sleep that gives the other thread time to start waiting. If it comes later, it finds
  // the gate free and the result is the same.
  kvos::sleep_ms(30);
  request_gate().release();
  EXPECT_TRUE(waiter.get());
  // Gives back what the waiter took on its thread; the gate is not tied to the thread that took
  // it.
  request_gate().release();
  EXPECT_TRUE(gate_free());
}

}  // namespace
}  // namespace kvrx
