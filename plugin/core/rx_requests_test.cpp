// Taking the receiver's requests from its feed block.
#include "plugin/core/rx_requests.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

namespace {

using kvbridge::RxBlock;
using kvplugin::RequestPoll;

constexpr std::int64_t kSecond = 1'000'000'000ll;
constexpr std::int64_t kStart = 100 * kSecond;

class Requests : public ::testing::Test {
 protected:
  // The block starts zeroed with session 7 and per-session numbering, so the first poll sets its
  // last number to 0 and request 1 counts as new.
  Requests() : block_(std::make_unique<RxBlock>()), h_(*block_) {
    std::memset(static_cast<void*>(&h_), 0, sizeof h_);
    h_.session_id = 7;
    h_.request_seq_present = 1;
  }
  // The receiver writes one request the way its request channel does.
  void write(std::uint32_t number, std::uint32_t kind, std::int64_t time, const char* arg = "") {
    // Odd while the fields change, even again after the last line: 0 becomes 1, then 2; the next
    // write goes 2, 3, 4. A poll in between would return nothing.
    h_.request_seq |= 1u;
    h_.request.number = number;
    h_.request.kind = kind;
    h_.request.time_ns = time;
    h_.request_id = 1000 + number;
    h_.request_pc_generation = 3;
    std::strncpy(h_.request.argument, arg, sizeof h_.request.argument);
    h_.request_seq += 1;
  }
  std::unique_ptr<RxBlock> block_;
  RxBlock& h_;
  RequestPoll poll_{kStart};
  std::int64_t now_ = kStart + 10 * kSecond;
};

TEST_F(Requests, ANewRequestIsHandedOnOnce) {
  write(1, 4, now_ - kSecond / 2, "scene name");
  auto r = poll_.poll(h_, now_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, 4u);
  EXPECT_EQ(r->time_ns, now_ - kSecond / 2);
  EXPECT_EQ(r->session_id, 7u);
  EXPECT_EQ(r->request_id, 1001u);
  EXPECT_EQ(r->pc_generation, 3u);
  EXPECT_STREQ(r->argument, "scene name");
  EXPECT_FALSE(poll_.poll(h_, now_)) << "the same number twice is handled once";
  write(2, 5, now_);
  EXPECT_TRUE(poll_.poll(h_, now_));
}

TEST_F(Requests, NothingIsTakenWithoutASessionOrWhileTheReceiverWrites) {
  h_.session_id = 0;
  write(1, 4, now_);
  EXPECT_FALSE(poll_.poll(h_, now_)) << "session id 0";
  h_.session_id = 7;
  // The sequence goes from 2 to 3 here and to 4 below. The poll at 3 returns before it records the
  // number, which is why request 1 is still there to take afterwards.
  h_.request_seq |= 1u;  // the receiver is inside its window
  EXPECT_FALSE(poll_.poll(h_, now_));
  h_.request_seq += 1;
  EXPECT_TRUE(poll_.poll(h_, now_)) << "taken on the next pass";
}

TEST_F(Requests, OnlyFreshRequestsOfThisRunAreHandedOn) {
  struct Case {
    const char* what;
    std::uint32_t kind;
    std::int64_t time;
    bool handed_on;
  } cases[] = {
      {"2.5 s old", 4, now_ - 2 * kSecond - kSecond / 2, true},
      {"3.5 s old", 4, now_ - 3 * kSecond - kSecond / 2, false},
      {"0.5 s ahead", 4, now_ + kSecond / 2, true},
      {"1.5 s ahead", 4, now_ + kSecond + kSecond / 2, false},
      {"kind 0", 0, now_, false},
      {"time 0", 4, 0, false},
      {"negative time", 4, -5, false},
      {"far future time", 4, INT64_MAX, false},
      {"before the thread started", 4, kStart - 1, false},
  };
  std::uint32_t number = 0;
  for (const Case& c : cases) {
    // With the usual clock of 110 s this request would be 10 s old and refused for its age. At
    // 100.5 s it is about half a second old, so only the thread-start check can drop it.
    std::int64_t now = c.time == kStart - 1 ? kStart + kSecond / 2 : now_;
    // A fresh number for each case, as a repeated one would be refused before its time or kind is
    // looked at.
    write(++number, c.kind, c.time);
    EXPECT_EQ(poll_.poll(h_, now).has_value(), c.handed_on) << c.what;
    EXPECT_FALSE(poll_.poll(h_, now)) << c.what << ": taken, even when dropped";
  }
}

TEST_F(Requests, ARunChangeDecidesWhetherTheWaitingRequestCounts) {
  write(5, 4, now_);
  ASSERT_TRUE(poll_.poll(h_, now_));
  // A new run that numbers per session: its first request counts at once.
  h_.session_id = 8;
  // Number 1 is lower than the 5 already taken. It counts because the new session sets the last
  // number back to 0.
  write(1, 4, now_);
  auto r = poll_.poll(h_, now_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->session_id, 8u);

  // An old-style block: the request left in it is never replayed, the next one counts.
  h_.session_id = 9;
  // Without per-session numbering the first poll of session 9 adopts the waiting number 1 as
  // already taken; number 2 then differs from it.
  h_.request_seq_present = 0;
  EXPECT_FALSE(poll_.poll(h_, now_));
  h_.request.number = 2;
  h_.request.time_ns = now_;
  r = poll_.poll(h_, now_);
  ASSERT_TRUE(r);
  // The block still holds session 9 and an old request id, but neither is copied when numbering
  // per session is off.
  EXPECT_EQ(r->session_id, 0u);
  EXPECT_EQ(r->request_id, 0u);
}

TEST_F(Requests, TheArgumentIsCutAt63Bytes) {
  std::string long_arg(80, 'a');
  write(1, 4, now_);
  // Overwrites the argument after the sequence is even again, so the poll accepts the request and
  // has to supply the terminator itself, at index 63.
  std::memcpy(h_.request.argument, long_arg.data(), sizeof h_.request.argument);  // no NUL at all
  auto r = poll_.poll(h_, now_);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::strlen(r->argument), 63u);
}

}  // namespace
