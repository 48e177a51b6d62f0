/*
 * Sends control messages through brb_image_message and checks the replies, with the test holding
 * the shared block in the presenter's place. A message goes through send; when it leads to a post
 * in the block, the wait for the answer calls the fixture's pause hook, which answers through
 * request_state and moves the manual clock. Most tests call presenter_up and then join first,
 * because a request without a fresh heartbeat or without a joined mark is answered unavailable.
 * Two parts stand apart from the fixture: the chunk rules are checked directly on a BrbUpload, and
 * outside Windows the owner of a mapping is checked with a real file.
 */
#include "receiver/output/brb_state.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>

#include "receiver/core/hex_base64.h"
#include "receiver/core/jpeg.h"
#include "receiver/core/json.h"
#include "receiver/core/picture_probe.h"
#include "testing/manual_clock.h"

namespace {

using namespace kvoutput;
using kvbridge::BrbBlock;

// The process id keeps test processes running side by side apart, and the counter does the same
// for tests within one process, so no test maps a block another one is using.
std::string unique_block_name() {
  static std::atomic<int> n{0};
  return "Local\\KvBrbUnit-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// Builds length, type, data and CRC, with numbers high byte first as PNG requires. The length
// counts the data alone: the 13 bytes of IHDR give 00 00 00 0D. The type must have at least four
// characters.
std::string png_chunk(const char* type, const std::string& data) {
  std::string c;
  const std::uint32_t n = static_cast<std::uint32_t>(data.size());
  c += static_cast<char>(n >> 24);
  c += static_cast<char>(n >> 16);
  c += static_cast<char>(n >> 8);
  c += static_cast<char>(n);
  // The CRC covers type and data but not the length, so these two are joined before it is taken.
  const std::string body = std::string(type, 4) + data;
  c += body;
  const std::uint32_t crc = kvcore::png_crc32(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  for (int s = 24; s >= 0; s -= 8) c += static_cast<char>(crc >> s);
  return c;
}
// A structurally whole PNG of 4 x 3 (optionally with an animation chunk).
std::string small_png(bool animated) {
  // The explicit length of 13 is needed because the literal starts with a zero byte; without it
  // the string would be empty.
  const std::string ihdr("\0\0\0\x04\0\0\0\x03\x08\x06\0\0\0", 13);
  std::string p = "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr);
  // This chunk is the only difference between the two pictures, so a different verdict on them can
  // only come from it.
  if (animated) p += png_chunk("acTL", std::string(8, '\0'));
  // The 20 filler bytes are no real compressed pixels. The still picture is nevertheless expected
  // to pass, so the check under test must go by structure and not decode.
  return p + png_chunk("IDAT", std::string(20, 'z')) + png_chunk("IEND", "");
}
std::string small_jpeg() {
  std::vector<std::uint8_t> rgb(64 * 48 * 3, 0x80), out;
  kvcore::jpeg_encode(rgb.data(), 64, 48, 80, out);
  return std::string(out.begin(), out.end());
}

// The receiver's side on an injected tick, against a block this test owns as the presenter would.
// The wait for the presenter's answer calls `pause`, where the test's presenter answers (or not)
// and the tick moves by 5 ms: every run takes the same steps.
class BrbStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.rx = &rx;
    rt.clock = &clock;
    rt.block_name = unique_block_name();
    // Makes epochs predictable: the first draw is 1000 with bit 60 set, and once the high bits are
    // dropped 1000 is left, which the state test expects. Each further draw is one higher, so a
    // new epoch always differs from the last.
    rt.random = [this](void* out, std::size_t n) {
      const std::uint64_t v = next_epoch++ | (1ull << 60);  // high bits above 53 are dropped
      std::memcpy(out, &v, n < 8 ? n : 8);
      return true;
    };
    // Plays the presenter for one step of the wait. It takes a request only in the posted state
    // and only while answer is true, and copies the data out before it gives the slot back.
    rt.pause = [this] {
      if (kvbridge::brb_load(b()->request_state) == kvbridge::kBrbSlotPosted && answer) {
        ++posts;
        last_op = b()->op;
        last_data.assign(reinterpret_cast<const char*>(b()->data), b()->size);
        // The result is written before the state, because the answered state tells the waiting
        // side that the result can be read.
        b()->result = result;
        kvbridge::brb_store(b()->request_state, kvbridge::kBrbSlotAnswered);
      }
      // Time moves on even when nothing was answered; otherwise the wait for a silent presenter
      // would never reach its limit.
      clock.advance_ms(5);
    };
    // The record's kid and the generation set below match the defaults of send, so a plain send
    // speaks for the active PC. Tests that raise the generation must pass the new snapshot
    // themselves.
    kvrx::PairingRecord pc;
    pc.kid = "k1";
    rx.paired_pcs.push_back(pc);
    rx.paired = true;
    rx.pairing_generation = 3;
  }
  // Creates the block under the name the receiver side will open, and gives it a first heartbeat.
  // The instance number matters only by changing: a later test sets 12 to stand for a restarted
  // presenter.
  void presenter_up() {
    ASSERT_TRUE(owner.open(rt.block_name, true));
    b()->instance = 11;
    beat();
  }
  // One beat lasts for 3000 ms of the manual clock. A test that moves the clock further must beat
  // again before it expects an available presenter.
  void beat() { kvbridge::brb_store(b()->heartbeat, clock.tick_ms()); }
  BrbBlock* b() { return owner.block(); }

  // With poll set, the return value is the bare status object, or empty for a PC that is not the
  // active one; otherwise it is a full brb.reply. Another session is played by passing both its
  // own conn and its own mark. The parse result is handed on unchecked, so malformed text also
  // reaches the code under test.
  std::string send(const std::string& text, std::int32_t conn = 1, BrbSessionMark* m = nullptr, bool poll = false,
                   std::uint64_t snapshot = 3, const std::string& kid = "k1") {
    return brb_image_message(rt, kvobsimport::json_try_parse(text), poll, true, m ? *m : mark, conn, snapshot,
                             {kid, false});
  }
  // Skips the 10 characters of the quoted name, colon and opening quote, then reads up to the next
  // quote. The reply must have a result member, so poll answers cannot be read with it.
  std::string result_of(const std::string& reply) {
    const auto a = reply.find("\"result\":\"") + 10;
    return reply.substr(a, reply.find('"', a) - a);
  }
  // The epoch is the one current when the text is built. A request kept in a string across an
  // epoch change therefore still carries the old epoch, which the epoch test relies on.
  std::string req(const std::string& kind, std::uint64_t id, const std::string& more = "") {
    return "{\"t\":\"" + kind + "\",\"id\":" + std::to_string(id) + ",\"epoch\":" + std::to_string(rt.brb.epoch) +
           more + "}";
  }
  void join() { ASSERT_EQ(result_of(send("{\"t\":\"brb.get\",\"brb_v\":1}")), "ok"); }

  // rt points to clock and rx; being declared before it, they are destroyed after it.
  kvtest::ManualClock clock;
  kvrx::State rx;
  BrbRuntime rt;
  BrbMapping owner;
  BrbSessionMark mark;
  std::uint64_t next_epoch = 1000;
  bool answer = true;
  std::uint32_t result = 0;
  // posts, last_op and last_data change only when the pause hook answers, so a request refused
  // before the post leaves them as they were.
  int posts = 0;
  std::uint32_t last_op = 99;
  std::string last_data;
};

// The whole status text while no presenter is available. The epoch is reported as 0 here even
// after one has been started.
const char* k_all_false =
    "{\"available\":false,\"state\":\"off\",\"remaining_s\":0,\"countdown\":false,\"image\":false,\"epoch\":0,"
    "\"last_id\":0}";

TEST(BrbFreshness, ThreeSecondsOldIsFreshAndAheadIsFresh) {
  const struct {
    std::uint64_t beat, now;
    // A beat of 2000 at 5000 is exactly 3000 ms old and still fresh; 1999 is 3001 ms old and is
    // not. For a beat of 6000 at 5000 a plain unsigned difference would wrap to a huge age, yet it
    // has to count as fresh.
    bool fresh;
  } rows[] = {{0, 5000, false}, {2000, 5000, true}, {1999, 5000, false}, {5000, 5000, true}, {6000, 5000, true}};
  for (const auto& r : rows) EXPECT_EQ(brb_heartbeat_fresh(r.beat, r.now), r.fresh) << r.beat << " at " << r.now;
}

TEST_F(BrbStateTest, WithoutAPresenterTheStatusIsAllFalse) {
  EXPECT_EQ(send("{\"t\":\"status\",\"brb_v\":1}", 1, nullptr, true), k_all_false);
  // The reply is unavailable but the session is joined all the same, so joining does not depend on
  // a presenter being there.
  const std::string r = send("{\"t\":\"brb.get\",\"brb_v\":1}");
  EXPECT_EQ(r, std::string("{\"t\":\"brb.reply\",\"result\":\"unavailable\",\"id\":0,\"brb\":") + k_all_false + "}");
  EXPECT_TRUE(mark.joined);
}

TEST_F(BrbStateTest, StateBitsAndLastIdComeFromTheBlock) {
  presenter_up();
  b()->state = 0x2D;
  join();
  const std::uint64_t epoch = rt.brb.epoch;
  EXPECT_EQ(epoch, 1000u);
  EXPECT_EQ(b()->epoch, epoch);
  // The receiver's own last id is 5 and the presenter reports 7. The 7 wins while epoch_seen
  // equals the current epoch.
  rt.brb.last_id = 5;
  b()->applied_id = 7;
  b()->epoch_seen = epoch;
  EXPECT_EQ(send("{\"t\":\"status\",\"brb_v\":1}", 1, nullptr, true),
            "{\"available\":true,\"state\":\"on\",\"remaining_s\":2,\"countdown\":true,\"image\":true,\"epoch\":1000,"
            "\"last_id\":7}");
  // Now the presenter's applied_id belongs to another epoch, so its 7 is ignored and the
  // receiver's 5 is reported.
  b()->epoch_seen = epoch + 1;
  b()->state = 3;
  EXPECT_EQ(send("{\"t\":\"status\",\"brb_v\":1}", 1, nullptr, true),
            "{\"available\":true,\"state\":\"off\",\"remaining_s\":0,\"countdown\":false,\"image\":false,\"epoch\":1000,"
            "\"last_id\":5}");
  clock.advance_ms(3000);
  EXPECT_NE(send("{\"t\":\"status\",\"brb_v\":1}", 1, nullptr, true).find("\"available\":true"), std::string::npos);
  clock.advance_ms(1);
  EXPECT_EQ(send("{\"t\":\"status\",\"brb_v\":1}", 1, nullptr, true), k_all_false);
}

TEST_F(BrbStateTest, RequestsNeedAJoinAndAreAnsweredOnceEach) {
  presenter_up();
  // None of these three may reach the block: posts is still only 1 after the first accepted
  // request below.
  EXPECT_EQ(result_of(send(req("set_brb_active", 5, ",\"active\":true"))), "unavailable");
  EXPECT_EQ(result_of(send("{\"t\":\"brb.get\"}")), "unavailable");
  EXPECT_EQ(result_of(send("{\"t\":\"brb.get\",\"brb_v\":2}")), "unavailable");
  join();
  EXPECT_EQ(result_of(send(req("set_brb_active", 5, ",\"active\":true"))), "ok");
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(last_op, kvbridge::kBrbOpOn);
  EXPECT_EQ(result_of(send(req("set_brb_active", 5, ",\"active\":true"))), "ok");
  EXPECT_EQ(posts, 1);  // answered from memory
  // Id 4 lies below the last accepted 5, so it is answered noop and the presenter is not asked,
  // although it wants the opposite state.
  EXPECT_EQ(result_of(send(req("set_brb_active", 4, ",\"active\":false"))), "noop");
  // Id 6 is the next unused one, so most rows fail by their own flaw and not by a used id.
  // 9007199254740992 is 2 to the power of 53. Refused requests do not use up their id: the delete
  // after the table succeeds with 6.
  const struct {
    std::string text;
    const char* word;
  } rows[] = {
      {req("set_brb_active", 6, ",\"active\":1"), "invalid"},
      {req("set_brb_active", 6, ",\"active\":false,\"path\":\"x\""), "invalid"},
      {req("brb.image.delete", 6, ",\"name\":\"x\""), "invalid"},
      {req("brb.image.delete", 6, ",\"filename\":\"x\""), "invalid"},
      {req("set_brb_active", 0, ",\"active\":true"), "invalid"},
      {"{\"t\":\"set_brb_active\",\"id\":9007199254740992,\"epoch\":" + std::to_string(rt.brb.epoch) +
           ",\"active\":true}",
       "invalid"},
      {req("brb.other", 6), "invalid"},
      {"{\"t\":\"set_brb_active\",\"id\":6,\"epoch\":1,\"active\":true}", "stale"},
      // a duplicated member: not JSON, so no members at all, and no epoch
      {"{\"t\":\"set_brb_active\",\"id\":6,\"id\":7,\"epoch\":1}", "stale"},
  };
  for (const auto& r : rows) EXPECT_EQ(result_of(send(r.text)), r.word) << r.text;
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(result_of(send(req("brb.image.delete", 6))), "ok");
  EXPECT_EQ(last_op, kvbridge::kBrbOpDelete);
  // A nonzero result from the presenter turns into failed, and last_id stays at 6 instead of
  // moving to 7.
  result = 5;
  EXPECT_EQ(result_of(send(req("set_brb_active", 7, ",\"active\":false"))), "failed");
  EXPECT_EQ(rt.brb.last_id, 6u);
}

TEST_F(BrbStateTest, APictureIsCollectedInChunksAndPostedWhole) {
  presenter_up();
  join();
  std::string pic = small_jpeg();
  while (pic.size() < 40000) pic += '\0';  // zero bytes after the end marker are allowed
  // The picture is 40000 bytes long so that it needs two chunks, one of 32768 bytes and one of
  // 7232.
  const std::string size = ",\"size\":" + std::to_string(pic.size());
  auto chunk = [&](std::uint64_t id, std::uint64_t offset, const std::string& bytes) {
    return req("brb.image.chunk", id, ",\"offset\":" + std::to_string(offset) + ",\"data\":\"" +
                                          kvcore::base64_encode_bits(bytes) + "\"");
  };
  EXPECT_EQ(result_of(send(req("brb.image.begin", 10, size))), "ok");
  BrbSessionMark other;
  EXPECT_EQ(result_of(send("{\"t\":\"brb.get\",\"brb_v\":1}", 2, &other)), "ok");
  // There is one upload for all sessions, so a second session is told busy while the first one is
  // collecting.
  EXPECT_EQ(result_of(send(req("brb.image.begin", 11, size), 2, &other)), "busy");
  EXPECT_EQ(result_of(send(req("brb.image.begin", 10, size))), "ok");  // a repeat of the running begin
  EXPECT_EQ(result_of(send(chunk(10, 0, pic.substr(0, 32768)))), "ok");
  EXPECT_EQ(result_of(send(chunk(10, 0, pic.substr(0, 32768)))), "ok");  // a repeat changes nothing
  EXPECT_EQ(result_of(send(chunk(10, 40000, "abc"))), "invalid");          // past the collected bytes
  // A conn of 0 means that no upload is running. One refused chunk throws away everything
  // collected, so the sender has to begin again, here with id 12.
  EXPECT_EQ(rt.brb.upload.conn, 0);
  EXPECT_EQ(result_of(send(chunk(10, 0, pic.substr(0, 100)))), "stale");  // the upload is gone
  EXPECT_EQ(result_of(send(req("brb.image.begin", 12, size))), "ok");
  EXPECT_EQ(result_of(send(chunk(12, 0, pic.substr(0, 32768)))), "ok");
  EXPECT_EQ(result_of(send(chunk(12, 32768, pic.substr(32768)))), "ok");
  EXPECT_EQ(result_of(send(req("brb.image.commit", 12))), "ok");
  EXPECT_EQ(last_op, kvbridge::kBrbOpPicture);
  // The zero bytes after the end marker are handed to the presenter too; nothing is trimmed.
  EXPECT_EQ(last_data, pic);
  EXPECT_EQ(rt.brb.upload.conn, 0);
  // A repeat with other bytes drops the upload.
  EXPECT_EQ(result_of(send(req("brb.image.begin", 13, size))), "ok");
  EXPECT_EQ(result_of(send(chunk(13, 0, pic.substr(0, 100)))), "ok");
  EXPECT_EQ(result_of(send(chunk(13, 0, std::string(100, 'q')))), "invalid");
  EXPECT_EQ(result_of(send(req("brb.image.begin", 14, ",\"size\":10000001"))), "invalid");
  // The other session's begin is accepted once the first upload's 60 s ran out.
  EXPECT_EQ(result_of(send(req("brb.image.begin", 14, size))), "ok");
  EXPECT_EQ(result_of(send(req("brb.image.begin", 15, size), 2, &other)), "busy");
  clock.advance_ms(60000);
  // Moving the clock by 60 s also makes the heartbeat stale. Without this beat the begin would be
  // answered unavailable and not show that the upload ran out.
  beat();
  EXPECT_EQ(result_of(send(req("brb.image.begin", 15, size), 2, &other)), "ok");
}

TEST_F(BrbStateTest, OnlyOneStillPictureIsPosted) {
  presenter_up();
  join();
  const std::string gif = "GIF89a" + std::string(30, '\0');
  const std::string jpeg = small_jpeg();
  const struct {
    const char* name;
    std::string bytes;
    // 0 stands for the real length of bytes; only the row with the missing byte announces more
    // than it sends.
    std::uint64_t announced;
    const char* word;
  } rows[] = {{"animated png", small_png(true), 0, "invalid"},
              {"gif", gif, 0, "invalid"},
              {"one byte missing", jpeg.substr(0, jpeg.size() - 1), jpeg.size(), "invalid"},
              {"still png", small_png(false), 0, "ok"},
              {"jpeg", jpeg, 0, "ok"}};
  std::uint64_t id = 20;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::uint64_t n = r.announced ? r.announced : r.bytes.size();
    // Each row gets an id of its own, 21 to 25, so that no answer comes from the memory of an
    // earlier request. Begin and chunk must succeed even for bad pictures, because only the commit
    // judges the content.
    ++id;
    ASSERT_EQ(result_of(send(req("brb.image.begin", id, ",\"size\":" + std::to_string(n)))), "ok");
    ASSERT_EQ(result_of(send(req("brb.image.chunk", id,
                                 ",\"offset\":0,\"data\":\"" + kvcore::base64_encode_bits(r.bytes) + "\""))),
              "ok");
    EXPECT_EQ(result_of(send(req("brb.image.commit", id))), r.word);
  }
}

