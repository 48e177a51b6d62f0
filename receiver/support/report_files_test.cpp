// The rotated log and the report's readers: crash dumps, log tails, the statistics ring, and one
// pairing's privacy list.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "platform/file.h"
#include "receiver/app/status_monitor.h"
#include "receiver/core/hex_base64.h"
#include "receiver/link/pairing_keys.h"
#include "receiver/support/crash.h"
#include "receiver/support/report_files.h"
#include "receiver/support/zip_writer.h"
#include "testing/temp_dir.h"

namespace kvsupport {
namespace {

namespace fs = std::filesystem;

// Gives 0 for a missing file as well as an empty one, so a log that was never written shows up as
// a failed comparison instead of an exception.
std::size_t size_of(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

// 1,992,294 bytes plus 204,800 make 2,197,094, over the limit of 2,097,152. The full log must
// therefore move to .1 before the write, and the old .1 to .2, leaving only the new bytes in the
// log.
TEST(LogRotate, RotatesBeforeAWriteThatWouldPassTheLimit) {
  kvtest::TempDir dir;
  const std::string log = dir.file("dropcheck-live.log"), one = dir.file("dropcheck-live.1.log"),
                    two = dir.file("dropcheck-live.2.log");
  kvtest::write_file(log, std::string(1992294, 'a'));  // 1.9 MiB
  kvtest::write_file(one, "previous generation\n");
  const std::string fresh(200 * 1024, 'b');
  log_rotate(dir.path(), k_dropcheck_log, fresh.data(), fresh.size(), k_dropcheck_limit);
  EXPECT_EQ(kvtest::read_file(log), fresh);
  EXPECT_EQ(size_of(one), 1992294u);
  EXPECT_EQ(kvtest::read_file(two), "previous generation\n");

  // Appends below the limit stay in the same file.
  log_rotate(dir.path(), k_dropcheck_log, "x\n", 2, k_dropcheck_limit);
  EXPECT_EQ(size_of(log), fresh.size() + 2);

  // An empty log takes even an oversized write whole.
  kvtest::TempDir other;
  // 3 MiB is over the 2 MiB limit on its own. Rotating an empty log would gain nothing, so no .1
  // file may appear.
  const std::string big(3 * 1024 * 1024, 'c');
  log_rotate(other.path(), k_dropcheck_log, big.data(), big.size(), k_dropcheck_limit);
  EXPECT_EQ(size_of(other.file("dropcheck-live.log")), big.size());
  EXPECT_FALSE(kvtest::exists(other.file("dropcheck-live.1.log")));
}

TEST(LogRotate, MissingArgumentsAndAnUnwritableFolderDoNothingQuietly) {
  kvtest::TempDir dir;
  // Each of these four calls lacks one thing: folder, name, bytes or count. The folder must stay
  // empty, so not even an empty log may be created.
  log_rotate("", k_dropcheck_log, "x", 1, 100);
  log_rotate(dir.path(), "", "x", 1, 100);
  log_rotate(dir.path(), k_dropcheck_log, nullptr, 1, 100);
  log_rotate(dir.path(), k_dropcheck_log, "x", 0, 100);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  kvtest::write_file(dir.file("not-a-folder"), "");
  log_rotate(dir.file("not-a-folder"), k_dropcheck_log, "x", 1, 100);
  // A missing folder must stay missing; logging does not create it.
  log_rotate(dir.file("missing"), k_dropcheck_log, "x", 1, 100);
  EXPECT_FALSE(kvtest::exists(dir.file("missing")));
  // A log that is a link is not written through.
  kvtest::make_symlink(dir.file("elsewhere.txt"), dir.file("dropcheck-live.log"));
  // The link's target does not exist yet, so a write that followed the link would create it and be
  // noticed.
  log_rotate(dir.path(), k_dropcheck_log, "x", 1, 100);
  EXPECT_FALSE(kvtest::exists(dir.file("elsewhere.txt")));
}

TEST(LogTail, EndOfTheFile) {
  kvtest::TempDir dir;
  // The first file is shorter than n and comes back whole, without the marker. The second has no
  // line break, so all 24,000 bytes stay. In the third, the last 10 bytes are "ond\nthird\n", and
  // the partial line goes.
  struct Case {
    std::string content;
    std::uint64_t n;
    std::string expect;
  } cases[] = {
      {std::string(99, 'a') + "\n", 8000, std::string(99, 'a') + "\n"},
      {std::string(30000, 'l'), 24000, "(...earlier lines cut...)\n" + std::string(24000, 'l')},
      {"first\nsecond\nthird\n", 10, "(...earlier lines cut...)\nthird\n"},
      {"", 10, ""},
  };
  for (const Case& c : cases) {
    kvtest::write_file(dir.file("log"), c.content);
    EXPECT_EQ(log_tail(dir.file("log"), c.n), c.expect);
  }
  EXPECT_EQ(log_tail(dir.file("missing"), 10), "(no file)\n");
  // A folder is not a regular file and gets the same text as a missing one.
  EXPECT_EQ(log_tail(dir.path(), 10), "(no file)\n");
}

// Gives each test its own folder and entry list. Dumps are written with a chosen age, because
// selection goes by write time and not by the date in the name.
class CrashDumps : public ::testing::Test {
 protected:
  // A dump `age` old; a normal minidump unless `flags` is set.
  void put(const std::string& name, std::chrono::seconds age, std::size_t size = 64, std::uint8_t flags = 0) {
    std::string data(size, '\0');
    data.replace(0, 4, "MDMP");
    // Sets the lowest byte of the flags field at offset 24; the rest of the field stays zero.
    // Dumps too short to reach that byte are left alone.
    if (data.size() > 24) data[24] = static_cast<char>(flags);
    kvtest::write_file(dir.file(name), data);
    fs::last_write_time(dir.file(name), fs::file_time_type::clock::now() - age);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const ReportEntry& e : entries) out.push_back(e.name);
    return out;
  }
  kvtest::TempDir dir;
  std::vector<ReportEntry> entries;
};

// Three dumps qualify and only two are taken, newest first. The result is still false, because it
// reports dumps left out for size and not those beyond the count.
TEST_F(CrashDumps, TheNewestTwoRecentNormalDumps) {
  put("crash-receiver-20260101-100000.dmp", std::chrono::hours(3));
  put("crash-receiver-20260101-110000.dmp", std::chrono::hours(2));
  put("crash-receiver-20260101-120000.dmp", std::chrono::hours(1));
  EXPECT_FALSE(crash_dumps_list(entries, dir.path(), "live/crash/"));
  EXPECT_EQ(names(), (std::vector<std::string>{"live/crash/crash-receiver-20260101-120000.dmp",
                                                "live/crash/crash-receiver-20260101-110000.dmp"}));
  EXPECT_EQ(entries[0].data.size(), 64u);
}

// The newest dump is over 5,000,000 bytes and uses up one of the two places. The second dump fills
// the other, so the oldest is not taken although it would fit.
TEST_F(CrashDumps, AnOversizedDumpCountsButIsLeftOut) {
  put("crash-receiver-1.dmp", std::chrono::hours(3));
  put("crash-receiver-2.dmp", std::chrono::hours(2));
  put("crash-receiver-3.dmp", std::chrono::hours(1), 6000000);
  EXPECT_TRUE(crash_dumps_list(entries, dir.path(), "live/crash/"));
  EXPECT_EQ(names(), (std::vector<std::string>{"live/crash/crash-receiver-2.dmp"}));
}

TEST_F(CrashDumps, NamesLinksFlagsAndAgeThatNeverLeave) {
  put("crash-old.dmp", std::chrono::hours(24 * 8));
  put("crash-full.dmp", std::chrono::hours(5), 64, 2);  // full-memory dump
  // One byte short of the 32-byte minidump header.
  put("crash-short.dmp", std::chrono::hours(4), 31);
  put("crash-with space.dmp", std::chrono::hours(3));
  // The prefix and the extension together make "..", which the name rule refuses.
  put("crash-..dmp", std::chrono::hours(2));
  put("target.bin", std::chrono::hours(1));
  kvtest::make_symlink(dir.file("target.bin"), dir.file("crash-link.dmp"));
  // False although nothing was added: none of these files is too large, and other reasons are not
  // reported.
  EXPECT_FALSE(crash_dumps_list(entries, dir.path(), "p/"));
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(entries.empty()) << names().front();
  // Past a dump older than 7 days nothing more is looked at.
  put("crash-older.dmp", std::chrono::hours(24 * 9));
  put("crash-older-still.dmp", std::chrono::hours(24 * 10));
  EXPECT_FALSE(crash_dumps_list(entries, dir.path(), "p/"));
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(crash_dumps_list(entries, "", "p/"));
}

// Tries the length limit from both sides, 96 and 97 bytes. The umlaut is several bytes in UTF-8,
// none of them in the allowed ASCII ranges, and the slash would let a name point into another
// folder.
TEST(CrashDumpName, Rule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"crash-receiver-20260101-100000.dmp", true}, {"a", true}, {std::string(96, 'a'), true},
               {std::string(97, 'a'), false}, {"", false}, {".a", false}, {"a.", false}, {"a..b", false},
               {"a b", false}, {"ä.dmp", false}, {"a/b", false}, {"a_b-C.9", true}};
  for (const Case& c : cases) EXPECT_EQ(crash_dump_name_ok(c.name), c.ok) << c.name;
}

