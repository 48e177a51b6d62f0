// The panel dock: the page as written, the address obs-browser opens it under, and what the
// plug-in does in an OBS without obs-browser.
#include "plugin/core/dock.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "testing/obs/obs_host.h"
#include "testing/temp_dir.h"

namespace {

// "#" and "?" have to be encoded because in a URL they would end the path. The path of 1,041 bytes
// is one past the limit and gives an empty result, while an empty path still gives the bare
// prefix.
TEST(DockUrl, KeepsSafeBytesAndPercentEncodesTheRest) {
  const struct {
    std::string path;
    const char* url;
  } cases[] = {
      {"/home/u/.local/share/Korvanel/obs-dock.html", "http://absolute//home/u/.local/share/Korvanel/obs-dock.html"},
      {"/data/My Folder/obs-dock.html", "http://absolute//data/My%20Folder/obs-dock.html"},
      {"/data/J\xC3\xA4ger/x", "http://absolute//data/J%C3%A4ger/x"},
      {"C:\\Users\\a b\\AppData\\Local\\Korvanel\\obs-dock.html",
       "http://absolute/C:/Users/a%20b/AppData/Local/Korvanel/obs-dock.html"},
      {"a-._~/:b#?&%+", "http://absolute/a-._~/:b%23%3F%26%25%2B"},
      {"", "http://absolute/"},
      {std::string(1041, 'a'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kvplugin::file_url(c.path), c.url) << c.path;
  EXPECT_EQ(kvplugin::file_url(std::string(1040, 'a')).size(), 16u + 1040u);
}

TEST(DockPageText, WaitsForTheReceiverAndNamesWhatItNeeds) {
  const std::string_view page = kvplugin::dock_page();
  for (const char* part : {"<!doctype html>", "<meta charset=\"utf-8\">", "<title>Korvanel</title>",
                           "Starting Korvanel&hellip;", "'panel.port'", "'panel.dock'", "'panel.key'",
                           "'/dock-'", "'/live.html?k='", "&dock=1&back=", "Korvanel isn't answering on this PC.",
                           "It starts with OBS. Trying again\\u2026", "#101116", "#a6a8b3", "#9aa1ad"})
    EXPECT_NE(page.find(part), std::string_view::npos) << part;
  EXPECT_EQ(page.find('\r'), std::string_view::npos);
  // An edit that changes the length of the page has to change this number too.
  EXPECT_EQ(page.size(), 1574u);
}

TEST(DockPageText, WrittenWholeIntoAFolderWithASpaceAndAnUmlaut) {
  kvtest::TempDir dir;
  const std::string folder = dir.file("Kor vanel \xC3\xA4");
  kvos::ErrorCode error = 0;
  ASSERT_TRUE(kvos::make_dirs(folder, &error));
  // With an old page in place, the move has to replace a file and not just create one.
  kvtest::write_file(folder + "/obs-dock.html", "old page");
  ASSERT_TRUE(kvplugin::dock_write_page(folder, &error)) << error;
  EXPECT_EQ(kvtest::read_file(folder + "/obs-dock.html"), kvplugin::dock_page());
  EXPECT_FALSE(kvtest::exists(folder + "/obs-dock.html.tmp"));
  // dock_write_page does not create the folder; dock_create does that beforehand. Opening the
  // temporary file in a missing folder therefore fails and sets the error.
  EXPECT_FALSE(kvplugin::dock_write_page(dir.file("missing"), &error));
  EXPECT_NE(error, 0u);
}

using DockObs = kvtest::ObsHostTest;

TEST_F(DockObs, WithoutObsBrowserNoDockIsMadeAndTheLogSaysWhy) {
  kvtest::TempDir dir;
  kvplugin::Dock dock;
  // Searching from this index on keeps lines logged earlier from satisfying the check.
  const int from = static_cast<int>(host_->log_lines().size());
  kvplugin::dock_create(dock, dir.path());
  EXPECT_GE(host_->find_log("[korvanel] dock: no obs-browser in this OBS, no Korvanel dock (Tools menu still works)",
                            from),
            0);
  EXPECT_EQ(dock.widget, nullptr);
  EXPECT_FALSE(dock.accepted);
  // dock_create gives up before it writes the page, so no file appears in the folder.
  EXPECT_FALSE(kvtest::exists(dir.file("obs-dock.html")));
  // Nothing to show or delete later.
  kvplugin::dock_first_show(dock, dir.path(), nullptr);
  // Like dock_first_show, this returns at its test of `accepted`, before Qt is looked up.
  kvplugin::dock_frontend_event(OBS_FRONTEND_EVENT_EXIT, &dock);
  EXPECT_FALSE(kvtest::exists(dir.file("dock-shown")));
}

}  // namespace