TEST_F(BrbStateTest, ASilentPresenterGivesBusyAndTheSlotIsFreeAgain) {
  presenter_up();
  join();
  answer = false;
  // The fixture's hook is copied out first, since the replacement calls it; going through rt.pause
  // there would call itself without end.
  auto ticking = rt.pause;
  rt.pause = [&] {
    ticking();
    // The heartbeat goes on during the wait, so busy comes from the missing answer and not from a
    // presenter that counts as gone.
    beat();
  };
  const std::uint64_t before = clock.tick_ms();
  EXPECT_EQ(result_of(send(req("set_brb_active", 3, ",\"active\":true"))), "busy");
  EXPECT_GE(clock.tick_ms() - before, 2000u);
  // After the wait of at least 2000 ms, or 400 pauses, the unanswered post is withdrawn; otherwise
  // the next request would find the slot taken.
  EXPECT_EQ(b()->request_state, kvbridge::kBrbSlotFree);
  answer = true;
  EXPECT_EQ(result_of(send(req("set_brb_active", 4, ",\"active\":true"))), "ok");
  // An answer nobody collected is dropped before the next post.
  b()->request_state = kvbridge::kBrbSlotAnswered;
  EXPECT_EQ(result_of(send(req("set_brb_active", 5, ",\"active\":true"))), "ok");
  // Unlike an uncollected answer, a slot in the writing state is not taken over, and the request
  // is answered busy.
  b()->request_state = kvbridge::kBrbSlotWriting;
  EXPECT_EQ(result_of(send(req("set_brb_active", 6, ",\"active\":true"))), "busy");
}

