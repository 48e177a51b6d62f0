/*
 * Plays the gaming PC against a receiver-side `UptestState` without a socket: records are made and
 * tagged with the test's own key, handed to `intake` as byte vectors, and the return value, the
 * reply and the counters are checked. `TestRun` holds both ends of one run. Time is a plain
 * argument counted from `k_t0`, so windows and deadlines are checked to the microsecond without
 * waiting. The upload tests follow one order: small probe, token echo, large probes, verdict, then
 * data, because the state refuses an upload before the rest is done. The mutex is not taken, as a
 * single thread uses the states.
 */
#include "receiver/link/uptest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using kvlink::TestRecord;
using kvlink::UptestState;

constexpr std::int64_t k_t0 = 1000000;  // the run's start, µs

struct TestRun {
  UptestState s;
  kvcore::HmacKey key;  // the gaming PC's copy of the record key
  std::uint8_t id16[16], rkey[32], tok1[8], tok2[8];
  std::uint32_t next_seq = 1;
  std::uint8_t reply[1144];
  std::size_t reply_len = 0;

  TestRun() {
    for (int i = 0; i < 16; ++i) id16[i] = static_cast<std::uint8_t>(0xa0 + i);
    for (int i = 0; i < 32; ++i) rkey[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::memset(tok1, 0x11, 8);
    std::memset(tok2, 0x22, 8);
    s.begin(id16, rkey, tok1, tok2, k_t0);
    key.open(rkey);
  }
  // A `seq` of 0 takes the next free number, so a record that really carries sequence 0 must be
  // patched by hand. An explicit number does not advance `next_seq`; a later automatic record that
  // reaches the same number would be ignored as a duplicate.
  std::vector<std::uint8_t> record(std::uint8_t type, std::uint8_t channel, std::uint32_t seq = 0,
                                   std::uint8_t slot = 0, std::uint64_t send = 0, const std::uint8_t* token = nullptr) {
    TestRecord r;
    std::memcpy(r.run_id, id16, 8);
    r.sequence = seq ? seq : next_seq++;
    r.send_time = send;
    r.type = type;
    r.slot = slot;
    r.channel = channel;
    if (token) std::memcpy(r.token, token, 8);
    std::vector<std::uint8_t> out(1144);
    // A refused record has length 0, which leaves the vector empty; the tests look for that with
    // `empty()`.
    out.resize(kvlink::make_test_record(key, r, out.data()));
    return out;
  }
  int feed(const std::vector<std::uint8_t>& d, std::int64_t now = k_t0 + 1000) {
    reply_len = 0;
    return s.intake(d.data(), d.size(), now, reply, &reply_len);
  }
  const std::uint8_t* token_of(int ch) const { return ch == 1 ? tok1 : tok2; }
  // Confirms the channel and gets 3 large probes through it.
  void verify(int ch, std::int64_t now = k_t0 + 1000) {
    // The order matters: large probes are answered only after the echo has confirmed the channel.
    // The five records use up 2 * 64 + 3 * 1144 = 3560 accepted bytes, which later byte counts
    // include.
    ASSERT_EQ(feed(record(kvlink::small_probe, ch), now), UptestState::answer);
    ASSERT_EQ(feed(record(kvlink::token_echo, ch, 0, 0, 0, token_of(ch)), now), UptestState::accepted);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(feed(record(kvlink::large_probe, ch), now), UptestState::answer);
  }
  // Needs `verify` first. The verdict is set before the question, since `ready_for_upload` is
  // false without it.
  void upload(std::int64_t now = k_t0 + 2000) {
    s.set_result(true);
    ASSERT_TRUE(s.ready_for_upload(now));
    s.start_upload(now);
  }
};

TEST(UptestRecords, SizesAndMaking) {
  const struct {
    int type;
    std::size_t size;
  } sizes[] = {{0, 0}, {1, 64}, {2, 1144}, {3, 1144}, {4, 64}, {5, 64}, {6, 0}, {128, 0}, {129, 64}, {130, 1144}, {131, 0}};
  for (const auto& row : sizes) EXPECT_EQ(kvlink::test_record_size(static_cast<std::uint8_t>(row.type)), row.size)
      << row.type;
  TestRun r;
  EXPECT_TRUE(r.record(1, 0).empty()) << "channel 0 on a probe";
  EXPECT_TRUE(r.record(3, 1).empty()) << "a channel on upload data";
  EXPECT_TRUE(r.record(1, 1, 0, 6).empty()) << "slot 6";
  EXPECT_TRUE(r.record(7, 1).empty()) << "no such type";
  kvcore::HmacKey unset;
  TestRecord t;
  t.type = 1;
  t.channel = 1;
  std::uint8_t buf[1144];
  EXPECT_EQ(kvlink::make_test_record(unset, t, buf), 0u);
}

TEST(UptestRecords, CheckRefusesEveryMalformedDatagram) {
  TestRun r;
  const std::vector<std::uint8_t> good = r.record(1, 1, 5);
  const std::vector<std::uint8_t> large = r.record(2, 1, 6);
  ASSERT_TRUE(kvlink::check_test_record(r.s.hmac, r.s.run_id, good.data(), good.size()));
  ASSERT_TRUE(kvlink::check_test_record(r.s.hmac, r.s.run_id, large.data(), large.size()));
  // Tags the changed bytes again, so a case fails for the reason in its name and not merely
  // because its tag no longer fits. The two tag cases at the end skip this on purpose.
  auto retag = [&](std::vector<std::uint8_t> d) {
    r.key.tag8(d.data(), d.size() - 8, d.data() + d.size() - 8);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
  };
  std::vector<Case> cases;
  {
    auto d = good;
    d.resize(63);
    cases.push_back({"63 bytes", d});
    d = good;
    d.push_back(0);
    cases.push_back({"65 bytes", retag(d)});
    d = large;
    d.resize(1143);
    cases.push_back({"1143 bytes", retag(d)});
    d = good;
    // The offsets follow the record's layout: magic at 0, run id at 4, sequence at 12, send time
    // at 16, type at 24, slot at 25, channel at 26, and the tag in the last 8 bytes.
    d[3] = '2';
    cases.push_back({"wrong magic", retag(d)});
    d = good;
    d[4] ^= 1;
    cases.push_back({"wrong run id", retag(d)});
    d = good;
    d[25] = 6;
    cases.push_back({"slot 6", retag(d)});
    d = good;
    d[26] = 0;
    cases.push_back({"channel 0 on a probe", retag(d)});
    d = good;
    d[26] = 3;
    cases.push_back({"channel 3", retag(d)});
    d = good;
    d[40] = 1;
    cases.push_back({"nonzero padding", retag(d)});
    d = good;
    d[24] = 2;
    cases.push_back({"large type in a small record", retag(d)});
    d = good;
    d[63] ^= 0x01;
    cases.push_back({"tag off by one bit", d});
    d = good;
    d[20] ^= 0x80;
    cases.push_back({"body changed under the tag", d});
  }
  for (const Case& c : cases) {
    EXPECT_FALSE(kvlink::check_test_record(r.s.hmac, r.s.run_id, c.data.data(), c.data.size())) << c.name;
    EXPECT_EQ(r.feed(c.data), UptestState::ignored) << c.name;
  }
  // Refused datagrams still count as raw input; only the accepted counter stays at 0.
  EXPECT_EQ(r.s.raw_count, cases.size());
  EXPECT_EQ(r.s.accepted_datagrams, 0u);
  kvcore::HmacKey unset;
  EXPECT_FALSE(kvlink::check_record_tag(unset, good.data(), good.size()));
}

TEST(UptestIntake, SequenceNumbersAndAnswerTypes) {
  TestRun r;
  EXPECT_EQ(r.feed(r.record(1, 1, 7)), UptestState::answer);
  EXPECT_EQ(r.reply_len, 64u);
  TestRecord a;
  // The answer is itself a tagged record of the run: it repeats the probe's sequence number and
  // carries the channel's token, which the PC must echo to confirm the channel.
  ASSERT_TRUE(kvlink::check_test_record(r.key, r.s.run_id, r.reply, r.reply_len, &a));
  EXPECT_EQ(a.type, 129);
  EXPECT_EQ(a.sequence, 7u);
  EXPECT_EQ(0, std::memcmp(a.token, r.tok1, 8));
  const struct {
    const char* name;
    std::uint8_t type;
    std::uint32_t seq;
  } rows[] = {{"duplicate", 1, 7}, {"sequence 0", 1, 0}, {"sequence 131072", 1, 131072}, {"answer type", 129, 8}};
  for (const auto& row : rows) {
    // Built with a valid number first, then overwritten in big-endian order at offset 12 and
    // tagged again, because `record` would replace a 0. The answer type gets the unused number 8,
    // so its type alone is what gets it ignored.
    auto d = r.record(row.type, 1, 1);
    const std::uint8_t be[4] = {static_cast<std::uint8_t>(row.seq >> 24), static_cast<std::uint8_t>(row.seq >> 16),
                                static_cast<std::uint8_t>(row.seq >> 8), static_cast<std::uint8_t>(row.seq)};
    std::memcpy(d.data() + 12, be, 4);
    r.key.tag8(d.data(), d.size() - 8, d.data() + d.size() - 8);
    const auto raw = r.s.raw_count;
    EXPECT_EQ(r.feed(d), UptestState::ignored) << row.name;
    EXPECT_EQ(r.s.raw_count, raw + 1) << row.name;
  }
  // `seen` holds one bit per number, 131072 / 64 = 2048 words, and 131071 is its last bit. One
  // number higher was refused above.
  EXPECT_EQ(r.feed(r.record(1, 1, 131071)), UptestState::answer) << "the highest sequence number";
  EXPECT_EQ(r.s.accepted_datagrams, 2u);
  EXPECT_EQ(r.s.highest, 131071u);
}

TEST(UptestIntake, ProbeWindowAndAnswerLimits) {
  {
    TestRun r;
    // The window's end is exclusive: the last microsecond before 6 s still counts, 6 s itself does
    // not.
    EXPECT_EQ(r.feed(r.record(1, 1), k_t0 + 5999999), UptestState::answer);
    EXPECT_EQ(r.feed(r.record(1, 1), k_t0 + 6000000), UptestState::ignored) << "the 6 s probe window";
  }
  {
    TestRun r;
    // 3 small answers per channel
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.feed(r.record(1, 1)), UptestState::answer);
    EXPECT_EQ(r.feed(r.record(1, 1)), UptestState::accepted);
    // large probes on an unconfirmed channel: counted, not answered
    EXPECT_EQ(r.feed(r.record(2, 2)), UptestState::accepted);
    // Channel numbers on the wire start at 1, the arrays at 0, so channel 2 is index 1.
    EXPECT_EQ(r.s.channel[1].large, 1u);
    EXPECT_EQ(r.s.channel[1].large_confirmed, 0u);
    // a wrong token does not confirm
    const std::uint8_t wrong[8] = {1};
    // The record is well formed and so accepted, but accepting an echo is not the same as
    // confirming: only the matching token sets `confirmed`.
    EXPECT_EQ(r.feed(r.record(4, 2, 0, 0, 0, wrong)), UptestState::accepted);
    EXPECT_FALSE(r.s.confirmed[1]);
    EXPECT_EQ(r.feed(r.record(4, 2, 0, 0, 0, r.tok2)), UptestState::accepted);
    EXPECT_TRUE(r.s.confirmed[1]);
    // 5 large answers per channel
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.feed(r.record(2, 2)), UptestState::answer);
    EXPECT_EQ(r.feed(r.record(2, 2)), UptestState::accepted);
    EXPECT_EQ(r.s.answers_sent, 8u);
    EXPECT_EQ(r.s.bytes_sent, 3u * 64 + 5u * 1144);
    // channel 1 too: 16 answers in all at most
    r.feed(r.record(4, 1, 0, 0, 0, r.tok1));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.feed(r.record(2, 1)), UptestState::answer);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.feed(r.record(1, 2)), UptestState::answer);
    EXPECT_EQ(r.s.answers_sent, 16u);
    // The channel limits add up to the overall one, 2 * (3 + 5) = 16, so both are reached at this
    // point. The probe itself is still accepted.
    EXPECT_EQ(r.feed(r.record(1, 2)), UptestState::accepted) << "after 16 answers";
    EXPECT_EQ(r.s.total.answers, 16u);
  }
  {
    TestRun r;
    r.verify(1);
    r.upload();
    EXPECT_EQ(r.feed(r.record(1, 1)), UptestState::ignored) << "probes in the upload phase";
    EXPECT_EQ(r.feed(r.record(3, 0, 0, 0)), UptestState::accepted);
  }
  {
    TestRun r;
    EXPECT_EQ(r.feed(r.record(3, 0)), UptestState::ignored) << "upload data while probing";
    EXPECT_EQ(r.feed(r.record(5, 0)), UptestState::ignored);
  }
}

