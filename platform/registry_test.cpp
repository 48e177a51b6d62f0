#include "platform/registry.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace kvos {
namespace {

constexpr const char* k_run_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class RegistryTest : public ::testing::Test {
 protected:
  kvtest::TempDir dir;
  kvtest::ScopedEnv config{"XDG_CONFIG_HOME", dir.path()};
#ifdef _WIN32
  // The system's own store is shared by every test program of the run: a key of this process's.
  const std::string leaf = "KorvanelTest" + std::to_string(current_process_id());
  const std::string k_key = "HKCU\\Software\\" + leaf;
  const std::string k_key_other_case = "hkey_current_user\\SOFTWARE\\" + leaf;
#else
  const std::string k_key = k_run_key;
  const std::string k_key_other_case = "hkey_current_user\\SOFTWARE\\microsoft\\windows\\currentversion\\run";
#endif
};

TEST_F(RegistryTest, KeepsTypeAndExactBytes) {
  RegistryValue v;
  ErrorCode e = err::none;
  EXPECT_FALSE(Registry::get(k_key, "Korvanel Receiver", &v, &e));
  EXPECT_EQ(e, err::file_not_found);  // a missing key reads as a missing value

  const std::string text("%\0x\0%\0\0\0", 8);
  ASSERT_TRUE(Registry::set(k_key, "Korvanel Receiver", reg::expand_sz, text));
  ASSERT_TRUE(Registry::get(k_key_other_case, "korvanel receiver", &v));
  EXPECT_EQ(v.type, reg::expand_sz);
  EXPECT_EQ(v.data, text);

  ASSERT_TRUE(Registry::set(k_key, "Korvanel Receiver", reg::dword, std::string("\x01\0\0\0", 4)));
  ASSERT_TRUE(Registry::get(k_key, "Korvanel Receiver", &v));
  EXPECT_EQ(v.type, reg::dword);
  EXPECT_EQ(v.data.size(), 4u);
  ASSERT_TRUE(Registry::set(k_key, "", reg::sz, ""));
  ASSERT_TRUE(Registry::get(k_key, "", &v));
  EXPECT_TRUE(v.data.empty());

  EXPECT_TRUE(Registry::remove(k_key, "Korvanel Receiver"));
  EXPECT_FALSE(Registry::remove(k_key, "Korvanel Receiver", &e));
  EXPECT_EQ(e, err::file_not_found);
  EXPECT_FALSE(Registry::get(k_key, "Korvanel Receiver", &v, &e));
  EXPECT_EQ(e, err::file_not_found);
  const std::string binary("\x00\xff\x10", 3);
  ASSERT_TRUE(Registry::set(k_key, "bytes", reg::binary, binary));
  ASSERT_TRUE(Registry::get(k_key, "BYTES", &v));
  EXPECT_EQ(v.type, reg::binary);
  EXPECT_EQ(v.data, binary);
  const std::string big(reg::max_value_bytes, 'b');
  ASSERT_TRUE(Registry::set(k_key, "big", reg::binary, big));
  ASSERT_TRUE(Registry::get(k_key, "big", &v));
  EXPECT_EQ(v.data, big);
  EXPECT_FALSE(Registry::remove("HKCU\\Software\\Nothing", "x", &e));
  EXPECT_EQ(e, err::file_not_found);
}

// Readers check a text value's size and terminator themselves, so a text of odd size, or with a
// NUL inside and none at the end, must come back exactly as written.
TEST_F(RegistryTest, OddSizedTextKeepsItsBytes) {
  const std::string odd("a\0b\0\0", 5);
  const std::string unterminated("a\0\0\0b\0", 6);
  RegistryValue v;
  for (const std::string& data : {odd, unterminated}) {
    ASSERT_TRUE(Registry::set(k_key, "Korvanel Receiver", reg::expand_sz, data));
    ASSERT_TRUE(Registry::get(k_key, "Korvanel Receiver", &v));
    EXPECT_EQ(v.type, reg::expand_sz);
    EXPECT_EQ(v.data, data);
  }
}

TEST_F(RegistryTest, NamesCannotLeaveTheStoreAndOtherHivesAreRefused) {
  ErrorCode e = err::none;
  EXPECT_FALSE(Registry::set("HKLM\\Software", "x", reg::sz, "", &e));
  EXPECT_EQ(e, err::access_denied);
  EXPECT_FALSE(Registry::set("HKCU\\\\Software", "x", reg::sz, "", &e));
  EXPECT_EQ(e, err::invalid_parameter);
  EXPECT_FALSE(Registry::set("HKCU\\Software\\", "x", reg::sz, "", &e));
  EXPECT_EQ(e, err::invalid_parameter);
  EXPECT_FALSE(Registry::set("HKCU\\Software\\" + std::string(256, 'k'), "x", reg::sz, "", &e));
  EXPECT_EQ(e, err::invalid_parameter);
  const std::string climb = k_key + "\\..\\..";
  ASSERT_TRUE(Registry::set(climb, "../../x", reg::sz, "v"));
  RegistryValue v;
  EXPECT_TRUE(Registry::get(climb, "../../x", &v));
  EXPECT_FALSE(Registry::get(k_key, "../../x", &v)) << "\"..\" is a name like any other";
  EXPECT_FALSE(kvtest::exists(dir.path() + "/x"));
  EXPECT_FALSE(kvtest::exists(dir.path() + "/Korvanel/x"));
  EXPECT_FALSE(Registry::set(k_key, "big", reg::binary, std::string(reg::max_value_bytes + 1, 'b'), &e));
  EXPECT_EQ(e, err::invalid_parameter);
}

#ifndef _WIN32
std::string utf16le(std::u16string_view text) {
  std::string b;
  for (char16_t c : text) {
    b.push_back(static_cast<char>(c & 0xFF));
    b.push_back(static_cast<char>(c >> 8));
  }
  return b + std::string(2, '\0');
}

std::string exec_line(const std::string& entry) {
  const std::size_t p = entry.find("\nExec=");
  if (p == std::string::npos) return "<none>";
  return entry.substr(p + 6, entry.find('\n', p + 1) - p - 6);
}

TEST_F(RegistryTest, RunValuesAreMirroredAsSignInEntries) {
  const std::string k_key = k_run_key;
  const std::string entry = dir.path() + "/autostart/korvanel-receiver.desktop";
  ASSERT_TRUE(Registry::set(k_key, "Korvanel Receiver", reg::sz,
                            utf16le(u"\"/home/u/My Apps/kv_receiver\" --background --name \"a \\\"b\\\" $x 50%\"")));
  const std::string text = kvtest::read_file(entry);
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\nName=Korvanel Receiver\n", 0), 0u) << text;
  // Quoted where the Exec rules need it, with \ " $ ` escaped inside quotes, % doubled, and the
  // entry's own escaping of backslashes on top.
  EXPECT_EQ(exec_line(text), "\"/home/u/My Apps/kv_receiver\" --background --name \"a \\\\\"b\\\\\" \\\\$x 50%%\"");

  ASSERT_TRUE(Registry::set(k_key, "Korvanel Receiver", reg::sz, utf16le(u"/opt/kv/kv_receiver")));
  EXPECT_EQ(exec_line(kvtest::read_file(entry)), "/opt/kv/kv_receiver");
  // A value that is no command takes the entry away; so does removing the value.
  ASSERT_TRUE(Registry::set(k_key, "Korvanel Receiver", reg::dword, std::string("\x01\0\0\0", 4)));
  EXPECT_FALSE(kvtest::exists(entry));
  ASSERT_TRUE(Registry::set(k_key, "Korvanel Receiver", reg::sz, utf16le(u"/opt/kv/kv_receiver")));
  ASSERT_TRUE(kvtest::exists(entry));
  ASSERT_TRUE(Registry::remove(k_key, "Korvanel Receiver"));
  EXPECT_FALSE(kvtest::exists(entry));
  // Other keys have no entries.
  ASSERT_TRUE(Registry::set("HKCU\\Software\\Korvanel", "LinkV4", reg::sz, utf16le(u"/bin/true")));
  EXPECT_FALSE(kvtest::exists(dir.path() + "/autostart/linkv4.desktop"));
}
#endif

TEST(RegistryText, AsciiTextUpToItsTerminator) {
  struct Case {
    std::string data;
    bool ok;
    const char* text;
  } cases[] = {
      {std::string("a\0b\0\0\0", 6), true, "ab"},
      {std::string("a\0b\0", 4), true, "ab"},  // no terminator: the whole value
      {std::string("a\0\0\0z\0", 6), true, "a"},
      {std::string("a\0\xe9\0\0\0", 6), false, ""},  // not ASCII
      {std::string("a\x01\0\0", 4), false, ""},
      {std::string("a\0b", 3), true, "a"},  // an odd last byte is no character
      {"", true, ""},
  };
  for (const Case& c : cases) {
    std::string out = "old";
    EXPECT_EQ(registry_ascii_text(c.data, &out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.text);
    }
  }
}

}  // namespace
}  // namespace kvos
