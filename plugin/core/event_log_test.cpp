#include "plugin/core/event_log.h"

#include <gtest/gtest.h>
#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Catches what reaches OBS's log while a test runs.
struct LogCatcher {
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void handler(int, const char* format, va_list args, void*) {
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> hold(lock());
    lines().push_back(text);
  }
  LogCatcher() {
    base_get_log_handler(&old_handler, &old_param);
    lines().clear();
    base_set_log_handler(handler, nullptr);
  }
  ~LogCatcher() { base_set_log_handler(old_handler, old_param); }
  log_handler_t old_handler = nullptr;
  void* old_param = nullptr;
};

// "#N message" out of an OBS log line; N is 0 when the line is no event line.
long number_of(const std::string& line, std::string* message) {
  const std::string head = "[korvanel] #";
  if (line.rfind(head, 0) != 0) return 0;
  std::size_t space = line.find(' ', head.size());
  if (message) *message = line.substr(space + 1);
  return std::stol(line.substr(head.size(), space - head.size()));
}

std::string message_of_ring_line(const std::string& line) {
  // "hh:mm:ss message"
  EXPECT_GE(line.size(), 9u);
  EXPECT_EQ(line[2], ':');
  EXPECT_EQ(line[5], ':');
  EXPECT_EQ(line[8], ' ');
  return line.substr(9);
}

TEST(EventLog, EightThreadsAtOnceGetUniqueConsecutiveNumbersAndTheRingKeepsTheirOrder) {
  LogCatcher catcher;
  const std::uint32_t before = kvplugin::event_log_last_number();
  constexpr int kThreads = 8, kEach = 150;  // 1200 lines: the ring wraps
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) kvplugin::plugin_log("thread %d line %d", t, i);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(kvplugin::event_log_last_number(), before + kThreads * kEach);

  std::map<std::string, long> number_by_message;
  std::set<long> numbers;
  for (const std::string& line : LogCatcher::lines()) {
    std::string message;
    long n = number_of(line, &message);
    ASSERT_GT(n, 0) << line;
    EXPECT_TRUE(numbers.insert(n).second) << "number taken twice: " << n;
    number_by_message[message] = n;
  }
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*numbers.begin(), static_cast<long>(before) + 1);
  EXPECT_EQ(*numbers.rbegin(), static_cast<long>(before) + kThreads * kEach) << "no gaps";

  const std::vector<std::string> ring = kvplugin::event_ring_lines();
  ASSERT_EQ(ring.size(), kvplugin::kEventRingLines);
  long previous = 0;
  for (const std::string& line : ring) {
    auto it = number_by_message.find(message_of_ring_line(line));
    ASSERT_NE(it, number_by_message.end()) << line;
    EXPECT_EQ(it->second, previous ? previous + 1 : it->second) << "ring out of order at " << line;
    previous = it->second;
  }
  EXPECT_EQ(previous, static_cast<long>(before) + kThreads * kEach) << "the newest line is last";
}

TEST(EventLog, TheSevenHundredTwentyFirstLineDropsTheFirst) {
  for (int i = 1; i <= 721; ++i) kvplugin::plugin_log("ring line %d", i);
  const std::vector<std::string> ring = kvplugin::event_ring_lines();
  ASSERT_EQ(ring.size(), 720u);
  EXPECT_EQ(message_of_ring_line(ring.front()), "ring line 2");
  EXPECT_EQ(message_of_ring_line(ring.back()), "ring line 721");
  std::string text;
  kvplugin::event_ring_append(text);
  EXPECT_EQ(text.substr(9, 12), "ring line 2\n");
  EXPECT_EQ(text.back(), '\n');
}

TEST(EventLog, LongMessagesAreCutAt511BytesInBothLogsAndPercentSignsStayText) {
  LogCatcher catcher;
  const std::string long_text(600, 'x');
  kvplugin::plugin_log("%s", long_text.c_str());
  // A cut never splits a character: 510 bytes of 'y', then a two-byte 'é' that would end at 512.
  const std::string utf8 = std::string(510, 'y') + "\xC3\xA9";
  kvplugin::plugin_log("%s", utf8.c_str());
  kvplugin::event_log_write("100% sure %s %n");

  ASSERT_EQ(LogCatcher::lines().size(), 3u);
  std::string message;
  number_of(LogCatcher::lines()[0], &message);
  EXPECT_EQ(message, std::string(511, 'x'));
  number_of(LogCatcher::lines()[1], &message);
  EXPECT_EQ(message, std::string(510, 'y'));
  number_of(LogCatcher::lines()[2], &message);
  EXPECT_EQ(message, "100% sure %s %n");

  const std::vector<std::string> ring = kvplugin::event_ring_lines();
  EXPECT_EQ(message_of_ring_line(ring[ring.size() - 3]), std::string(511, 'x'));
  EXPECT_EQ(message_of_ring_line(ring[ring.size() - 2]), std::string(510, 'y'));
  EXPECT_LE(ring[ring.size() - 3].size(), kvplugin::kEventLineMax);
}

}  // namespace