TEST(UptestIntake, SlotsSettleAfter150msAndLateDataIsCounted) {
  TestRun r;
  r.verify(1);
  const std::int64_t t = k_t0 + 2000;
  r.upload(t);
  // data in slot 0 with send times that show a growing delay (the sender's clock is its own)
  EXPECT_EQ(r.feed(r.record(3, 0, 0, 0, 500), t + 1000), 1);  // delay t+500
  EXPECT_EQ(r.feed(r.record(3, 0, 0, 0, 600), t + 1300), 1);  // delay t+700: extra 200
  EXPECT_EQ(r.feed(r.record(3, 0, 0, 1, 700), t + 1400), 1);
  EXPECT_EQ(r.s.slots[0].count, 2u);
  // The span runs from the slot's first arrival to its last: 1300 - 1000 = 300 µs.
  EXPECT_EQ(r.s.slots[0].span, 300u);
  EXPECT_EQ(r.s.slots[0].extra, 200u);
  // a mark for slot 1 stamps slots 0 and 1
  EXPECT_EQ(r.feed(r.record(5, 0, 0, 1), t + 2000), 1);
  EXPECT_EQ(r.s.mark[0], t + 2000);
  EXPECT_EQ(r.s.mark[1], t + 2000);
  // -1 stands for a slot that no mark has reached yet.
  EXPECT_EQ(r.s.mark[2], -1);
  EXPECT_FALSE(r.s.tick(t + 2000 + 149999));
  EXPECT_EQ(r.s.settled, 0);
  // One microsecond before the settling time is over, data still goes into the slot.
  EXPECT_EQ(r.feed(r.record(3, 0, 0, 1, 800), t + 2000 + 149999), 1);
  EXPECT_EQ(r.s.slots[1].count, 2u);
  // No `tick` comes before this: `intake` settles the due slots itself before it files the record.
  // The record is therefore accepted as a datagram but counted as late. 3 is bits 0 and 1, the two
  // marked slots.
  EXPECT_EQ(r.feed(r.record(3, 0, 0, 1, 800), t + 2000 + 150000), 1);
  EXPECT_EQ(r.s.settled, 3);
  EXPECT_EQ(r.s.slots[1].count, 2u) << "late data leaves the slot alone";
  EXPECT_EQ(r.s.late, 1u);
}

