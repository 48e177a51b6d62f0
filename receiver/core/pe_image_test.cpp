// The PE reader on made and damaged files: the version resource, and nothing read outside the file.
#include "receiver/core/pe_image.h"

#include <gtest/gtest.h>

#include "receiver/core/pe_image_test_files.h"

namespace {

// A source that fails the test on any read outside the file.
kvcore::PeSource guarded(const std::string& bytes) {
  kvcore::PeSource s = kvcore::pe_source_of(bytes);
  // The lambda keeps a reference to `bytes`, so the string must outlive the source. A temporary
  // passed within one call expression lives until that expression ends, which covers the calls
  // below.
  s.read = [&bytes](std::uint64_t offset, void* data, std::size_t n) {
    EXPECT_LE(offset, bytes.size());
    // Taking the smaller of offset and size keeps the subtraction from wrapping when the offset is
    // past the end; the room left is then 0.
    EXPECT_LE(n, bytes.size() - std::min<std::uint64_t>(offset, bytes.size()));
    // An EXPECT records the failure but does not stop, so the range is tested again before memcpy.
    if (offset > bytes.size() || n > bytes.size() - offset) return false;
    std::memcpy(data, bytes.data() + offset, n);
    return true;
  };
  return s;
}

TEST(PeVersion, ReadsTheFixedFileAndProductVersions) {
  kvtest::PeSpec spec;
  spec.file_ms = 0x00010002;
  spec.file_ls = 0x00030004;
  spec.product_ms = 0x00000006;
  spec.product_ls = 0x000b0007;
  const std::string f = kvtest::make_pe(spec);
  const auto v = kvcore::pe_version(guarded(f));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->file_text(), "1.2.3");
  // 0x00000006 splits into 0 and 6, and the high word of 0x000b0007 is 11.
  EXPECT_EQ(v->product_text(), "0.6.11") << "the build number (low word) is not part of it";
  EXPECT_EQ(v->product_ls, 0x000b0007u);
  spec.version_resource = false;
  EXPECT_FALSE(kvcore::pe_version(guarded(kvtest::make_pe(spec))));
}

TEST(PeVersionStrings, ReadsTheNamesOfTheFirstTranslation) {
  kvtest::PeSpec spec;
  spec.product_name = "Korvanel  ";
  spec.file_description = "Korvanel Live PC update";
  const std::string f = kvtest::make_pe(spec);
  // make_pe returns an empty string when the version tree does not fit the 0x200-byte resource
  // section, so names made too long show up here.
  ASSERT_FALSE(f.empty());
  const auto s = kvcore::pe_version_strings(guarded(f));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->has_translation);
  EXPECT_EQ(s->language, 0x0409);
  EXPECT_EQ(s->code_page, 0x04b0);
  EXPECT_EQ(s->product_name, "Korvanel") << "trailing spaces and zeros go";
  EXPECT_EQ(s->file_description, "Korvanel Live PC update");
  ASSERT_TRUE(kvcore::pe_version(guarded(f))) << "the fixed part still reads";

  spec.table_key = "040704b0";  // a table of another language than the translation names
  // make_pe still writes 0409 and 04b0 as the translation, so no table matches it: a result comes
  // back, but its names are empty.
  const auto other = kvcore::pe_version_strings(guarded(kvtest::make_pe(spec)));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->product_name.empty());

  const auto bare = kvcore::pe_version_strings(guarded(kvtest::make_pe(kvtest::PeSpec{})));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->has_translation);

  // Every length word of the tree damaged in turn: no read outside, no crash.
  const kvtest::PeLayout l;
  // Blocks start on 4-byte boundaries, so a step of 2 meets each length. 0x7fff is far more than
  // the 0x200-byte section holds, and 400 bytes cover this file's whole tree of 364.
  for (std::size_t at = l.version_info; at + 2 <= f.size() && at < l.version_info + 400; at += 2) {
    std::string d = f;
    d[at] = '\xff';
    d[at + 1] = '\x7f';
    (void)kvcore::pe_version_strings(guarded(d));
  }
}