TEST_F(BrbStateTest, ANewActivePcOrPresenterStartsANewEpoch) {
  presenter_up();
  join();
  const std::uint64_t first = rt.brb.epoch;
  const std::string old_request = req("set_brb_active", 5, ",\"active\":true");
  // A nonzero value is put in first so that the reset can be seen to clear this field as well as
  // the epoch.
  b()->reserved16 = 9;
  brb_block_reset(rt);
  EXPECT_EQ(b()->epoch, 0u);
  EXPECT_EQ(b()->reserved16, 0u);
  rx.pairing_generation = 4;
  EXPECT_EQ(result_of(send(old_request)), "stale");               // an old snapshot: not eligible
  EXPECT_EQ(result_of(send(old_request, 1, nullptr, false, 4)), "stale");  // the join is of another generation
  EXPECT_EQ(result_of(send("{\"t\":\"brb.get\",\"brb_v\":1}", 1, nullptr, false, 4)), "ok");
  EXPECT_NE(rt.brb.epoch, first);
  EXPECT_EQ(result_of(send(old_request, 1, nullptr, false, 4)), "stale");  // the old epoch
  const std::uint64_t second = rt.brb.epoch;
  // The pairing stays the same here, so the changed instance alone must make the next brb.get
  // start a new epoch.
  b()->instance = 12;  // the presenter started anew
  EXPECT_EQ(result_of(send("{\"t\":\"brb.get\",\"brb_v\":1}", 1, nullptr, false, 4)), "ok");
  EXPECT_NE(rt.brb.epoch, second);
  EXPECT_EQ(b()->epoch, rt.brb.epoch);
  // A gaming PC that is not the active one gets no poll part.
  EXPECT_EQ(send("{\"t\":\"status\",\"brb_v\":1}", 3, nullptr, true, 4, "k2"), "");
}

