/*
 * Compares status replies with the exact text the gaming PC gets, for a missing, a stale and a
 * live OBS block. The fixture publishes a block in shared memory under this process's test name,
 * and status_reply opens it by that name as it would the real one. A manual clock drives both the
 * block's publish time and the reply, so ages come out exact. Whole-string comparisons also hold
 * the member order in place.
 */
#include "receiver/link/status_reply.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/file.h"
#include "platform/named_objects.h"
#include "receiver/link/status_block_test_support.h"
#include "receiver/link/paired_pcs.h"
#include "testing/manual_clock.h"

namespace {

using kvlinktest::test_obs_block;

// An owner-only live-state block of our own, as the OBS plug-in publishes it.
class StatusReply : public ::testing::Test {
 protected:
  // The services are shared by the process, so they are reset here and in TearDown. The quotes in
  // the name show that it is escaped.
  void SetUp() override {
    kvlink::pairing_services() = {};
    kvlink::pairing_services().pc_name = [] { return std::string("Stream \"PC\""); };
    in.state = &st;
    in.clock = &clock;
  }
  void TearDown() override {
    // Lets go of the mapping before the object's name is removed.
    mapping = kvos::SharedMapping();
    kvos::remove_shared_object(test_obs_block());
    kvlink::pairing_services() = {};
  }
  kvbridge::ObsStateBlock* make_block() {
    mapping = kvos::SharedMapping::create(test_obs_block(), sizeof(kvbridge::ObsStateBlock),
                                          kvos::SharedMapping::IfLive::take_over);
    EXPECT_TRUE(mapping.valid());
    auto* b = static_cast<kvbridge::ObsStateBlock*>(mapping.data());
    // Zeroing also leaves live_seq at 0, an even value, so the reader takes the block as settled
    // on its first try.
    std::memset(static_cast<void*>(b), 0, sizeof *b);
    b->magic = kvbridge::kObsStateMagic;
    b->version = kvbridge::kObsStateVersion;
    b->publish_ns = clock.mono_ns();
    return b;
  }

  kvrx::State st;
  kvtest::ManualClock clock;
  kvlink::StatusInputs in;
  kvos::SharedMapping mapping;
};

const char* k_fixed_unknown =
    "{\"t\":\"status\",\"feed\":\"waiting\",\"since_s\":0,\"fps\":0,\"kbps\":0,\"game_db\":-120.0,\"w\":0,\"h\":0,"
    "\"test\":0,\"live\":\"unknown\",\"live_s\":0,\"service\":\"\",\"recording\":0,"
    "\"live_why\":\"OBS isn't open, or Korvanel isn't loaded in it\",\"name\":\"Stream \\\"PC\\\"\",\"extras\":0,"
    "\"extras_live\":0,\"dest_err\":\"\",\"card_audio\":0,\"card_layout\":1,\"plats\":[]}";

TEST_F(StatusReply, NoBlockIsUnknown) {
  // Clears a block that may be left under this name, so that opening it finds nothing.
  kvos::remove_shared_object(test_obs_block());
  EXPECT_EQ(kvlink::status_reply(in), k_fixed_unknown);
}

TEST_F(StatusReply, StaleBlockSaysObsStoppedAnswering) {
  kvbridge::ObsStateBlock* b = make_block();
  b->streaming = 1;
  // Just past the time a block counts as fresh, so its streaming flag must no longer be believed.
  clock.advance_ms(3001);
  const std::string r = kvlink::status_reply(in);
  EXPECT_NE(r.find("\"live\":\"unknown\",\"live_s\":0,\"service\":\"\",\"recording\":0,\"live_why\":\"OBS stopped answering\""),
            std::string::npos)
      << r;
}

TEST_F(StatusReply, LiveBlockAndFeedFiguresInOrder) {
  kvbridge::ObsStateBlock* b = make_block();
  b->streaming = 1;
  b->recording = 1;
  // Unsigned, so the manual clock has to start later than 65 s for this to be a time in the past.
  b->streaming_since_ns = clock.mono_ns() - 65'000'000'000ull;
  std::strcpy(b->service_name, "Twitch");
  b->further_outputs = 3;
  // More active outputs than exist; the reply must bring this down to 3.
  b->further_outputs_active = 7;
  // Both quotes and the control character must come out as blanks.
  std::strcpy(b->platform_status, "bad \"key\"\x01");
  b->destination_count = 1;
  std::strcpy(b->destinations[0].name, "YouTube");
  b->destinations[0].active = 1;
  b->disk_check_ns = static_cast<std::int64_t>(clock.mono_ns());
  b->recording_drive = 'D';
  b->recording_free_tenths = 299;
  {
    std::lock_guard<std::mutex> l(st.mutex);
    st.feed_state = 1;
    st.feed_state_since = static_cast<double>(clock.mono_ns()) / 1e9 - 12;
    st.fps = 59.9;
    st.kbps = 8000.4;
    st.game_db = -20.25f;
    st.width = 1920;
    st.height = 1080;
    // Names match in either case and the loudest present track wins, so chat is -25, not -30. The
    // absent "x" track at 0 dB must not show up.
    st.app_track_names = {"chat", "MUSIC", "Chat", "x", "", ""};
    st.app_track_present = {true, true, true, false, false, false};
    st.app_track_db = {-30, -12, -25, 0, -120, -120};
    st.mic_present = true;
    // The lowest microphone level still reported; the range includes its ends.
    st.mic_db = -120.0f;
    // Beeps trail their flashes by 40, 50 and 70 ms, so the median is 50 from three pairs.
    st.beep_times = {1.04, 2.05, 3.07};
    st.flash_times = {1.0, 2.0, 3.0};
  }
  const std::string r = kvlink::status_reply(in);
  EXPECT_EQ(r,
            "{\"t\":\"status\",\"feed\":\"receiving\",\"since_s\":12,\"fps\":60,\"kbps\":8000,\"game_db\":-20.2,"
            "\"w\":1920,\"h\":1080,\"test\":0,\"live\":\"yes\",\"live_s\":65,\"service\":\"Twitch\",\"recording\":1,"
            "\"live_why\":\"\",\"name\":\"Stream \\\"PC\\\"\",\"extras\":3,\"extras_live\":3,\"dest_err\":\"bad  key  \","
            "\"card_audio\":1,\"card_layout\":1,\"rx_chat_db\":-25.0,\"rx_music_db\":-12.0,\"rx_mic_db\":-120.0,"
            "\"test_offset_ms\":50,\"test_pairs\":3,\"disk_free_gb\":29.9,\"low_disk\":1,"
            "\"plats\":[{\"name\":\"YouTube\",\"live\":1,\"err\":0}]}");
}

}  // namespace