TEST(PeVersion, DamagedFilesGiveNoVersionAndNoReadOutside) {
  const kvtest::PeLayout l;
  const std::string good = kvtest::make_pe();
  const std::size_t r = l.rsrc, v = l.version_info, o = l.optional_header;
  // The row with 65535 entries needs two writes: its id also changes from 16 to 17, or the first
  // entry would match and the count would not matter. That count asks for 16 + 65535 * 8 bytes in
  // a 512-byte section.
  struct Case {
    const char* what;
    std::size_t at;  // where `value` is written (bytes wide); SIZE_MAX: the file is cut to `value` bytes
    std::uint64_t value;
    int bytes;
    std::size_t at2 = 0;  // a second field written (0: none), four bytes wide
    std::uint32_t value2 = 0;
  } cases[] = {
      {"cut inside the DOS header", SIZE_MAX, 40, 0},
      {"cut inside the PE headers", SIZE_MAX, 0x60, 0},
      {"cut inside the section table", SIZE_MAX, 0x160, 0},
      {"cut inside the resources", SIZE_MAX, r + 60, 0},
      {"cut inside the version", SIZE_MAX, v + 50, 0},
      {"no MZ", 0, 'X', 1},
      {"PE header past the end", 0x3c, 0xfffffff0u, 4},
      {"no PE signature", 0x40, 'X', 1},
      {"unknown optional header", o, 0x999, 2},
      {"more directories than the header holds", o + 108, 17, 4},
      {"optional header claims to be longer than the file", 0x54, 0xffff, 2},
      {"too many sections", 0x46, 0xffff, 2},
      {"resources at an address no section holds", o + 112 + 16, 0x9000, 4},
      {"resources at the last byte of a section", o + 112 + 16, 0x2000 + 0x1ff, 4},
      {"section raw data past the end", l.section_table + 40 + 20, 0xfffffe00u, 4},
      {"a directory entry past its section", r + 20, 0x80000000u | 0x7ffffff0u, 4},
      {"65535 entries, none of them the version", r + 14, 0xffff, 2, r + 16, 17},
      {"the data entry where a directory should be", r + 20, 72, 4},
      {"a directory where the data entry should be", r + 48 + 20, 0x80000000u | 0, 4},
      {"data past its section", r + 72, 0x2000 + 0x1f0, 4},
      {"data at an address far out", r + 72, 0xffffff00u, 4},
      {"data smaller than the fixed part", r + 76, 20, 4},
      {"a length longer than the data", v, 0xffff, 2},
      {"no fixed part", v + 2, 0, 2},
      {"another key", v + 6, 'X', 2},
      {"wrong signature", v + 40, 0x12345678, 4},
      {"no version type", r + 16, 24, 4},
  };
  for (const Case& c : cases) {
    std::string f = good;
    if (c.at == SIZE_MAX) f.resize(c.value);
    else kvtest::pe_put(f, c.at, c.value, c.bytes);
    // Offset 0 can mean "none" because no row needs a second write there, while `at` may be 0, as
    // in the row that overwrites the M.
    if (c.at2) kvtest::pe_put(f, c.at2, c.value2, 4);
    EXPECT_FALSE(kvcore::pe_version(guarded(f))) << c.what;
  }
  EXPECT_TRUE(kvcore::pe_version(guarded(good)));
  EXPECT_FALSE(kvcore::pe_version(guarded(""))) << "empty";
}

TEST(PeHeaders, FindTheChecksumAndTheCertificateEntry) {
  const kvtest::PeLayout l;
  std::string f = kvtest::make_pe();
  // Entry 4 of the data directories starts at 4 * 8 = 32. The file is 0x600 bytes long, so this
  // table would begin just past its end; pe_headers is expected to report the entry as it stands.
  kvtest::pe_put(f, l.optional_header + 112 + 32, 0x600, 4);
  kvtest::pe_put(f, l.optional_header + 112 + 36, 0x40, 4);
  const auto h = kvcore::pe_headers(guarded(f));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->checksum_offset, l.optional_header + 64);
  EXPECT_EQ(h->security_entry_offset, l.optional_header + 112 + 32);
  EXPECT_EQ(h->cert_offset, 0x600u);
  EXPECT_EQ(h->cert_size, 0x40u);
  ASSERT_EQ(h->sections.size(), 2u);
  // 0x2010 lies 0x10 into .rsrc, whose raw data starts at 0x400, giving 0x410. At 0x21f8 only 8
  // bytes of the section remain, short of 16.
  EXPECT_EQ(h->file_offset(0x2010, 16), std::optional<std::uint64_t>(0x410));
  EXPECT_FALSE(h->file_offset(0x21f8, 16)) << "runs past the section";
  // A file with four directories has no certificate entry.
  kvtest::pe_put(f, l.optional_header + 108, 4, 4);
  // Entries 0 to 3 remain, so entry 4 falls outside the count although its bytes are still in the
  // file.
  const auto few = kvcore::pe_headers(guarded(f));
  ASSERT_TRUE(few);
  EXPECT_EQ(few->security_entry_offset, 0u);
}

}  // namespace
