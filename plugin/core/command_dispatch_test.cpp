// The text commands: routing by prefix, the card commands' requests, the card list cache and the
// answers in slot B.
#include "plugin/core/command_dispatch.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/core/text_slots.h"
#include "testing/manual_clock.h"
#include "testing/obs/test_sources.h"

namespace {

using kvplugin::CommandDispatcher;
using kvplugin::FeatureAnswer;

// A dispatcher on a zeroed card block, with a fake card feature that notes each call in sent_ as
// "kind request" and returns card_answer_. A test sets card_answer_, calls run(), then looks at
// sent_, result_ and slot B. The other features stay empty until a test fills them in.
class Dispatch : public ::testing::Test {
 protected:
  Dispatch() : block_(std::make_unique<kvbridge::TextSlotBlock>()) {
    *block_ = {};
    d_.set_card_block(block_.get());
    d_.features().card = [this](std::string_view kind, const std::string& request) {
      sent_.push_back(std::string(kind) + " " + request);
      return card_answer_;
    };
  }
  // The two ids differ, so a mix-up of session and request would show in slot B.
  bool run(std::string_view command) { return d_.dispatch(command, 5, 77, &result_); }
  std::string slot_b() const { return std::string(block_->slot_b.text, block_->slot_b.length); }
  // Puts the names into the JSON as they are, so callers write their own JSON escapes. The comma
  // after the last card does no harm, as the cache only searches for the name key. sent_ is
  // cleared so that tests count only their own requests.
  void list(const std::vector<std::string>& names) {
    card_answer_ = "{\"t\":\"card.list\",\"cards\":[";
    for (const auto& n : names) card_answer_ += "{\"name\":\"" + n + "\"},";
    card_answer_ += "]}";
    ASSERT_TRUE(run("list"));
    sent_.clear();
  }

  // clock_ has to stay above d_: members are built in this order, and the dispatcher keeps a
  // reference to the clock.
  kvtest::ManualClock clock_;
  std::unique_ptr<kvbridge::TextSlotBlock> block_;
  CommandDispatcher d_{clock_};
  std::vector<std::string> sent_;
  std::string card_answer_ = "{\"t\":\"card.ok\"}";
  std::string result_;
};

// The rows lie around the limits: 4 seconds is too short and "soon" is no number, so both give 15,
// while 30 is the last value accepted. The ticket goes through unchecked apart from the clamp to
// an int.
TEST_F(Dispatch, CardWordsBecomeTheirRequests) {
  const struct {
    const char* command;
    const char* sent;
  } cases[] = {
      {"list", "card.list {\"t\":\"card.list\"}"},
      {"start 4", "card.start {\"t\":\"card.start\",\"secs\":15}"},
      {"start 30", "card.start {\"t\":\"card.start\",\"secs\":30}"},
      {"start soon", "card.start {\"t\":\"card.start\",\"secs\":15}"},
      {"audio dorezo live", "card.audio {\"t\":\"card.audio\",\"use\":\"dorezo\",\"live_ok\":1}"},
      {"audio dorezo_live", "card.audio {\"t\":\"card.audio\",\"use\":\"dorezo\",\"live_ok\":1}"},
      {"audio dorezo", "card.audio {\"t\":\"card.audio\",\"use\":\"dorezo\"}"},
      {"audio card", "card.audio {\"t\":\"card.audio\",\"use\":\"card\"}"},
      {"audio other", "card.audio {\"t\":\"card.audio\",\"use\":\"auto\"}"},
      {"finish 2", "card.finish {\"t\":\"card.finish\",\"apply\":1}"},
      {"finish", "card.finish {\"t\":\"card.finish\",\"apply\":0}"},
      {"enable 2", "card.enable {\"t\":\"card.enable\",\"on\":0}"},
      {"enable 1", "card.enable {\"t\":\"card.enable\",\"on\":1}"},
      {"apply -3", "card.apply {\"t\":\"card.apply\",\"ticket\":-3}"},
      {"apply 99999999999", "card.apply {\"t\":\"card.apply\",\"ticket\":2147483647}"},
      {"clear", "card.clear {\"t\":\"card.clear\"}"},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so a size of 1 shows that one command makes one request.
    sent_.clear();
    EXPECT_TRUE(run(c.command)) << c.command;
    EXPECT_EQ(result_, "ok");
    ASSERT_EQ(sent_.size(), 1u) << c.command;
    EXPECT_EQ(sent_[0], c.sent) << c.command;
  }
  // Slot B now holds the answer to the last row, written with the ids from run().
  EXPECT_EQ(slot_b(), card_answer_);
  EXPECT_EQ(block_->slot_b.session_id, 5);
  EXPECT_EQ(block_->slot_b.request_id, 77);
  EXPECT_EQ(block_->slot_b.time_ns, clock_.mono_ns());
  EXPECT_EQ(block_->slot_b.seq % 2, 0u);
}

TEST_F(Dispatch, SetIndexesTheListCacheAndRefusesWhatIsNotListed) {
  // After the C++ escapes the JSON holds \" and \t, which the cache must turn into a plain quote
  // and a tab.
  list({"Card A", "Card \\\"B\\\"", "Card\\tC"});
  ASSERT_EQ(d_.card_cache().size(), 3u);
  EXPECT_EQ(d_.card_cache()[1], "Card \"B\"");
  // A write changes seq, so an equal value later shows that the slot was not touched.
  const std::uint32_t seq = block_->slot_b.seq;
  // Three cards make 0 to 2 valid; 3 is the first index past the end.
  for (const char* bad : {"set 3", "set -1"}) {
    EXPECT_FALSE(run(bad));
    EXPECT_EQ(result_, "That card isn't listed any more. Look again.");
  }
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(block_->slot_b.seq, seq) << "slot B is left alone";
  EXPECT_TRUE(run("set 2"));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], "card.set {\"t\":\"card.set\",\"source\":\"Card\\u0009C\"}");
}