TEST(UptestState, StopsForBudgetDeadlineLinkAndSkip) {
  {
    TestRun r;
    r.verify(1);
    r.upload();
    r.s.budget = 2 * 64 + 1144 * 3 + 1144 * 3;  // room for three more data records
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.feed(r.record(3, 0)), 1);
    // The record that would pass the budget is not accepted, and it ends the run. The first five
    // records from `verify` count against the budget too.
    EXPECT_EQ(r.feed(r.record(3, 0)), UptestState::ignored);
    EXPECT_EQ(r.s.stop, kvlink::stop_budget);
    EXPECT_EQ(r.s.phase, UptestState::finished);
  }
  {
    TestRun r;  // the real budget: 8,000,000 bytes
    r.verify(1);
    r.upload();
    int accepted = 0;
    while (r.feed(r.record(3, 0)) == 1) ++accepted;
    EXPECT_EQ(r.s.stop, kvlink::stop_budget);
    EXPECT_LE(r.s.accepted_bytes, 8000000u);
    // The run stops only when no further data record fits: 3560 + 6989 * 1144 = 7,998,976 bytes,
    // and one more would make 8,000,120.
    EXPECT_GT(r.s.accepted_bytes + 1144, 8000000u);
  }
  {
    TestRun r;
    EXPECT_FALSE(r.s.tick(k_t0 + 35999999));
    EXPECT_TRUE(r.s.tick(k_t0 + 36000000));
    EXPECT_EQ(r.s.stop, kvlink::stop_deadline);
  }
  {
    TestRun r;
    r.verify(1);
    r.upload(k_t0 + 5000);
    // The 14 s count from the upload's start, not from the run's start.
    EXPECT_FALSE(r.s.tick(k_t0 + 5000 + 13999999));
    EXPECT_TRUE(r.s.tick(k_t0 + 5000 + 14000000));
    EXPECT_EQ(r.s.stop, kvlink::stop_deadline);
  }
  for (std::uint8_t reason : {kvlink::stop_link, kvlink::stop_skip}) {
    TestRun r;
    // Marked by hand, with no time passing afterwards: `finish` settles the slot at once instead
    // of waiting 150 ms.
    r.s.mark[2] = k_t0;
    r.s.finish(reason);
    r.s.finish(kvlink::stop_budget);
    EXPECT_EQ(r.s.stop, reason) << "the first reason wins";
    EXPECT_EQ(r.s.settled, 1 << 2) << "marked slots settle at the end";
    EXPECT_EQ(r.feed(r.record(1, 1)), UptestState::ignored);
  }
}