TEST(StatsRingCsv, RecentValidRecordsOldestFirst) {
  kvtest::TempDir dir;
  const std::string path = dir.file("receiver-stats.ring");
  // A multiple of 900, so this second falls in slot 0, now - 899 in slot 1 and now - 10 in slot
  // 890. The newest record thus comes first in the file, and only sorting puts it last in the CSV.
  const std::int64_t now = 1767261600;
  {
    kvos::File ring = kvrx::open_stats_ring(path);
    ASSERT_TRUE(ring.valid());
    struct Rec {
      std::int64_t t;
      const char* text;
    } recs[] = {{now - 10, "59.9,8000,0,40.0,live,0"}, {now - 899, "60.0,7990,1,41.0,live,0"},
                {now - 900, "too old"}, {now + 60, "future"}, {now, "now"}, {now - 5, "broken"}};
    for (const Rec& r : recs) ASSERT_TRUE(kvrx::write_stats_record(ring, static_cast<std::uint64_t>(r.t), r.text));
    // Break the CRC of one record.
    ASSERT_TRUE(ring.seek(((now - 5) % 900) * 128 + 8));
    // Slot 895 starts at byte 114,560, and its text 8 bytes later. "broken" becomes "Broken",
    // which no longer matches the stored CRC.
    ASSERT_TRUE(ring.write_all("B", 1));
  }
  const std::string header = "unix_s,fps_received,kbps,lost,delay_ms,feed,av_offset_ms\n";
  // now - 899 is the oldest age still inside the window of 900 seconds.
  EXPECT_EQ(stats_ring_csv(path, header, now), header + std::to_string(now - 899) + ",60.0,7990,1,41.0,live,0\n" +
                                                   std::to_string(now - 10) + ",59.9,8000,0,40.0,live,0\n" +
                                                   std::to_string(now) + ",now\n");
  // Without a ring the CSV is just its header line, so the report still gets a valid table.
  EXPECT_EQ(stats_ring_csv(dir.file("missing"), header, now), header);
}

