#include "testing/chromium.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/file.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvtest {

namespace {

// Whether Chromium runs as root, where it needs --no-sandbox. A Windows test under Wine starts it as
// a Unix program: the account that counts is the Unix one, which only the Unix side can tell.
bool chromium_runs_as_root() {
  if (!under_wine()) return kvos::current_user_id() == 0;
  Child id({"/usr/bin/id", "-u"});
  const std::optional<std::string> line = id.read_line(30000);
  id.wait(10000);
  return line && *line == "0";
}

}  // namespace

std::string chromium_program() {
  // Under Wine the Unix file is asked of the Unix side.
  if (under_wine()) return run_program({"/usr/bin/test", "-x", "/usr/bin/chromium"}) == 0 ? "/usr/bin/chromium" : "";
  kvos::FileInfo info;
  return kvos::path_info("/usr/bin/chromium", true, &info) ? "/usr/bin/chromium" : "";
}

std::vector<std::string> chromium_test_flags(const std::string& profile_dir) {
  std::vector<std::string> flags = {"--disable-gpu",
                                    "--no-first-run",
                                    "--no-default-browser-check",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-sync",
                                    "--log-level=3",
                                    // Tests reach only addresses of their own: no name is looked up. In a
                                    // network namespace whose router does not answer, Chromium's own lookups
                                    // at start-up each waited out their timeout before the first page loaded.
                                    "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1",
                                    "--user-data-dir=" + peer_path(profile_dir)};
  if (chromium_runs_as_root()) flags.push_back("--no-sandbox");
  return flags;
}

std::string chromium_dump_dom(const std::string& url, int budget_ms, int timeout_ms) {
  const std::string program = chromium_program();
  if (program.empty()) return {};
  TempDir profile;
  std::vector<std::string> argv = {program, "--headless"};
  for (const std::string& f : chromium_test_flags(profile.path())) argv.push_back(f);
  argv.push_back("--virtual-time-budget=" + std::to_string(budget_ms));
  argv.push_back("--dump-dom");
  argv.push_back(url);
  Child c(argv);
  std::string dom;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    std::optional<std::string> line = c.read_line(left > 0 ? left : 1);
    if (!line) break;
    dom += *line + "\n";
  }
  if (c.wait(10000) == -1) c.kill_now();
  return dom;
}

std::string element_text(const std::string& dom, const std::string& id) {
  const std::size_t at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return {};
  const std::size_t start = dom.find('>', at) + 1;
  return dom.substr(start, dom.find('<', start) - start);
}

}  // namespace kvtest
