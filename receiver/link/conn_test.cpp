/*
 * Runs Conn over a connected socket pair, with the test acting as the peer on the client end. The
 * cases cover line splitting, the length limit, closing, time-outs and the stop flag, for reads
 * and for sends. Limits on elapsed time separate a prompt refusal from one that merely waited out
 * its time-out. Where a transfer may outgrow the socket buffers, a second thread works the other
 * end.
 */
#include "receiver/link/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "receiver/link/link_test_support.h"
#include "testing/manual_clock.h"

namespace {

using kvlinktest::elapsed_ms;
using kvlinktest::read_until_quiet;
using kvlinktest::send_text;
using Clock = std::chrono::steady_clock;

// The server end is non-blocking because most cases hand Conn a stop flag, and its waits then
// happen in wait_slice, not in recv or send.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = kvlinktest::make_pair();
    ASSERT_TRUE(pair_.ok);
    ASSERT_TRUE(pair_.server.set_nonblocking(true));
  }
  kvlinktest::SocketPair pair_;
  std::atomic<bool> stop_{false};
};

TEST_F(ConnTest, LongestLineIsReadWholeAndOneMoreByteIsRefused) {
  // The limit is exact: 131072 bytes and a line feed pass, while 131073 fail. The last case has no
  // line feed, so it is the size of the unfinished buffer that refuses it.
  struct Case {
    std::size_t length;
    bool line_feed;
    bool ok;
  } cases[] = {{kvlink::k_max_line, true, true}, {kvlink::k_max_line + 1, true, false},
               {kvlink::k_max_line + 5000, false, false}};
  for (const Case& c : cases) {
    // Each case needs a new connection, since a refused line leaves bytes behind in the old one.
    SetUp();
    kvlink::Conn conn(pair_.server, &stop_);
    // Written from another thread, because a blocking write of this size might not finish until
    // the server end reads.
    std::thread writer([&] { send_text(pair_.client, std::string(c.length, 'x') + (c.line_feed ? "\n" : "")); });
    std::string out;
    const auto start = Clock::now();
    EXPECT_EQ(conn.recv_message(out, 5000), c.ok) << c.length;
    if (c.ok) {
      EXPECT_EQ(out, std::string(c.length, 'x'));
    }
    // Refusals come from the limit, not from the time-out.
    EXPECT_LT(elapsed_ms(start), 4000);
    writer.join();
  }
}

TEST_F(ConnTest, LinesOfOneSegmentComeOutOneByOneWithoutTheSocket) {
  kvlink::Conn conn(pair_.server, &stop_);
  // Four lines in one write: the empty one must come out as an empty message, and the carriage
  // return must stay in the last.
  ASSERT_TRUE(send_text(pair_.client, "first\nsecond\n\na\r\n"));
  std::string out;
  ASSERT_TRUE(conn.recv_message(out, 2000));
  EXPECT_EQ(out, "first");
  // The rest is buffered: the peer going away no longer matters.
  pair_.client.close();
  ASSERT_TRUE(conn.recv_message(out, 2000));
  EXPECT_EQ(out, "second");
  ASSERT_TRUE(conn.recv_message(out, 2000));
  EXPECT_EQ(out, "");
  ASSERT_TRUE(conn.recv_message(out, 2000));
  EXPECT_EQ(out, "a\r");
  // The buffer is now empty, so this call reaches the socket and finds the peer gone.
  EXPECT_FALSE(conn.recv_message(out, 2000));
}

TEST_F(ConnTest, SplitLineComesOutOnceItsLineFeedArrives) {
  kvlink::Conn conn(pair_.server, &stop_);
  ASSERT_TRUE(send_text(pair_.client, "{\"t\":"));
  // The pauses make the line arrive in three pieces, so recv_message has to keep the partial text
  // and search on from where it stopped.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    send_text(pair_.client, "\"hello\"}");
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    send_text(pair_.client, "\n");
  });
  std::string out;
  EXPECT_TRUE(conn.recv_message(out, 3000));
  EXPECT_EQ(out, "{\"t\":\"hello\"}");
  writer.join();
}

TEST_F(ConnTest, PeerClosingMidLineFails) {
  kvlink::Conn conn(pair_.server, &stop_);
  ASSERT_TRUE(send_text(pair_.client, "half a li"));
  pair_.client.close();
  std::string out;
  const auto start = Clock::now();
  // A read that missed the close would sit out the whole 30 s.
  EXPECT_FALSE(conn.recv_message(out, 30000));
  EXPECT_LT(elapsed_ms(start), 10000);
}