TEST(UptestState, ForeignKeyAndUnsetKey) {
  TestRun r;
  kvcore::HmacKey other;
  std::uint8_t k[32] = {9};
  other.open(k);
  TestRecord t;
  std::memcpy(t.run_id, r.id16, 8);
  t.sequence = 1;
  t.type = 1;
  t.channel = 1;
  std::uint8_t d[64];
  // Run id and fields are all right for this run, so the foreign key is the only thing that can
  // refuse the record.
  ASSERT_EQ(kvlink::make_test_record(other, t, d), 64u);
  EXPECT_EQ(r.s.intake(d, 64, k_t0), UptestState::ignored);
  UptestState no_tokens;
  no_tokens.begin(r.id16, r.rkey, nullptr, nullptr, k_t0);
  auto good = r.record(1, 1);
  // The record carries the right run id and a tag from the right key; without tokens the state has
  // no key to check it with and ignores it.
  EXPECT_EQ(no_tokens.intake(good.data(), good.size(), k_t0), UptestState::ignored);
}

TEST(UptestState, ReportsCarryTheMeasurement) {
  TestRun r;
  std::uint8_t rep[128];
  EXPECT_FALSE(r.s.report(k_t0 + 1000, rep)) << "before the upload test";
  r.verify(2);
  r.upload(k_t0 + 2000);
  r.feed(r.record(3, 0, 200, 0, 77), k_t0 + 3000);
  ASSERT_TRUE(r.s.report(k_t0 + 3500, rep));
  EXPECT_EQ(0, std::memcmp(rep, "KVR1", 4));
  EXPECT_EQ(0, std::memcmp(rep + 4, r.id16, 8));
  // Report fields are big-endian. The slots fill bytes 40 to 111, six times 12 bytes, with the
  // count first, and the report's number follows at 112.
  auto u32 = [&](int off) { return (rep[off] << 24) | (rep[off + 1] << 16) | (rep[off + 2] << 8) | rep[off + 3]; };
  EXPECT_EQ(u32(12), 200);
  // Five records from `verify` and one data record; the jump to sequence 200 adds nothing to the
  // count.
  EXPECT_EQ(u32(16), 6);
  EXPECT_EQ(u32(20), 64 * 2 + 1144 * 4);
  EXPECT_EQ(rep[31], 77);
  // Time since the last arrival: 3500 - 3000 = 500 µs.
  EXPECT_EQ(u32(32), 500);
  EXPECT_EQ(rep[36], 0);
  EXPECT_EQ(u32(40), 1);
  EXPECT_EQ(u32(112), 1);
  EXPECT_TRUE(kvlink::check_record_tag(r.key, rep, 128));
  // Starts at 1 because one report is already out, so the loop ends at exactly 60.
  for (int i = 1; i < 60; ++i) ASSERT_TRUE(r.s.report(k_t0 + 3500, rep));
  EXPECT_FALSE(r.s.report(k_t0 + 3500, rep)) << "60 reports at most";
  // Sent bytes are three large answers, one small answer and the reports; the echo and the data
  // record got no reply.
  EXPECT_EQ(r.s.byte_totals().out, 3u * 1144 + 64 + 60u * 128);
  EXPECT_EQ(r.s.byte_totals().raw_in, 2u * 64 + 4u * 1144);
  EXPECT_EQ(r.s.byte_totals().accepted_in, r.s.byte_totals().raw_in);
}

