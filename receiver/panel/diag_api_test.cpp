// The panel's report routes over a report state of the test's own: creation, preview, view, the
// save to the Desktop, and every refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "receiver/core/json_flat.h"
#include "receiver/core/sha.h"
#include "receiver/panel/diag_api.h"
#include "receiver/support/diag_link.h"
#include "receiver/support/report.h"
#include "receiver/support/zip_writer.h"
#include "testing/temp_dir.h"

namespace kvsupport {
namespace {

namespace fs = std::filesystem;

// Runs the routes on a state of its own, with two temporary folders in place of the runtime folder
// and the Desktop and a builder that needs no logs or PC state.
class DiagApi : public ::testing::Test {
 protected:
  kvtest::TempDir run, desk;
  ReportState st;
  bool build_ok = true;
  int builds = 0;

  // Also called again in the middle of a test to put back services that were replaced there.
  void SetUp() override {
    st.services.temp_dir = [this] { return run.path(); };
    st.services.desktop = [this] { return desk.path(); };
    st.services.build = [this](const std::string& id, std::vector<ReportEntry>& entries) {
      // The count goes into the log entry, so two reports made in one test differ in content.
      ++builds;
      entries = {{"summary.txt", "Report ID: " + id + "\n"},
                 {"live/logs/receiver.log", "line " + std::to_string(builds) + "\n"},
                 {"live/crash/crash-receiver-20261227-010203.dmp", "MDMP"}};
      // The entries are filled in even when this is false, so a refusal has to come from the
      // result and not from an empty list.
      return build_ok;
    };
  }
  std::string call(std::string_view method, std::string_view path, std::string_view arg, int& status) {
    // The routes write the status only when they refuse, so it has to start at 200; otherwise an
    // earlier error would still show after a success.
    status = 200;
    return api_diag_bundle(st, method, path, arg, status);
  }
  std::string make(int& status) {
    const std::string reply = call("POST", "/api/diag/bundle", "", status);
    return kvcore::json_scan_string(reply, "id");
  }
};

TEST_F(DiagApi, MakePreviewViewAndSave) {
  int status = 0;
  const std::string id = make(status);
  ASSERT_EQ(status, 200);
  ASSERT_EQ(id.size(), 16u);
#ifndef _WIN32
  // The report's file has no name in the runtime folder (Windows' delete-on-close file has one).
  EXPECT_TRUE(fs::is_empty(run.path()));
#endif

  const std::string preview = call("GET", "/api/diag/bundle/preview", "", status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(preview, "{\"id\":\"" + id + "\",\"name\":\"" + st.file_name +
                         "\",\"files\":[{\"name\":\"summary.txt\",\"bytes\":28,\"text\":true},"
                         "{\"name\":\"live/logs/receiver.log\",\"bytes\":7,\"text\":true},"
                         "{\"name\":\"live/crash/crash-receiver-20261227-010203.dmp\",\"bytes\":4,\"text\":false}]}");
  EXPECT_EQ(st.file_name.rfind("Korvanel-report-", 0), 0u);
  // The time comes from the clock, so only the length is checked: the sample prefix, 16 for the ID
  // and 4 for ".zip".
  EXPECT_EQ(st.file_name.size(), std::string("Korvanel-report-20261227-0350-").size() + 16 + 4);

  // The line break at the end of the entry arrives as an escape, which keeps the reply valid JSON.
  EXPECT_EQ(call("GET", "/api/diag/bundle/view", "id=" + id + "&f=summary.txt", status),
            "{\"text\":\"Report ID: " + id + "\\u000a\"}");
  EXPECT_EQ(status, 200);

  const std::string saved = call("POST", "/api/diag/bundle/save", "{\"id\":\"" + id + "\"}", status);
  ASSERT_EQ(status, 200) << saved;
  const std::string path = desk.file(st.file_name);
  EXPECT_EQ(saved, "{\"path\":\"" + path + "\"}");
  // Zipping the entries again gives the same bytes because date and time are constants, so this
  // compares the whole saved copy and not only its size.
  EXPECT_EQ(kvtest::read_file(path), zip_write(st.entries, k_zip_report_date, k_zip_report_time));
  EXPECT_FALSE(kvtest::exists(path + ".part"));

  // A second save answers the same path and copies nothing.
  const auto first_time = fs::last_write_time(path);
  // "{}" carries no ID and so stands for the current report.
  EXPECT_EQ(call("POST", "/api/diag/bundle/save", "{}", status), saved);
  // An unchanged write time shows that the file was left alone; the equal reply alone would not
  // prove it.
  EXPECT_EQ(fs::last_write_time(path), first_time);
  // Once that file is gone (or changed), the report is saved again.
  fs::remove(path);
  EXPECT_EQ(call("POST", "/api/diag/bundle/save", "{}", status), saved);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(kvtest::exists(path));
}

TEST_F(DiagApi, RefusalsInThePanelsWords) {
  int status = 0;
  struct Case {
    const char* method;
    const char* path;
    const char* arg;
    int status;
    const char* error;
  };
  // No report exists yet, so preview and save have nothing to work on. The wrong method on the
  // bundle itself is refused before any report is looked for.
  const Case before[] = {
      {"GET", "/api/diag/bundle/preview", "", 404, "Prepare a new report to preview or save it."},
      {"POST", "/api/diag/bundle/save", "{}", 404, "Prepare a new report to preview or save it."},
      {"GET", "/api/diag/bundle", "", 405, "Method not available."},
  };
  for (const Case& c : before) {
    const std::string reply = call(c.method, c.path, c.arg, status);
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(reply, std::string("{\"error\":\"") + c.error + "\"}") << c.path;
  }
  // The second report replaces the first, which leaves old_id as a real but outdated ID for the
  // check further down.
  const std::string old_id = make(status);
  const std::string id = make(status);
  // The rows cover wrong methods, a foreign ID, and names that match no entry, whether plain,
  // percent-encoded or badly encoded. The dump's row is different: that entry exists and is
  // refused all the same.
  const Case after[] = {
      {"GET", "/api/diag/bundle", "", 405, "Method not available."},
      {"POST", "/api/diag/bundle/preview", "", 405, "Method not available."},
      {"POST", "/api/diag/bundle/view", "", 405, "Method not available."},
      {"GET", "/api/diag/bundle/save", "", 405, "Method not available."},
      {"GET", "/api/diag/bundle/preview", "id=0000000000000000", 404, "Prepare a new report to preview or save it."},
      {"GET", "/api/diag/bundle/view", "f=../x", 404, "This text file is not in the report."},
      {"GET", "/api/diag/bundle/view", "f=%2Fetc%2Fpasswd", 404, "This text file is not in the report."},
      {"GET", "/api/diag/bundle/view", "f=%zz", 404, "This text file is not in the report."},
      {"GET", "/api/diag/bundle/view", "f=live/crash/crash-receiver-20261227-010203.dmp", 404,
       "This text file is not in the report."},
  };
  for (const Case& c : after) {
    const std::string reply = call(c.method, c.path, c.arg, status);
    EXPECT_EQ(status, c.status) << c.path << " " << c.arg;
    EXPECT_EQ(reply, std::string("{\"error\":\"") + c.error + "\"}") << c.path << " " << c.arg;
  }
  // The reply opens with {"error":" which is 10 characters long, so position 10 means that the
  // message itself starts with "Prepare".
  EXPECT_EQ(call("GET", "/api/diag/bundle/preview", "id=" + old_id, status).find("Prepare"), 10u);
  EXPECT_EQ(status, 404);

  // A report that fails its privacy check leaves the previous one current.
  build_ok = false;
  EXPECT_EQ(call("POST", "/api/diag/bundle", "", status),
            "{\"error\":\"The report failed its privacy check. No report was created.\"}");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(st.id, id);
  // Asking by ID proves that the earlier report still answers, not merely that its ID is still in
  // the state.
  call("GET", "/api/diag/bundle/preview", "id=" + id, status);
  EXPECT_EQ(status, 200);

  // While another request holds the state, every route answers 409 at once.
  std::thread holder([&] {
    std::lock_guard<std::mutex> l(st.mutex);
    int s = 0;
    EXPECT_EQ(call("GET", "/api/diag/bundle/preview", "", s),
              "{\"error\":\"A report is being prepared. Try again in a moment.\"}");
    EXPECT_EQ(s, 409);
  });
  holder.join();

  // An exception from the builder must end in a reply and not leave the route.
  st.services.build = [](const std::string&, std::vector<ReportEntry>&) -> bool { throw std::runtime_error("x"); };
  EXPECT_EQ(call("POST", "/api/diag/bundle", "", status), "{\"error\":\"Could not prepare the report.\"}");
  EXPECT_EQ(status, 500);
  st.services.temp_dir = [] { return std::string(); };
  build_ok = true;
  // Brings back the working builder after the throwing one. It resets the temporary folder as
  // well, so the empty one is set again right after it.
  SetUp();
  st.services.temp_dir = [] { return std::string(); };
  EXPECT_EQ(call("POST", "/api/diag/bundle", "", status), "{\"error\":\"Could not find the temporary folder.\"}");
  // A folder that is named but missing fails one step later than an empty name, when the file is
  // created, and so gives a different message.
  st.services.temp_dir = [this] { return run.file("missing"); };
  EXPECT_EQ(call("POST", "/api/diag/bundle", "", status), "{\"error\":\"Could not create the temporary report.\"}");
  // Through all the failures above, the second report has stayed current.
  EXPECT_EQ(st.id, id);
}

TEST_F(DiagApi, SaveNeverOverwritesAndNeedsARealDesktop) {
  int status = 0;
  make(status);
  // The name is fixed when the report is made, so the test can put a file in its way before the
  // save.
  const std::string target = desk.file(st.file_name);
  // A file already at the name stays as it was.
  kvtest::write_file(target, "mine");
  // The copy itself succeeds here and only the final move is refused, which is why the ".part" has
  // to be gone afterwards.
  EXPECT_EQ(call("POST", "/api/diag/bundle/save", "{}", status),
            "{\"error\":\"Could not save the report to your Desktop.\"}");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(kvtest::read_file(target), "mine");
  EXPECT_FALSE(kvtest::exists(target + ".part"));
  fs::remove(target);
  // So does a ".part" left behind.
  kvtest::write_file(target + ".part", "left");
  call("POST", "/api/diag/bundle/save", "{}", status);
  EXPECT_EQ(status, 500);
  // This time the open fails, and the copy returns before its clean-up, so the older file keeps
  // its content.
  EXPECT_EQ(kvtest::read_file(target + ".part"), "left");
  EXPECT_FALSE(kvtest::exists(target));
  fs::remove(target + ".part");

  // A Desktop that is missing.
  st.services.desktop = [this] { return desk.file("gone"); };
  // No save has succeeded so far, so there is no remembered path to answer with and the Desktop is
  // really looked up.
  EXPECT_EQ(call("POST", "/api/diag/bundle/save", "{}", status), "{\"error\":\"Could not find your Desktop.\"}");
#ifndef _WIN32
  // A Desktop that links to a folder of this user works.
  kvtest::make_symlink(desk.path(), run.file("Desktop"));
  st.services.desktop = [this] { return run.file("Desktop"); };
  call("POST", "/api/diag/bundle/save", "{}", status);
  EXPECT_EQ(status, 200);
  // The save went through the link, and the file is found under the real folder's path.
  EXPECT_TRUE(kvtest::exists(target));
#endif
}

TEST(DiagApiNames, FileNameAndTempFolder) {
  // 2026-12-27 03:50 UTC, shown one hour ahead.
  EXPECT_EQ(report_file_name(1798343400, 3600, "0011223344556677"), "Korvanel-report-20261227-0450-0011223344556677.zip");
  kvtest::TempDir dir;
#ifdef _WIN32
  // Windows' temporary path follows TMP; links are the platform file tests' part there.
  kvtest::ScopedEnv env("TMP", dir.path());
  const std::string temp = report_temp_dir();
  ASSERT_FALSE(temp.empty());
  EXPECT_TRUE(fs::equivalent(temp, dir.path())) << temp;
#else
  {
    kvtest::ScopedEnv env("XDG_RUNTIME_DIR", dir.path());
    EXPECT_EQ(report_temp_dir(), dir.path());
  }
  {
    kvtest::ScopedEnv env("XDG_RUNTIME_DIR", "");
    // Without a runtime folder from the system the result is empty; no other folder is put in its
    // place.
    EXPECT_EQ(report_temp_dir(), "");
  }
  kvtest::make_symlink(dir.path(), dir.path() + "-link");
  {
    kvtest::ScopedEnv env("XDG_RUNTIME_DIR", dir.path() + "-link");
    // The link leads to the very folder accepted above and is still refused, because the path is
    // examined without following it. The Desktop is treated differently: there a link is followed.
    EXPECT_EQ(report_temp_dir(), "");
  }
  fs::remove(dir.path() + "-link");
#endif
}

// A recorder of what the link side sends.
struct Sent {
  std::vector<std::string> messages;
  // The index of the message to refuse; -1 refuses none. A refused message is not recorded, so the
  // count stands still and later sends fail as well.
  int fail_at = -1;
  // The returned function points back to this object, which therefore has to outlive its use.
  DiagSend fn() {
    return [this](std::string_view m) {
      if (fail_at >= 0 && static_cast<int>(messages.size()) == fail_at) return false;
      messages.emplace_back(m);
      return true;
    };
  }
};

TEST(DiagChunks, PiecesOf32768BytesThenTheHash) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // The sizes sit around the piece limit: exactly 32768 bytes make one piece with no empty one
  // after it, and one byte more makes a second piece of 1.
  const Case cases[] = {{1, {1}}, {32768, {32768}}, {32769, {32768, 1}}, {3 * 32768 + 5, {32768, 32768, 32768, 5}}};
  for (const Case& c : cases) {
    std::string zip(c.size, '\0');
    for (std::size_t i = 0; i < zip.size(); ++i) zip[i] = static_cast<char>(i * 7);
    Sent sent;
    ASSERT_TRUE(diag_chunks(sent.fn(), zip)) << c.size;
    // One more message than there are pieces, for the closing diag.end.
    ASSERT_EQ(sent.messages.size(), c.chunks.size() + 1) << c.size;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const std::string& m = sent.messages[i];
      EXPECT_EQ(m.rfind("{\"t\":\"diag.chunk\",\"i\":" + std::to_string(i) + ",\"b64\":\"", 0), 0u);
      const std::size_t at = m.find("\"b64\":\"") + 7;
      // Skips the 7 characters of the field's opening and drops the closing quote and brace, which
      // leaves the bare base64.
      const std::string b64 = m.substr(at, m.size() - at - 2);
      // Padded base64 takes 4 characters for every 3 bytes begun: 32768 bytes give 43692, 5 give 8
      // and 1 gives 4.
      EXPECT_EQ(b64.size(), (c.chunks[i] + 2) / 3 * 4);
    }
    // The hash is taken over the raw bytes of the whole ZIP, not over the base64 or the single
    // pieces.
    EXPECT_EQ(sent.messages.back(), "{\"t\":\"diag.end\",\"sha256\":\"" + kvcore::sha256_soft_hex(zip.data(), zip.size()) + "\"}");
  }
  Sent failing;
  failing.fail_at = 1;
  // 70000 bytes would take three pieces; the second is refused, so only the first is recorded.
  EXPECT_FALSE(diag_chunks(failing.fn(), std::string(70000, 'z')));
  EXPECT_EQ(failing.messages.size(), 1u);  // no diag.end after a failed chunk
  Sent none;
  // Empty input counts as a failure and sends nothing, not even a diag.end.
  EXPECT_FALSE(diag_chunks(none.fn(), ""));
  EXPECT_TRUE(none.messages.empty());
}

TEST(DiagSend, OnlyTheActiveSenderAndNeverWhileAReportBuilds) {
#ifdef _WIN32
  // Every other test of the run shares it there, and the report reads the whole folder.
  GTEST_SKIP() << "the data folder is the shell's LocalAppData, which a test cannot point at a folder of its own";
#endif
  kvtest::TempDir home;
  // Both folders are moved into the temporary home, so the report reads nothing of the user who
  // runs the tests.
  kvtest::ScopedEnv data_env("XDG_DATA_HOME", home.file("data"));
  kvtest::ScopedEnv config_env("XDG_CONFIG_HOME", home.file("config"));
  kvrx::State st;
  for (const char* kid : {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"}) {
    kvrx::PairingRecord pc;
    pc.kid = kid;
    pc.key.fill(0x11);
    // The first byte is the ID's letter, so the two PCs have different keys.
    pc.key[0] = static_cast<std::uint8_t>(kid[0]);
    st.paired_pcs.push_back(pc);
  }
  st.paired = true;
  st.pairing_generation = 4;
  report_config().state = &st;
  Sent other, busy, active;
  // The second PC is paired too, with the right generation, but only the first in the list gets a
  // report. The result is true all the same, although the one message sent says "unavailable".
  EXPECT_TRUE(diag_send(other.fn(), {"bbbbbbbbbbbbbbbb", 4}, &st));
  EXPECT_EQ(other.messages, std::vector<std::string>{"{\"t\":\"diag.unavailable\"}"});
  {
    std::lock_guard<std::mutex> l(report_build_mutex());
    EXPECT_TRUE(diag_send(busy.fn(), {"aaaaaaaaaaaaaaaa", 4}, &st));
    EXPECT_EQ(busy.messages, std::vector<std::string>{"{\"t\":\"diag.unavailable\"}"});
  }
  EXPECT_TRUE(diag_send(active.fn(), {"aaaaaaaaaaaaaaaa", 4}, &st));
  // At least one piece and the closing message; the number of pieces depends on the size of the
  // real report.
  ASSERT_GE(active.messages.size(), 2u);
  EXPECT_EQ(active.messages.back().rfind("{\"t\":\"diag.end\"", 0), 0u);
  // The configuration is shared by the whole process and st ends with this test, so the pointer
  // must not stay behind.
  report_config().state = nullptr;
}

}  // namespace
}  // namespace kvsupport
