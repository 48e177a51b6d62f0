#include "receiver/core/autostart.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/program.h"
#include "platform/registry.h"
#include "receiver/core/files.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvcore {
namespace {

// A problem line as the user reads it: the switch named as each system's own settings name it.
std::string problem_line(const std::string& text) {
  return std::string(kvos::path_separator == '\\' ? "Start with Windows" : "Start at sign-in") + ": " + text + "\n";
}

using kvtest::exists;
using kvtest::read_file;
using kvtest::write_file;

constexpr const char* k_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* k_name = "Korvanel Receiver";

std::string utf16le(std::u16string_view text, bool nul = true) {
  std::string b;
  for (char16_t c : text) {
    b.push_back(static_cast<char>(c & 0xFF));
    b.push_back(static_cast<char>(c >> 8));
  }
  if (nul) b.append(2, '\0');
  return b;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t p; (p = text.find("\r\n", start)) != std::string::npos; start = p + 2)
    lines.push_back(text.substr(start, p - start));
  return lines;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = line.find('\t', start);
    fields.push_back(line.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return fields;
    start = p + 1;
  }
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // The Run key is the system's own, shared by every test program of the run: one test at a
    // time, each starting and leaving without the value.
    run_key_lock = lock_file_open(kvtest::shared_temp_dir(), "kvtest-run-key.lock", 120000);
    ASSERT_TRUE(run_key_lock.held()) << run_key_lock.error;
    kvos::Registry::remove(k_key, k_name);
#endif
    kvos::make_dirs(data);
    installed = wide_from_utf8(kvos::installed_receiver_path());
    location = run_key_location(installed);
    command = u"\"" + installed + u"\" --background";
    kvlog::set_sink([this](bool is_error, std::string_view text) {
      std::lock_guard<std::mutex> lock(log_mutex);
      if (is_error) errors += text;
    });
  }
  void TearDown() override {
    kvlog::set_sink(nullptr);
#ifdef _WIN32
    kvos::Registry::remove(k_key, k_name);
#endif
  }

  void set_value(std::uint32_t type, const std::string& bytes) { ASSERT_TRUE(kvos::Registry::set(k_key, k_name, type, bytes)); }
  void set_text(std::u16string_view text, std::uint32_t type = kvos::reg::sz) { set_value(type, utf16le(text)); }
  // The stored value as "type:bytes", or "absent".
  std::string value() {
    kvos::RegistryValue v;
    return kvos::Registry::get(k_key, k_name, &v) ? std::to_string(v.type) + ":" + v.data : "absent";
  }
  std::string marker() { return exists(marker_path()) ? read_file(marker_path()) : "<none>"; }
  std::string marker_path() { return data + "/autostart.txt"; }
  std::vector<std::string> backups() { return split_lines(read_file(data + "/run-key-backup.txt")); }
  std::string log() {
    std::lock_guard<std::mutex> lock(log_mutex);
    return errors;
  }

  kvtest::TempDir dir;
  kvtest::ScopedEnv config{"XDG_CONFIG_HOME", dir.path() + "/config"};
  std::string data = dir.path() + "/data";
  std::u16string installed;
  RunKeyLocation location;
  std::u16string command;
  std::mutex log_mutex;
  std::string errors;
#ifdef _WIN32
  LockFile run_key_lock;
#endif
};

