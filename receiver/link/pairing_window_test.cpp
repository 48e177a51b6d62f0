/*
 * Checks the window functions directly on local state records, with fixed random values and
 * hand-picked times in place of a clock. No lock is taken because each record belongs to one test
 * on one thread.
 */
#include "receiver/link/pairing_window.h"

#include <gtest/gtest.h>

#include <cstring>

#include "receiver/link/rx_state.h"

namespace {

kvcore::RandomBytesSource fixed(std::uint32_t value, int failures = 0) {
  // The lambda is mutable so that the count of failures left carries over between draws. With
  // failures = 1 the first draw fails and the second delivers the value. n must not exceed the
  // four bytes of value.
  return [value, failures](void* out, std::uint32_t n) mutable {
    if (failures-- > 0) return false;
    std::memcpy(out, &value, n);
    return true;
  };
}

TEST(PairingWindow, CodesAreSixDigitsOfTheRandomValue) {
  EXPECT_EQ(kvlink::new_pairing_code(fixed(7)), "000007");
  EXPECT_EQ(kvlink::new_pairing_code(fixed(4294967295u)), "967295");
  EXPECT_EQ(kvlink::new_pairing_code(fixed(123456, 1)), "123456");  // one more try
  // Two failures use up both tries, so the value is never reached.
  EXPECT_EQ(kvlink::new_pairing_code(fixed(123456, 2)), "");
  // The system source gives an unpredictable code, so only its length can be checked.
  EXPECT_EQ(kvlink::new_pairing_code().size(), 6u);
}

TEST(PairingWindow, NewCodeStartsAFreshWindow) {
  kvrx::State st;
  st.pairing_conn = 5;
  st.pairing_wrong = 4;
  st.pairing_starts = 9;
  st.window_attempts = 9;
  st.attempts_by_address[1].wrong_codes = 2;
  ASSERT_TRUE(kvlink::open_pairing_window_new_code(st, 100, fixed(42)));
  EXPECT_EQ(st.pairing_code, "000042");
  EXPECT_EQ(st.code_generation, 1u);
  EXPECT_EQ(st.pairing_conn, 0);
  EXPECT_EQ(st.pairing_wrong, 0u);
  EXPECT_EQ(st.window_attempts, 0);
  EXPECT_EQ(st.pairing_starts, 9) << "counted over the whole run";
  EXPECT_TRUE(st.attempts_by_address.empty());
  // Opened at 100 with a 600 s life, the window ends at 700, and the deadline itself is already
  // outside.
  EXPECT_TRUE(kvlink::pairing_window_usable(st, 699.9));
  EXPECT_FALSE(kvlink::pairing_window_usable(st, 700));

  // No random bytes: closed, nothing to show.
  EXPECT_FALSE(kvlink::open_pairing_window_new_code(st, 100, fixed(1, 2)));
  EXPECT_FALSE(st.pairing_open);
}

TEST(PairingWindow, StartUpAndFirstVisit) {
  kvrx::State st;
  st.pairing_conn = 3;
  ASSERT_TRUE(kvlink::open_pairing_window_startup(st, 10, "654321"));
  EXPECT_EQ(st.pairing_code, "654321");
  EXPECT_EQ(st.code_generation, 0u);
  // Start-up leaves the generation and the busy mark alone, unlike New code, which would give 1
  // and 0 here.
  EXPECT_EQ(st.pairing_conn, 3);

  kvrx::State fresh;
  EXPECT_TRUE(kvlink::open_pairing_window_first_visit(fresh, 10, fixed(5)));
  EXPECT_EQ(fresh.pairing_code, "000005");
  // A second draw would show as "000006" and raise the generation to 2.
  EXPECT_TRUE(kvlink::open_pairing_window_first_visit(fresh, 20, fixed(6)));
  EXPECT_EQ(fresh.pairing_code, "000005");  // it had been opened before: nothing changes
  EXPECT_EQ(fresh.code_generation, 1u);

  kvrx::State paired;
  paired.paired = true;
  EXPECT_TRUE(kvlink::open_pairing_window_first_visit(paired, 10, fixed(5)));
  EXPECT_FALSE(paired.pairing_open);
}

TEST(PairingWindow, CloseWaitsForARunningExchange) {
  kvrx::State st;
  kvlink::open_pairing_window_new_code(st, 10, fixed(9));
  // Stands for an exchange in progress; the test sets and clears the mark by hand because no
  // session runs here.
  st.pairing_conn = 4;
  EXPECT_FALSE(kvlink::close_pairing_window(st));
  EXPECT_TRUE(st.pairing_open);
  st.pairing_conn = 0;
  EXPECT_TRUE(kvlink::close_pairing_window(st));
  EXPECT_FALSE(st.pairing_open);
  EXPECT_TRUE(st.pairing_code.empty());
  EXPECT_EQ(st.pairing_until, 0);
}

}  // namespace