TEST(UptestQuality, Levels) {
  using kvlink::PathSnapshot;
  auto snap = [](std::uint32_t small, std::uint32_t echoes, std::uint32_t large, bool result, bool ok) {
    PathSnapshot s;
    // Only the second channel is filled and `total` stays zero, so the level has to come from the
    // channels themselves.
    s.channel[1].small = small;
    s.channel[1].echoes = echoes;
    s.channel[1].large_confirmed = large;
    s.result_received = result;
    s.verdict_ok = ok;
    return s;
  };
  // Three confirmed large probes are the step from level 2 to 3 and above. Without an echo even
  // nine of them leave the path at level 1.
  const struct {
    const char* name;
    PathSnapshot s;
    int level;
  } rows[] = {
      {"nothing", snap(0, 0, 0, false, false), 0},
      {"small probes", snap(2, 0, 0, true, true), 1},
      {"confirmed", snap(2, 1, 2, true, true), 2},
      {"large through, said no", snap(2, 1, 3, true, false), 3},
      {"verified", snap(2, 1, 3, true, true), 4},
      {"large through, no verdict", snap(2, 1, 3, false, false), 5},
      {"large without an echo", snap(2, 0, 9, true, true), 1},
  };
  for (const auto& row : rows) EXPECT_EQ(kvlink::path_quality(row.s), row.level) << row.name;
}

