// Opening the panel's window: what the app-mode browser and the default browser are handed, run
// with stand-in browsers that record their arguments.
#include "receiver/panel/app_launch.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace kvpanel {
namespace {

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
const std::string kAddress = std::string("http://127.0.0.1:50123/live.html?k=") + kKey;

TEST(AppLaunch, FileUrlsEscapeEverythingButPathCharacters) {
  EXPECT_EQ(file_url("/home/a/panel-open.html"), "file:///home/a/panel-open.html");
  EXPECT_EQ(file_url("/home/J\xc3\xb6rg Smith/x#y?z%.html"), "file:///home/J%C3%B6rg%20Smith/x%23y%3Fz%25.html");
  // A path without a leading separator (a drive, where the system has drives) still gets the
  // address's leading "/", and the drive's ":" stays.
  EXPECT_EQ(file_url("C:/Users/a/panel-open.html"), "file:///C:/Users/a/panel-open.html");
}

TEST(AppLaunch, PlanWithAndWithoutTheAppBrowser) {
  struct Case {
    const char* browser;
    bool root;
    std::vector<std::string> args;
  };
  const std::string data = "/data/Kor vanel";
  // The folder and its files are joined by the system's separator; the page's address has '/'.
  const std::string sep(1, kvos::path_separator);
  const Case cases[] = {
      {"/opt/edge/msedge",
       false,
       {"/opt/edge/msedge", "--app=file:///data/Kor%20vanel/panel-open.html", "--window-size=952,652",
        "--user-data-dir=/data/Kor vanel" + sep + "edge-ui", "--no-first-run", "--no-default-browser-check"}},
      {"/usr/bin/chromium",
       true,
       {"/usr/bin/chromium", "--app=file:///data/Kor%20vanel/panel-open.html", "--window-size=952,652",
        "--user-data-dir=/data/Kor vanel" + sep + "edge-ui", "--no-first-run", "--no-default-browser-check",
        "--no-sandbox"}},
      // No app browser installed: only the default browser, with the same launcher page.
      {"", false, {}},
  };
  for (const Case& c : cases) {
    const LaunchPlan plan = plan_app_window(data, c.browser, kAddress, WindowSize{952, 652}, c.root);
    EXPECT_EQ(plan.app_args, c.args) << c.browser;
    EXPECT_EQ(plan.launcher, data + sep + "panel-open.html");
    EXPECT_EQ(plan.default_page, plan.launcher);
    EXPECT_EQ(plan.launcher_text, launcher_page(kAddress));
    // The key reaches the browser only through the owner-only page, never its command line.
    for (const std::string& a : plan.app_args) EXPECT_EQ(a.find(kKey), std::string::npos) << a;
    EXPECT_EQ(plan.default_page.find(kKey), std::string::npos);
  }
  EXPECT_TRUE(plan_app_window("", "/usr/bin/chromium", kAddress, WindowSize{}, false).launcher.empty());
}

// A stand-in browser: records its arguments, one a line, and ends with `code`.
std::string standin(const kvtest::TempDir& dir, const std::string& name, const std::string& record, int code) {
  const std::string path = dir.file(name);
  kvtest::write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'\nexit " +
                               std::to_string(code) + "\n");
  EXPECT_TRUE(kvos::set_mode(path, 0700));
  return path;
}

struct LaunchCase {
  const char* what;
  bool app_browser;    // one is installed
  int app_exit;        // what it ends with
  bool opener;         // the desktop's default-browser opener is there
  bool opened;         // launch_app_window's answer
  bool app_ran, opener_ran;
};

TEST(AppLaunch, AppBrowserThenTheDefaultBrowser) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in browsers here are shell scripts and the default browser's opener is xdg-open; "
                  "on Windows tests/windows' WindowsAppWindow tests start stand-ins for Edge and the shell's opener";
#else
  const LaunchCase cases[] = {
      {"app browser", true, 0, true, true, true, false},
      {"app browser fails: the default browser", true, 1, true, true, true, true},
      {"no app browser: the default browser", false, 0, true, true, false, true},
      {"no browser at all", false, 0, false, false, false, false},
  };
  for (const LaunchCase& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::TempDir dir, bin, data;
    const std::string app_record = dir.file("app.args"), opener_record = dir.file("opener.args");
    const std::string app = c.app_browser ? standin(dir, "msedge", app_record, c.app_exit) : "";
    if (c.opener) standin(bin, "xdg-open", opener_record, 0);
    kvtest::ScopedEnv path("PATH", bin.path());
    const LaunchPlan plan = plan_app_window(data.path(), app, kAddress, WindowSize{}, false);
    std::vector<kvos::Process> started;
    EXPECT_EQ(launch_app_window(plan, started), c.opened);
    for (kvos::Process& p : started) p.wait(30000);
    EXPECT_EQ(kvtest::exists(app_record), c.app_ran);
    EXPECT_EQ(kvtest::exists(opener_record), c.opener_ran);
    if (c.app_ran) {
      std::string want;
      for (std::size_t i = 1; i < plan.app_args.size(); ++i) want += plan.app_args[i] + "\n";
      EXPECT_EQ(kvtest::read_file(app_record), want);
    }
    if (c.opener_ran) {
      EXPECT_EQ(kvtest::read_file(opener_record), plan.launcher + "\n");
    }
    // The page the browsers get forwards to the keyed address and is the owner's alone.
    EXPECT_EQ(kvtest::read_file(plan.launcher), launcher_page(kAddress));
    struct stat st {};
    ASSERT_EQ(::stat(plan.launcher.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
#endif
}

}  // namespace
}  // namespace kvpanel