TEST_F(AutostartTest, OnlyTheInstalledCopyHasTheFeature) {
  ASSERT_NE(location.subkey, nullptr);
  EXPECT_EQ(std::u16string(location.subkey), u"Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_EQ(location.value_name, u"Korvanel Receiver");
  EXPECT_NE(run_key_location(ascii_lower_wide(installed)).subkey, nullptr);  // case does not matter

  for (const std::u16string& other : {std::u16string(u"/usr/bin/kv_receiver"), installed + u"x", std::u16string()}) {
    const RunKeyLocation elsewhere = run_key_location(other);
    EXPECT_EQ(elsewhere.subkey, nullptr);
    EXPECT_TRUE(elsewhere.value_name.empty());
    for (int op : {0, 1, 3}) EXPECT_EQ(autostart_get_set(elsewhere, false, command, op), 2);
  }
  for (int op : {0, 1, 3}) {
    EXPECT_EQ(autostart_get_set(location, true, command, op), 2);  // --no-save
    EXPECT_EQ(autostart_get_set(location, false, u"", op), 2);
  }
  EXPECT_EQ(value(), "absent");
  EXPECT_EQ(marker(), "<none>");
}

TEST_F(AutostartTest, StartUpRuleTable) {
  enum ValueKind { absent, own_current, own_other, own_expand, foreign };
  const std::u16string own_other_cmd = u"\"D:\\kv-builds\\x\\kv_receiver.exe\" --background";
  const std::u16string foreign_cmd = u"\"C:\\Program Files\\Other\\other.exe\"";
  struct Case {
    const char* marker;  // nullptr: no marker file
    ValueKind kind;
    bool paired;
    int result;
    const char* after;   // value afterwards: "same", "command" or "absent"
    const char* log;     // expected log text, "" for none
  } cases[] = {
      {"ON", absent, false, 2, "same", "choice marker unreadable"},
      {"", own_other, false, 2, "same", "choice marker unreadable"},
      {"yes", foreign, false, 2, "same", "choice marker unreadable"},
      {nullptr, absent, false, 1, "command", ""},
      {nullptr, absent, true, 0, "absent", ""},
      {"on\r\n", absent, false, 0, "absent", ""},
      {"off\r\n", absent, false, 0, "absent", ""},
      {nullptr, foreign, false, 0, "same", "leaving an unrelated Run value in place"},
      {"on", foreign, false, 0, "same", "leaving an unrelated Run value in place"},
      {"off", foreign, false, 0, "same", "leaving an unrelated Run value in place"},
      {"off\r\n", own_other, false, 1, "absent", ""},
      {"off\r\n", own_current, false, 1, "absent", ""},
      {nullptr, own_other, false, 1, "command", ""},
      {"on (first run)\r\n", own_other, false, 1, "command", ""},
      {"on\r\n", own_expand, false, 1, "command", ""},
      {nullptr, own_current, false, 0, "command", ""},
      {"on\r\n", own_current, true, 0, "command", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.marker ? c.marker : "(no marker)") + " / value " + std::to_string(c.kind));
    kvos::Registry::remove(k_key, k_name);
    kvos::remove_file(marker_path());
    kvos::remove_file(data + "/run-key-backup.txt");
    kvos::remove_file(data + "/receiver-pair-v2.bin");
    if (c.marker) write_file(marker_path(), c.marker);
    if (c.paired) write_file(data + "/receiver-pair-v2.bin", "x");
    switch (c.kind) {
      case absent: break;
      case own_current: set_text(command); break;
      case own_other: set_text(own_other_cmd); break;
      case own_expand: set_text(command, kvos::reg::expand_sz); break;
      case foreign: set_text(foreign_cmd); break;
    }
    const std::string before = value();
    const std::string marker_before = marker();
    {
      std::lock_guard<std::mutex> lock(log_mutex);
      errors.clear();
    }
    EXPECT_EQ(autostart_apply(location, data, command, 3), c.result);
    const std::string after = std::string(c.after) == "same"      ? before
                              : std::string(c.after) == "command" ? "1:" + utf16le(command)
                                                                  : "absent";
    EXPECT_EQ(value(), after);
    EXPECT_EQ(log(), *c.log ? problem_line(c.log) : "");
    // Only the first run writes a marker at start-up; every change leaves exactly one backup line.
    const bool first_run = !c.marker && c.kind == absent && !c.paired;
    EXPECT_EQ(marker(), first_run ? "on (first run)\r\n" : marker_before);
    const auto lines = backups();
    ASSERT_EQ(lines.size(), c.result == 1 ? 1u : 0u);
    if (c.result == 1) {
      const auto f = split_tabs(lines[0]);
      ASSERT_EQ(f.size(), 6u);
      EXPECT_EQ(f[4], before == "absent" ? "absent" : before.substr(0, 1));
    }
  }
}

TEST_F(AutostartTest, BackupLineHoldsTheOldValue) {
  set_text(u"ab", kvos::reg::expand_sz);  // not own: turning on from the panel replaces it anyway
  EXPECT_EQ(autostart_apply(location, data, command, 1), 1);
  EXPECT_EQ(marker(), "on\r\n");
  EXPECT_EQ(value(), "1:" + utf16le(command));
  EXPECT_EQ(autostart_apply(location, data, command, 0), 1);
  EXPECT_EQ(value(), "absent");
  EXPECT_EQ(marker(), "off\r\n");
  EXPECT_EQ(autostart_apply(location, data, command, 1), 1);

  const auto lines = backups();
  ASSERT_EQ(lines.size(), 3u);
  const auto first = split_tabs(lines[0]);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0], "kvrk1");
  ASSERT_EQ(first[1].size(), 24u);  // 2026-12-21T20:01:42.123Z
  EXPECT_EQ(first[1][4], '-');
  EXPECT_EQ(first[1][10], 'T');
  EXPECT_EQ(first[1][19], '.');
  EXPECT_EQ(first[1].back(), 'Z');
  EXPECT_EQ(first[2], "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_EQ(first[3], "Korvanel Receiver");
  EXPECT_EQ(first[4], "2");
  EXPECT_EQ(first[5], "610062000000");
  const auto second = split_tabs(lines[1]);
  EXPECT_EQ(second[4], "1");
  EXPECT_EQ(second[5].size(), (command.size() + 1) * 4);
  EXPECT_EQ(lines[2].substr(lines[2].size() - 7), "absent\t");  // the line of a missing value ends in "absent", TAB
}