TEST(UptestStart, BusyIncompleteAndLimit) {
  kvlink::UptestHistory history;
  const std::uint64_t hour = 3600000;
  {
    TestRun r;
    std::uint32_t go = 0;
    EXPECT_EQ(kvlink::uptest_start(r.s, go, history, 1000, k_t0 + 100), "uptest-incomplete") << "no verdict";
    r.s.set_result(true);
    r.verify(1);
    // The state is ready by now, so only `go_count` refuses: the first call counted although it
    // failed.
    EXPECT_EQ(kvlink::uptest_start(r.s, go, history, 1000, k_t0 + 100), "uptest-busy") << "even after a refusal";
  }
  {
    TestRun r;
    r.s.set_result(true);
    r.s.set_result(false);
    EXPECT_TRUE(r.s.verdict_ok) << "only the first path.result counts";
    r.feed(r.record(1, 1));
    r.feed(r.record(4, 1, 0, 0, 0, r.tok1));
    r.feed(r.record(2, 1));
    r.feed(r.record(2, 1));
    std::uint32_t go = 0;
    EXPECT_EQ(kvlink::uptest_start(r.s, go, history, 1000, k_t0 + 100), "uptest-incomplete") << "2 large probes";
  }
  {
    TestRun r;
    r.verify(1);
    r.s.set_result(true);
    std::uint32_t go = 0;
    EXPECT_EQ(kvlink::uptest_start(r.s, go, history, 1000, k_t0 + 36000000), "uptest-incomplete") << "too late";
  }
  // The refused starts above share this history and left no entry in it.
  EXPECT_TRUE(history.started.empty());
  // Each round is a new check with its own count, so only the shared history can refuse the fourth
  // start within the hour.
  for (int i = 0; i < 4; ++i) {
    TestRun r;
    r.verify(1);
    r.s.set_result(true);
    std::uint32_t go = 0;
    const std::string code = kvlink::uptest_start(r.s, go, history, 1000 + i, k_t0 + 3000);
    EXPECT_EQ(code, i < 3 ? "" : "uptest-limit") << i;
    if (i < 3) {
      EXPECT_EQ(r.s.phase, UptestState::uploading);
      EXPECT_EQ(r.s.upload_deadline, k_t0 + 3000 + 14000000);
    }
  }
  TestRun r;
  r.verify(1);
  r.s.set_result(true);
  std::uint32_t go = 0;
  EXPECT_EQ(kvlink::uptest_start(r.s, go, history, 1000 + hour - 1, k_t0 + 3000), "uptest-limit");
  // The refused call has counted, and a second one with the same counter would answer busy.
  go = 0;
  // The entry from 1000 ms is exactly an hour old and drops out, which leaves 1001 and 1002 and
  // room for a third. Had refused starts been entered, the limit would still hold.
  EXPECT_EQ(kvlink::uptest_start(r.s, go, history, 1000 + hour, k_t0 + 3000), "") << "the first hour-old entry leaves";
}

}  // namespace