TEST_F(Dispatch, TheListCacheKeepsSixteenNamesCutAndUnescaped) {
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("n" + std::to_string(i));
  names[0] = std::string(200, 'x');
  names[1] = "a\\u00e9b\\\\c";
  list(names);
  ASSERT_EQ(d_.card_cache().size(), 16u);
  EXPECT_EQ(d_.card_cache()[0], std::string(127, 'x'));
  EXPECT_EQ(d_.card_cache()[1], "a?b\\c");
  EXPECT_EQ(d_.card_cache()[15], "n15");
}

// A card error still lands in slot B in full; `result` gets its "why", or the fixed text when
// there is none.
TEST_F(Dispatch, FailuresTakeTheWhyOfTheAnswer) {
  card_answer_ = "{\"t\":\"card.error\",\"why\":\"No card found\"}";
  EXPECT_FALSE(run("check"));
  EXPECT_EQ(result_, "No card found");
  EXPECT_EQ(slot_b(), card_answer_);
  card_answer_ = "{\"t\":\"card.error\"}";
  EXPECT_FALSE(run("check"));
  EXPECT_EQ(result_, "Couldn't do that");

  const std::uint32_t seq = block_->slot_b.seq;
  sent_.clear();
  // "lists" shows that the first word must match as a whole, and the empty command that sscanf
  // finding no word is handled.
  for (const char* unknown : {"frobnicate", "", "lists"}) {
    EXPECT_FALSE(run(unknown)) << unknown;
    EXPECT_EQ(result_, "Unknown card command");
  }
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(block_->slot_b.seq, seq);
}

TEST_F(Dispatch, PrefixesReachTheirFeatures) {
  std::string given;
  d_.features().projector = [&](std::string_view rest) {
    // Copied into a string, since `rest` is a view into the command.
    given = rest;
    return FeatureAnswer{true, "{\"t\":\"proj.ok\"}"};
  };
  d_.features().live_studio_sound = [&](std::string_view) {
    // The member after "why" checks that the reason ends at its own closing quote.
    return FeatureAnswer{false, "{\"t\":\"ls.error\",\"why\":\"Not connected\",\"x\":\"y\"}"};
  };
  EXPECT_TRUE(run("proj start now"));
  EXPECT_EQ(given, "start now");
  EXPECT_EQ(result_, "ok");
  EXPECT_EQ(slot_b(), "{\"t\":\"proj.ok\"}");
  EXPECT_FALSE(run("ls mute"));
  EXPECT_EQ(result_, "Not connected");
  // A default answer has ok false and no JSON, so the reason falls back to the fixed text and slot
  // B is emptied.
  d_.features().live_studio_sound = [&](std::string_view) { return FeatureAnswer{}; };
  EXPECT_FALSE(run("ls mute"));
  EXPECT_EQ(result_, "Couldn't do that");
  EXPECT_EQ(slot_b(), "") << "a feature without an answer leaves an empty text";
  EXPECT_TRUE(sent_.empty()) << "\"projx\" etc. would be card commands; prefixes are not";
}

TEST_F(Dispatch, FeaturesThisPluginLacksRefuseHonestly) {
  // The fixture sets only the card feature, so each of these meets an empty function. "mc fix 2"
  // is refused before its number is read.
  for (const char* command : {"local 120", "self check", "chan 1 2", "ls x", "proj on", "mc fix 2"}) {
    EXPECT_FALSE(run(command)) << command;
    EXPECT_NE(result_.find("part of this OBS plug-in yet"), std::string::npos) << result_;
    EXPECT_NE(slot_b().find("\"why\""), std::string::npos);
  }
  // Assigning nullptr empties the std::function, which is how a feature counts as absent.
  d_.features().card = nullptr;
  EXPECT_FALSE(run("list"));
  EXPECT_EQ(result_, "The capture card check isn't part of this OBS plug-in yet.");
}