TEST_F(AutostartTest, PanelChangesThatChangeNothing) {
  EXPECT_EQ(autostart_apply(location, data, command, 0), 0);  // off with no value: marker only
  EXPECT_EQ(marker(), "off\r\n");
  EXPECT_TRUE(backups().empty());
  set_text(command);
  EXPECT_EQ(autostart_apply(location, data, command, 1), 0);  // already holds the command
  EXPECT_EQ(marker(), "on\r\n");
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(autostart_enabled(location));
  EXPECT_EQ(autostart_apply(location, data, command, 7), 2);
}

TEST_F(AutostartTest, UnreadableRunValuesFailEveryOperation) {
  const std::string text = utf16le(u"C:\\Korvanel\\kv_receiver.exe");
  struct Bad {
    const char* name;
    std::uint32_t type;
    std::string bytes;
    bool wine_completes = false;  // Wine 8's registry adds the terminator the value lacks
  } bads[] = {
      {"REG_DWORD", kvos::reg::dword, std::string("\x01\0\0\0", 4)},
      {"odd size", kvos::reg::sz, text + std::string(1, 'x')},
      {"embedded NUL", kvos::reg::sz, utf16le(u"C:\\a", false) + std::string(2, '\0') + text},
      {"no terminator", kvos::reg::sz, utf16le(u"C:\\Korvanel\\kv_receiver.exe", false), true},
      {"only one byte", kvos::reg::sz, std::string(1, '\0')},
      {"empty", kvos::reg::sz, ""},
      {"too large", kvos::reg::sz, std::string(8192, 'a') + std::string(2, '\0')},
      {"REG_BINARY", kvos::reg::binary, text},
  };
  for (const Bad& b : bads) {
    if (b.wine_completes && kvtest::under_wine()) {
      std::printf("case \"%s\" left out: Wine 8's registry adds the terminator the value lacks\n", b.name);
      continue;
    }
    SCOPED_TRACE(b.name);
    set_value(b.type, b.bytes);
    EXPECT_EQ(run_value_read(location).state, 2);
    EXPECT_FALSE(autostart_enabled(location));
    for (int op : {0, 1, 3}) {
      {
        std::lock_guard<std::mutex> lock(log_mutex);
        errors.clear();
      }
      EXPECT_EQ(autostart_apply(location, data, command, op), 2);
      EXPECT_EQ(log(), problem_line("Run value unreadable"));
    }
    EXPECT_EQ(value(), std::to_string(b.type) + ":" + b.bytes);
    EXPECT_EQ(marker(), "<none>");
    EXPECT_TRUE(backups().empty());
  }
  set_value(kvos::reg::sz, std::string(8190, 'a') + std::string(2, '\0'));  // 8192 bytes with the NUL
  const RunValue v = run_value_read(location);
  EXPECT_EQ(v.state, 1);
  EXPECT_EQ(v.size, 8192u);
  EXPECT_EQ(v.probe_size, 8192u);
}

TEST_F(AutostartTest, FailuresBeforeTheRegistryLeaveItAlone) {
  set_text(u"C:\\Other\\other.exe");
  const std::string before = value();
  const std::u16string long_command = u"\"" + installed + u"\" " + std::u16string(4096, u'x');
  EXPECT_EQ(autostart_apply(location, data, long_command, 1), 2);
  EXPECT_NE(log().find(problem_line("command too long")), std::string::npos);
  EXPECT_EQ(marker(), "<none>");

  kvos::make_dir(data + "/run-key-backup.txt");  // a folder where the backup file goes
  EXPECT_EQ(autostart_apply(location, data, command, 1), 2);
  EXPECT_NE(log().find(problem_line("could not append Run backup")), std::string::npos);
  EXPECT_EQ(marker(), "on\r\n");  // the choice is kept even though the change failed
  EXPECT_EQ(value(), before);

  kvos::remove_file(marker_path());
  kvos::make_dir(marker_path());
  EXPECT_EQ(autostart_apply(location, data, command, 0), 2);
  EXPECT_NE(log().find(problem_line("could not save choice marker")), std::string::npos);
  EXPECT_EQ(value(), before);
}