TEST(StatsRingCsv, WholeRecordsOnlyAndATextWithoutItsEnd) {
  kvtest::TempDir dir;
  const std::string path = dir.file("ring");
  const std::int64_t now = 1767261600;
  {
    kvos::File ring = kvrx::open_stats_ring(path);
    ASSERT_TRUE(kvrx::write_stats_record(ring, static_cast<std::uint64_t>(now - 1), "kept"));
  }
  // A ring of 115,201 bytes: the extra byte is not read.
  std::string bytes = kvtest::read_file(path);
  // now - 1 falls in slot 899, the last one, which ends at byte 115,200. The added byte lies
  // beyond what the reader asks for.
  bytes.resize(115201, 'z');
  kvtest::write_file(path, bytes);
  EXPECT_EQ(stats_ring_csv(path, "h\n", now), "h\n" + std::to_string(now - 1) + ",kept\n");
  // A half record at the end is left out; a record whose text fills all 116 bytes has no end.
  kvtest::write_file(path, bytes.substr(0, ((now - 1) % 900) * 128 + 100));
  // The file was cut to 115,172 bytes: 899 whole records and 100 bytes of the last, which held the
  // only valid text.
  EXPECT_EQ(stats_ring_csv(path, "h\n", now), "h\n");
  std::string record(128, 'x');
  // Writes the time little-endian, as the reader expects. It has to be in place before the CRC
  // below is computed over it.
  for (int i = 0; i < 8; ++i) record[i] = static_cast<char>(static_cast<std::uint64_t>(now) >> (8 * i));
  const std::uint32_t crc = zip_crc32(record.data(), 124);
  for (int i = 0; i < 4; ++i) record[124 + i] = static_cast<char>(crc >> (8 * i));
  kvtest::write_file(path, record);
  // Time and CRC are both valid here, so only the missing zero byte can cause the record to be
  // refused.
  EXPECT_EQ(stats_ring_csv(path, "h\n", now), "h\n");
}

TEST(PrivacyAddPairing, KeyHexIdAndPassphraseInBothCases) {
  std::uint8_t key[32];
  // The bytes run from A0 to BF, so the hex text contains letters and its two cases differ.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  PrivacyList list;
  privacy_add_pairing(list, key, "0123456789abcdef");
  const std::string hex = kvcore::hex_encode(key, 32);
  const std::string pass = kvlink::srt_passphrase_text(key);
  ASSERT_EQ(pass.size(), 32u);
  auto up = [](std::string s) {
    // toupper is undefined for negative values, which a plain char can hold, hence the cast.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Compares the order too: the raw key once, then each text followed by its upper-case form,
  // seven strings in all.
  EXPECT_EQ(list, (PrivacyList{std::string(reinterpret_cast<char*>(key), 32), hex, up(hex), "0123456789abcdef",
                               "0123456789ABCDEF", pass, up(pass)}));
  // A zero key has no passphrase, an empty id adds nothing.
  std::uint8_t zero[32] = {};
  PrivacyList z;
  privacy_add_pairing(z, zero, "");
  EXPECT_EQ(z, (PrivacyList{std::string(32, '\0'), std::string(64, '0'), std::string(64, '0')}));
}

}  // namespace
}  // namespace kvsupport
