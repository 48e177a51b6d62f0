/*
 * Runs bodies that return, throw a standard exception or throw something else through
 * at_obs_boundary, and compares what reaches the libobs log. logged_by swaps in its own log
 * handler for the length of one call and collects the lines through a file-wide pointer.
 */
#include "plugin/core/obs_boundary.h"

#include <gtest/gtest.h>
#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Points at the local list of logged_by while its handler is installed, and is null otherwise.
std::vector<std::string>* caught = nullptr;

void catch_log(int level, const char* format, va_list args, void*) {
  char text[2048];
  std::vsnprintf(text, sizeof text, format, args);
  // The numeric level goes in front, so a message logged at the wrong level fails the comparison.
  if (caught) caught->push_back(std::to_string(level) + " " + text);
}

// What OBS's log gets while `body` runs behind the boundary guard.
std::vector<std::string> logged_by(const std::function<void()>& body, bool* returned) {
  std::vector<std::string> lines;
  log_handler_t old_handler = nullptr;
  void* old_param = nullptr;
  // The old handler and its parameter are kept so that later tests log as before.
  base_get_log_handler(&old_handler, &old_param);
  caught = &lines;
  base_set_log_handler(catch_log, nullptr);
  kvplugin::at_obs_boundary("[korvanel-projector] ", "korvanel_projector_status", body);
  *returned = true;
  base_set_log_handler(old_handler, old_param);
  caught = nullptr;
  return lines;
}

TEST(ObsBoundary, NoThrowLeavesTheModuleAndEachIsLoggedWithWhereItHappened) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::vector<std::string> want;
  };
  // Expected lines consist of level, prefix, place and fixed text; each case adds its own reason.
  const std::string head = std::to_string(LOG_ERROR) + " [korvanel-projector] korvanel_projector_status failed and did nothing: ";
  const std::vector<Case> cases = {
      {"returns normally", [] {}, {}},
      {"standard exception", [] { throw std::runtime_error("the queue is full"); }, {head + "the queue is full"}},
      {"out of memory", [] { throw std::bad_alloc(); }, {head + std::bad_alloc().what()}},
      {"not an exception class", [] { throw 7; }, {head + "an unknown error"}},
  };
  for (const Case& c : cases) {
    bool returned = false;
    EXPECT_EQ(logged_by(c.body, &returned), c.want) << c.name;
    // Reached only if the guard came back normally; an escaping exception would end the program,
    // as the guard is noexcept.
    EXPECT_TRUE(returned) << c.name;
  }
}

TEST(ObsBoundary, TheBodyRunsOnce) {
  int runs = 0;
  bool returned = false;
  EXPECT_TRUE(logged_by([&] { ++runs; }, &returned).empty());
  EXPECT_EQ(runs, 1);
}

}  // namespace