// Shared by the blocking and non-blocking cases. The lower bound of 290 ms allows the timer 10 ms
// of slack on the 300 ms asked for.
void expect_quiet_socket_times_out(kvlink::Conn& conn) {
  std::string out;
  const auto start = Clock::now();
  EXPECT_FALSE(conn.recv_message(out, 300));
  const auto took = elapsed_ms(start);
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 10000);  // a missed deadline would wait for ever
}

TEST_F(ConnTest, QuietSocketTimesOutAtTheDeadline) {
  kvlink::Conn conn(pair_.server, &stop_);
  expect_quiet_socket_times_out(conn);
}

// Without a stop flag the socket blocks, and the deadline is the socket's own receive time-out.
TEST_F(ConnTest, QuietBlockingSocketTimesOutAtTheDeadline) {
  ASSERT_TRUE(pair_.server.set_nonblocking(false));
  kvlink::Conn conn(pair_.server, nullptr);
  expect_quiet_socket_times_out(conn);
}

TEST_F(ConnTest, StopFlagEndsABlockedReadPromptly) {
  kvlink::Conn conn(pair_.server, &stop_);
  std::atomic<std::int64_t> ended_after{-1};
  Clock::time_point set_at;
  // set_at is a plain variable: it is written before stop_ is set, and the reader uses it only
  // after the flag has ended its read, so the atomic orders the two accesses.
  std::thread reader([&] {
    std::string out;
    EXPECT_FALSE(conn.recv_message(out, 30000));
    ended_after = elapsed_ms(set_at);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  set_at = Clock::now();
  stop_ = true;
  reader.join();
  EXPECT_GE(ended_after.load(), 0);
  EXPECT_LT(ended_after.load(), 10000);  // not the read's own 30 s
  // A set flag fails the next read at once, even with data waiting.
  ASSERT_TRUE(send_text(pair_.client, "late\n"));
  // recv_message looks at the flag before its buffer and the socket, so the waiting line is not
  // returned.
  std::string out;
  EXPECT_FALSE(conn.recv_message(out, 1000));
}

TEST_F(ConnTest, SendAllAddsTheLineFeedAndRefusesEmptyOrOverlongMessages) {
  kvlink::Conn conn(pair_.server, &stop_);
  EXPECT_FALSE(conn.send_all(""));
  EXPECT_FALSE(conn.send_all(std::string(kvlink::k_max_line + 1, 'y')));
  EXPECT_EQ(read_until_quiet(pair_.client, 100), "");  // nothing was sent

  const std::string longest(kvlink::k_max_line, 'z');
  std::string got;
  // The client must drain while send_all runs, as 131073 bytes may be more than the sockets can
  // buffer.
  std::thread reader([&] { got = read_until_quiet(pair_.client, 500); });
  EXPECT_TRUE(conn.send_all(longest));
  reader.join();
  ASSERT_EQ(got.size(), kvlink::k_max_line + 1);
  EXPECT_EQ(got.back(), '\n');
  EXPECT_EQ(got.substr(0, kvlink::k_max_line), longest);
}

TEST_F(ConnTest, SendToAPeerThatNeverReadsEndsAtTheDeadlineOrTheStopFlag) {
  for (bool by_stop : {false, true}) {
    SetUp();
    // A small send buffer makes the sender fill up after fewer blocks.
    pair_.server.set_send_buffer(4096);
    kvtest::ManualClock clock;
    std::atomic<bool> stop{false};
    kvlink::Conn conn(pair_.server, &stop, clock);
    std::atomic<bool> done{false};
    std::thread sender([&] {
      const std::string block(64 * 1024, 'q');
      while (conn.send_all(block)) {
      }
      done = true;
    });
    // The peer never reads; once the buffers are full the send waits until time runs out.
    const auto start = Clock::now();
    while (!done && elapsed_ms(start) < 30000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The deadline is counted on the manual clock, so one step of 10001 ms passes it without ten
      // real seconds. The loop repeats the step because a send_all that starts after it takes a
      // new deadline.
      if (by_stop) stop = true;
      else clock.advance_ms(kvlink::k_send_deadline_ms + 1);
    }
    sender.join();
    EXPECT_TRUE(done) << by_stop;
    EXPECT_LT(elapsed_ms(start), 30000) << by_stop;
  }
}

}  // namespace
