// The report archive, checked by the tools a person would open it with: unzip, zipinfo and
// Python's zipfile.
#include <gtest/gtest.h>

#include <random>

#include "receiver/support/zip_writer.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvsupport {
namespace {

// Every line gets its own newline, the last one too, so a search for a name followed by "\n" can
// match on any line.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(ZipWriter, SizesAndLimitsOfThePart) {
  // An empty list: the end record alone, zero counts, size and offset.
  const std::string empty = zip_write({}, k_zip_report_date, k_zip_report_time);
  // The 22 bytes are the 4-byte signature plus 18 zero bytes.
  EXPECT_EQ(empty, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_EQ(zip_size({}), 22u);

  const std::vector<ReportEntry> one = {{"summary.txt", "hello"}};
  // 22 + 76 + 2 x 11 name bytes + 5 data bytes = 125; the 76 is a 30-byte local header plus a
  // 46-byte central one.
  EXPECT_EQ(zip_size(one), 125u);
  EXPECT_EQ(zip_write(one, 33, 0).size(), 125u);

  struct Case {
    std::size_t name_length;
    bool accepted;
  } cases[] = {{65535, true}, {65536, false}, {0, false}};
  for (const Case& c : cases) {
    // The bad name comes second, after a valid entry has already been written, so a refusal also
    // shows that the bytes built so far are dropped.
    const std::vector<ReportEntry> list = {{"a.txt", "x"}, {std::string(c.name_length, 'n'), "data"}};
    const std::string zip = zip_write(list, 33, 0);
    EXPECT_EQ(!zip.empty(), c.accepted) << c.name_length;
    if (c.accepted) {
      EXPECT_EQ(zip.size(), zip_size(list));
    }
  }
  EXPECT_TRUE(zip_write(std::vector<ReportEntry>(65536, {"a", ""}), 33, 0).empty());
  // 65,535 is the largest count the 16-bit fields of the end record can hold. Each entry takes 76
  // + 2 x 1 + 0 = 78 bytes.
  EXPECT_EQ(zip_write(std::vector<ReportEntry>(65535, {"a", ""}), 33, 0).size(), 22u + 65535u * 78u);
}

TEST(ZipWriter, CrcIsTheStandardChecksum) {
  EXPECT_EQ(zip_crc32("123456789", 9), 0xCBF43926u);
  // With no input, the all-ones start value meets the final complement and gives 0.
  EXPECT_EQ(zip_crc32("", 0), 0u);
}

TEST(ZipWriter, SizeIsExactForRandomListsAndBuildsRepeatExactly) {
  // The fixed seed gives the same lists on each run, so a failure can be repeated.
  std::mt19937 rng(74);
  for (int round = 0; round < 50; ++round) {
    // The remainders can be 0, so empty lists and empty data are possible too.
    std::vector<ReportEntry> list(rng() % 12);
    for (ReportEntry& e : list) {
      e.name = "live/" + std::to_string(rng()) + std::string(rng() % 40, 'x');
      e.data.resize(rng() % 5000);
      for (char& c : e.data) c = static_cast<char>(rng());
    }
    const std::string a = zip_write(list, k_zip_report_date, k_zip_report_time);
    EXPECT_EQ(a.size(), zip_size(list));
    EXPECT_EQ(a, zip_write(list, k_zip_report_date, k_zip_report_time));
  }
}

TEST(ZipWriter, ArchivesOpenInCommonTools) {
  kvtest::TempDir dir;
  std::string big(300000, '\0');
  // The shift adds one every 512 bytes, so neighbouring stretches differ. At 300,000 bytes the
  // sizes and the central directory offset need more than 16 bits.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 9));
  const std::vector<ReportEntry> list = {
      {"summary.txt", "Korvanel report\n"}, {"live/ä.txt", "umlaut name\n"}, {"live/empty.txt", ""}, {"live/big.bin", big}};
  const std::string zip_path = dir.file("report.zip");
  kvtest::write_file(zip_path, zip_write(list, k_zip_report_date, k_zip_report_time));

  std::vector<std::string> lines;
  EXPECT_EQ(kvtest::run_program({"/usr/bin/unzip", "-t", kvtest::peer_path(zip_path)}, &lines), 0) << joined(lines);
  EXPECT_NE(joined(lines).find("No errors detected"), std::string::npos) << joined(lines);

  lines.clear();
  ASSERT_EQ(kvtest::run_program({"/usr/bin/zipinfo", "-T", kvtest::peer_path(zip_path)}, &lines), 0) << joined(lines);
  const std::string info = joined(lines);
  for (const char* name : {"summary.txt", "live/ä.txt", "live/empty.txt", "live/big.bin"}) {
    const std::size_t at = info.find(std::string(" ") + name + "\n");
    ASSERT_NE(at, std::string::npos) << name << "\n" << info;
    // On the first line rfind gives npos; npos + 1 wraps to 0 and the length to at + 1, so the cut
    // still starts at the beginning.
    const std::string line = info.substr(info.rfind('\n', at) + 1, at - info.rfind('\n', at));
    EXPECT_NE(line.find(" stor "), std::string::npos) << line;           // stored
    // Date 33 is 1 x 32 + 1: year 0 counted from 1980, month 1, day 1.
    EXPECT_NE(line.find("19800101.000000"), std::string::npos) << line;  // 1980-01-01 00:00
    EXPECT_EQ(line.rfind("-rw", 0), 0u) << line;                         // plain readable files
  }

  const std::string script = dir.file("check.py");
  kvtest::write_file(script,
                     "import sys, zipfile, zlib\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "assert z.testzip() is None\n"
                     "for i in z.infolist():\n"
                     "    d = z.read(i)\n"
                     "    assert zlib.crc32(d) == i.CRC and i.compress_type == zipfile.ZIP_STORED\n"
                     "    assert i.date_time == (1980, 1, 1, 0, 0, 0), i.date_time\n"
                     "    print(i.filename, len(d), zlib.crc32(d))\n");
  lines.clear();
  ASSERT_EQ(kvtest::run_program({"/usr/bin/python3", kvtest::peer_path(script), kvtest::peer_path(zip_path)}, &lines), 0) << joined(lines);
  // Must stop the test on a mismatch, since the loop below indexes lines by entry.
  ASSERT_EQ(lines.size(), list.size()) << joined(lines);
  // infolist keeps the central directory's order, which zip_write takes from the list. The
  // checksums compared come from two separate implementations, zlib's and zip_crc32.
  for (std::size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(lines[i], list[i].name + " " + std::to_string(list[i].data.size()) + " " +
                            std::to_string(zip_crc32(list[i].data.data(), list[i].data.size())));
}

}  // namespace
}  // namespace kvsupport