TEST_F(AutostartTest, AnotherProcessHoldingTheLockMakesItBusy) {
  kvtest::Child holder({kvtest::helper_program("kv_file_tool"), "hold-lock", data, "runkey.lock", "3000"});
  ASSERT_EQ(holder.read_line(), "locked");
  EXPECT_EQ(autostart_apply(location, data, command, 1), 2);
  EXPECT_EQ(log(), problem_line("busy"));
  EXPECT_EQ(value(), "absent");
  EXPECT_EQ(marker(), "<none>");
  holder.kill_now();
  holder.wait();
  EXPECT_EQ(autostart_apply(location, data, command, 1), 1);
  EXPECT_EQ(autostart_apply(location, dir.path() + "/missing", command, 1), 2);
  EXPECT_NE(log().find(problem_line("path")), std::string::npos);
}

TEST(AutostartMarker, ReadsExactTextsOnly) {
  kvtest::TempDir dir;
  const std::string p = dir.file("autostart.txt");
  EXPECT_EQ(autostart_marker_read(p), 0);
  struct M {
    std::string text;
    int state;
  } marks[] = {{"on\r\n", 1},  {"on", 1},      {"on (first run)\r\n", 1}, {"on (first run)", 1}, {"off\r\n", 2},
               {"off", 2},     {"ON", 3},      {"yes", 3},                {"", 3},                {"on\n", 3},
               {"off\r\n\r\n", 3}, {"on\r\n" + std::string(40, ' '), 3}};
  for (const M& m : marks) {
    write_file(p, m.text);
    EXPECT_EQ(autostart_marker_read(p), m.state) << m.text;
  }
  EXPECT_EQ(autostart_marker_read(dir.path()), 3);  // a folder cannot be read as a marker
  EXPECT_TRUE(autostart_marker_write(p, "off\r\n"));
  EXPECT_EQ(read_file(p), "off\r\n");
  EXPECT_FALSE(autostart_marker_write(dir.file("missing/autostart.txt"), "on\r\n"));
}

TEST(AutostartOwnCommand, RecognisesTheReceiversCopies) {
  kvtest::TempDir dir;
  kvtest::ScopedEnv config("XDG_CONFIG_HOME", dir.path());
  const std::u16string installed = wide_from_utf8(kvos::installed_receiver_path());
  struct C {
    std::u16string command;
    bool own;
  } cases[] = {
      {u"D:\\kv-builds\\x\\kv_receiver.exe", true},
      {u"\"C:\\Users\\a b\\korvanel-receiver\\kv_receiver.exe\" --background", true},
      {u"C:/Korvanel/KV_RECEIVER.EXE --x", true},
      {u"c:\\LAN-CAPTURE-TEST\\kv_receiver.exe", true},
      {u"C:\\Other\\kv_receiver.exe", false},
      {u"C:\\Korvanel\\kv_receiver.exe.bak", false},
      {u"\"D:\\kv-builds\\kv_receiver.exe\"x", false},
      {u"C:\\Korvanel.\\kv_receiver.exe", false},
      {u"C:\\Korvanel\\a \\kv_receiver.exe", false},
      {u"C:\\Korvanel\\\\kv_receiver.exe", false},
      {u"C:\\Korvanel\\kv?receiver.exe", false},
      {u"C:\\Korvanel\\x:y\\kv_receiver.exe", false},
      {u"1:\\Korvanel\\kv_receiver.exe", false},
      {u"\\\\server\\Korvanel\\kv_receiver.exe", false},
      {u"C:\\", false},
      {u"", false},
      // A native path of this host's own form counts too; Windows has none beginning with "/".
      {u"/home/u/kv-builds/kv_receiver --background", kvos::path_separator == '/'},
      {u"/opt/other/kv_receiver", false},
      {u"/opt/Korvanel/kv_receiver.exe", false},
      {u"\"" + installed + u"\" --background", true},
      {ascii_lower_wide(installed), true},
      {installed + u"2", false},
  };
  for (const C& c : cases) EXPECT_EQ(is_own_run_command(c.command), c.own) << utf8_from_wide(c.command);
}

}  // namespace
}  // namespace kvcore
