#include "receiver/core/paths.h"

#include <gtest/gtest.h>

#include "receiver/core/text.h"

namespace kvcore {
namespace {

TEST(PathJoin, WindowsFormTable) {
  struct Case {
    std::u16string folder, name, joined;
  } cases[] = {
      {u"C:\\data", u"a.txt", u"C:\\data\\a.txt"},
      {u"C:\\data\\", u"a.txt", u"C:\\data\\a.txt"},
      {u"C:\\data/", u"a.txt", u"C:\\data/a.txt"},
      {u"C:", u"x", u"C:x"},
      {u"", u"a.txt", u"a.txt"},
      {u"", u"", u""},
      {u"\\\\server", u"x", u"\\\\server\\x"},
      {u"C:\\data", u"D:\\x", u"D:\\x"},
      {u"C:\\data", u"\\\\srv\\share\\x", u"\\\\srv\\share\\x"},
      {u"C:\\data", u"\\x", u"C:\\x"},
      {u"C:\\data", u"/x", u"C:/x"},
      {u"C:\\data", u"", u"C:\\data\\"},
      {u"C:\\data", u"C:x", u"C:\\data\\x"},
      {u"C:\\data", u"D:x", u"D:x"},
      {u"c:\\data", u"C:x", u"C:x"},  // root names compare exactly
      {u"C:", u"C:x", u"C:x"},
      {u"\\\\?\\C:\\a", u"b", u"\\\\?\\C:\\a\\b"},
      {u"C:\\data", u"\\\\?\\D:\\x", u"\\\\?\\D:\\x"},
      {u"a/b", u"c/d", u"a/b\\c/d"},  // slashes are never converted
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_join(c.folder, c.name), c.joined) << utf8_from_wide(c.folder) << " + " << utf8_from_wide(c.name);
}

TEST(PathJoin, NativeForm) {
  EXPECT_EQ(path_join(std::string("/home/u/data"), std::string("a.txt")), "/home/u/data/a.txt");
  EXPECT_EQ(path_join(std::string("/home/u/data/"), std::string("a.txt")), "/home/u/data/a.txt");
  EXPECT_EQ(path_join(std::string("/data"), std::string("/etc/x")), "/etc/x");
  EXPECT_EQ(path_join(std::string(""), std::string("a")), "a");
  EXPECT_EQ(path_join(std::string("/"), std::string("a")), "/a");
}

TEST(ParentFolderName, BothForms) {
  EXPECT_EQ(parent_folder_name(std::u16string(u"C:\\a\\b\\c.txt")), "b");
  EXPECT_EQ(parent_folder_name(std::u16string(u"C:\\c.txt")), "");
  EXPECT_EQ(parent_folder_name(std::u16string(u"C:\\a\\b\\")), "b");
  EXPECT_EQ(parent_folder_name(std::u16string(u"C:/x/\u00e9t\u00e9/f")), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(parent_folder_name(std::u16string(u"\\\\srv\\share\\f")), "share");
  EXPECT_EQ(parent_folder_name(std::u16string(u"file")), "");
  EXPECT_THROW(parent_folder_name(u"C:\\" + std::u16string(1, char16_t(0xD800)) + u"\\f"), std::system_error);
  EXPECT_EQ(parent_folder_name(std::string("/usr/lib/obs/x.so")), "obs");
  EXPECT_EQ(parent_folder_name(std::string("/x.so")), "");
  EXPECT_EQ(parent_folder_name(std::string("rel/dir//x")), "dir");
}

TEST(NameChecks, Table) {
  struct Case {
    std::string text;
    bool rel, file, segment;
  } cases[] = {
      {"media/a.png", true, false, true},
      {"a b/c.txt", true, false, true},
      {"report (1).txt", true, true, true},
      {"", false, false, false},
      {"/a", false, false, true},
      {"a//b", false, false, true},
      {"a/", false, false, true},
      {"a/../b", false, false, true},
      {"a/./b", false, false, true},
      {"a/b.", false, false, false},
      {"a/con.txt", false, false, true},
      {"a\\b", false, false, false},
      {"name ", false, false, false},
      {"name.", false, false, false},
      {"tab\there", false, false, false},
      {".", false, false, false},
      {"..", false, false, false},
      {"a:b", false, false, false},
      {"q?", false, false, false},
      {"star*", false, false, false},
      {"\xFF\xFE", false, false, true},  // the segment check does not look at the encoding
      {"caf\xC3\xA9", true, true, true},
      {"NUL", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_rel_path(c.text), c.rel) << "rel " << c.text;
    EXPECT_EQ(is_safe_file_name(c.text), c.file) << "file " << c.text;
    EXPECT_EQ(is_safe_path(c.text), c.segment) << "segment " << c.text;
  }
}

TEST(NameChecks, RelPathLengthLimit) {
  EXPECT_TRUE(is_safe_rel_path(std::string(400, 'a')));
  EXPECT_FALSE(is_safe_rel_path(std::string(401, 'a')));
  EXPECT_TRUE(is_safe_rel_path(std::string(199, 'a') + "/" + std::string(200, 'b')));
}

TEST(ReservedDeviceNames, Table) {
  const char* reserved[] = {"CON", "nul.txt", "Aux.tar.gz", "con .log", "COM0", "lpt9.x", "com\xC2\xB2", "LPT\xC2\xB9.txt",
                            "conin$", "CONOUT$.x", "prn"};
  const char* allowed[] = {"con1", "conin", "com", "com10", "xcon", "com\xC2\xB4", "lpt", "co n", "nul_"};
  for (const char* n : reserved) EXPECT_TRUE(is_reserved_device_name(n)) << n;
  for (const char* n : allowed) EXPECT_FALSE(is_reserved_device_name(n)) << n;
}

TEST(FileUrls, Table) {
  struct Case {
    std::string in, out;
    bool url;
  } cases[] = {
      {"FILE:///C:/Media/a%20b.png", "C:/Media/a b.png", true},
      {"file:///C:/x.png", "C:/x.png", true},
      {"C:\\x.png", "C:\\x.png", false},
      {"  C:\\x.png\r\n", "C:\\x.png", false},
      {"file://server/share/x", "//server/share/x", true},
      {"\\\\server\\share\\x", "\\\\server\\share\\x", false},
      {"file:///C:/a%00b", "", true},
      {"\\\\?\\C:\\x", "", false},
      {"\\\\.\\pipe\\x", "", false},
      {"//server", "", false},
      {"C:\\a:b", "", false},
      {"//localhost/C:/x", "", false},
      {"\\/server/share", "", false},  // mixed slashes are no network path
      {"relative\\x.png", "", false},
      {"C:x.png", "", false},
      {"file:///C:/%FF.png", "", true},  // not UTF-8 once decoded
      {"", "", false},
  };
  for (const auto& c : cases) {
    bool url = !c.url;
    EXPECT_EQ(file_url_path(c.in, &url), c.out) << c.in;
    EXPECT_EQ(url, c.url) << c.in;
  }
  EXPECT_EQ(file_url_path("C:/" + std::string(1021, 'a')).size(), 1024u);
  EXPECT_EQ(file_url_path("C:/" + std::string(1022, 'a')), "");
}

TEST(PercentDecode, Table) {
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%41%zz"), "A%zz");
  EXPECT_EQ(percent_decode("a+b%2b%2B"), "a+b++");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  EXPECT_EQ(file_url_decode_path("%e2%82%ac"), "\xE2\x82\xAC");
}

TEST(RunCommandFirstToken, Table) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"\"C:\\Program Files\\K\\Korvanel.exe\" --background", u"C:\\Program Files\\K\\Korvanel.exe"},
      {u"C:\\a.exe --x", u"C:\\a.exe"},
      {u" \t C:\\a.exe", u"C:\\a.exe"},
      {u"\"C:\\a b.exe\"", u"C:\\a b.exe"},
      {u"\"C:\\a b.exe\"x", u""},
      {u"\"C:\\unclosed", u""},
      {u"   ", u""},
      {u"", u""},
      {u"\"C:\\a\\\" b", u"C:\\a\\"},  // a backslash does not escape the quote
  };
  for (const auto& c : cases) EXPECT_EQ(run_command_first_token(c.in), c.out) << utf8_from_wide(c.in);
}

TEST(TwoDigit, Table) {
  EXPECT_EQ(two_digit_w(0), u"00");
  EXPECT_EQ(two_digit_w(7), u"07");
  EXPECT_EQ(two_digit_w(12), u"12");
  EXPECT_EQ(two_digit_w(123), u"123");
}

}  // namespace
}  // namespace kvcore