TEST_F(BrbStateTest, ASessionEndDropsOnlyItsOwnUpload) {
  presenter_up();
  join();
  EXPECT_EQ(result_of(send(req("brb.image.begin", 3, ",\"size\":100"))), "ok");
  brb_session_closed(rt, 2);
  EXPECT_EQ(rt.brb.upload.conn, 1);
  brb_session_closed(rt, 1);
  EXPECT_EQ(rt.brb.upload.conn, 0);
}

// A chunk must either start where the data ends or lie wholly inside it with equal bytes. A
// refused call leaves the collected data alone, which is why one upload can serve all steps here;
// dropping the upload is left to the message handling.
TEST(BrbChunk, ChunksMustFollowOnOrRepeatExactly) {
  BrbUpload up;
  up.conn = 1;
  up.size = 6;
  EXPECT_FALSE(brb_chunk_append(up, 0, ""));
  // 32768 bytes encode to 43692 base64 characters, so this text is one character over a full
  // chunk.
  EXPECT_FALSE(brb_chunk_append(up, 0, std::string(43693, 'A')));
  EXPECT_FALSE(brb_chunk_append(up, 0, "QUJDREVGRw=="));  // 7 bytes for a size of 6
  EXPECT_TRUE(brb_chunk_append(up, 0, "QUJD"));           // ABC
  EXPECT_FALSE(brb_chunk_append(up, 4, "REVG"));
  EXPECT_TRUE(brb_chunk_append(up, 1, "QkM="));   // BC again
  // The text decodes to CD: C repeats the byte at offset 2 and D would be new. Such a mix is
  // refused even though D is the right next byte.
  EXPECT_FALSE(brb_chunk_append(up, 2, "Q0Q="));  // runs past the collected bytes
  EXPECT_FALSE(brb_chunk_append(up, 3, "RA="));   // bad padding
  EXPECT_TRUE(brb_chunk_append(up, 3, "REVG"));
  EXPECT_EQ(up.data, "ABCDEF");
}

}  // namespace

#ifndef _WIN32
// Windows' named mappings carry their owner in a security descriptor, which the platform's own
// owner tests check; here a file of the mapping is given to another user.
namespace {

// The receiver maps only a block of its own user, whatever it holds.
TEST(BrbMappingOwner, ABlockOfAnotherUserIsNotOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string name = unique_block_name();
  kvoutput::BrbMapping presenter;
  ASSERT_TRUE(presenter.open(name, true));
  kvoutput::BrbMapping mine;
  // Opening works while the owner is the same, so the refusal after chown can only come from the
  // changed owner.
  EXPECT_TRUE(mine.open(name));
  mine.close();
  const std::string file = kvos::object_name(name);
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(mine.open(name));
  // The file goes back to its first owner before presenter is destroyed at the end of the test.
  ASSERT_EQ(chown(file.c_str(), geteuid(), getegid()), 0);
}

}  // namespace
#endif