TEST_F(Dispatch, MusicCommands) {
  // Starts at -1, which the dispatcher cannot pass on, so a later 0 shows that the feature was
  // really called.
  long fixed = -1;
  int undone = 0;
  d_.features().music_fix = [&](long n) {
    fixed = n;
    return FeatureAnswer{true, "{}"};
  };
  d_.features().music_undo = [&] {
    ++undone;
    return FeatureAnswer{true, "{}"};
  };
  d_.features().music_undo_count = [] { return 3u; };
  EXPECT_TRUE(run("mc fix 2"));
  EXPECT_EQ(fixed, 2);
  // A trailing letter, a sign, a second space and a 13th digit each turn the number into 0. The
  // command still succeeds because the fake answers ok.
  for (const char* not_a_number : {"mc fix 2x", "mc fix -2", "mc fix  2", "mc fix 1234567890123"}) {
    EXPECT_TRUE(run(not_a_number));
    EXPECT_EQ(fixed, 0) << not_a_number;
  }
  // One more than 32 bits can hold: the number must reach the feature uncut, which needs a 64-bit
  // long.
  EXPECT_TRUE(run("mc fix 4294967296"));
  EXPECT_EQ(fixed, 4294967296l);
  EXPECT_TRUE(run("mc undo"));
  EXPECT_EQ(undone, 1);
  // "mc undo" must match exactly; with more words it is an unknown command, and the refusal
  // carries the undo count of 3.
  EXPECT_FALSE(run("mc undo all"));
  EXPECT_EQ(undone, 1);
  EXPECT_EQ(result_, "Unknown music command.");
  EXPECT_EQ(slot_b(), "{\"t\":\"mc.error\",\"why\":\"Unknown music command.\",\"undo\":3}");
}

// 12287 bytes is the longest text a slot keeps; one byte more is written as an empty text, not a
// cut one. The command still gives "ok", as the answer is judged before it goes through the slot.
TEST_F(Dispatch, AnswersTooLongForASlotAreWrittenEmpty) {
  card_answer_ = "{\"t\":\"card.ok\",\"x\":\"" + std::string(12288, 'a') + "\"}";
  EXPECT_TRUE(run("state"));
  EXPECT_EQ(block_->slot_b.length, 0u);
  EXPECT_EQ(block_->slot_b.text[0], '\0');
  card_answer_ = std::string(12287, 'b');
  EXPECT_TRUE(run("state"));
  EXPECT_EQ(block_->slot_b.length, 12287u);
  kvbridge::text_slot_write(block_->slot_b, 1, 2, 3, std::string(12288, 'c'));
  EXPECT_EQ(block_->slot_b.length, 0u);
}

TEST_F(Dispatch, CardStatePublishFillsSlotA) {
  card_answer_ = "{\"t\":\"card.state\",\"on\":1}";
  d_.card_state_publish();
  // Read as a C string, so the slot's text has to end in a NUL.
  EXPECT_EQ(std::string(block_->slot_a.text), card_answer_);
  EXPECT_EQ(block_->slot_a.session_id, 0);
  EXPECT_EQ(block_->slot_a.request_id, 0);
  d_.set_card_block(nullptr);
  EXPECT_FALSE(run("set 0")) << "no block: nothing written, and nothing crashes";
}

TEST(TextSlotBlocks, MadeWithTheirMagicAndClearedAtClose) {
  // A name of its own keeps the test from meeting a block of the same name in another process.
  const std::string name = kvtest::unique_object_name("Card");
  kvplugin::TextSlotBlockOwner owner;
  ASSERT_TRUE(owner.create(name, kvbridge::kCardMagic));
  kvos::SharedMapping reader = kvos::SharedMapping::open(name, false, false);
  ASSERT_TRUE(reader);
  // Checked before the cast below; a mapping may be larger than asked for, hence "at least".
  ASSERT_GE(reader.size(), kvbridge::kTextBlockSize);
  const auto* b = static_cast<const kvbridge::TextSlotBlock*>(reader.data());
  EXPECT_EQ(b->magic, kvbridge::kCardMagic);
  EXPECT_EQ(b->version, 1u);
  EXPECT_EQ(b->watch_until_ns, 0u);
  owner.close();
  // The reader has its own mapping, so `b` can still be read after the owner closes, and the zero
  // magic tells it that the block is over.
  EXPECT_EQ(b->magic, 0u);
}

}  // namespace
