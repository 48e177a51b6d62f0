#include "receiver/core/pe_image.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "platform/checked_file.h"
#include "receiver/core/text.h"

namespace kvcore {
namespace {

constexpr std::uint32_t kMaxSections = 96;  // the loader's own limit
constexpr std::uint16_t kPe32 = 0x10b, kPe32Plus = 0x20b;
constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr std::size_t kFixedInfoSize = 52;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads n bytes at `offset` when they lie wholly inside the file.
bool read_in(const PeSource& in, std::uint64_t offset, void* data, std::size_t n) {
  if (!in.read || offset > in.size || n > in.size - offset) return false;
  return n == 0 || in.read(offset, data, n);
}

}  // namespace

PeSource pe_source_of(std::string_view bytes) {
  PeSource s;
  s.size = bytes.size();
  s.read = [bytes](std::uint64_t offset, void* data, std::size_t n) {
    if (offset > bytes.size() || n > bytes.size() - offset) return false;
    std::memcpy(data, bytes.data() + offset, n);
    return true;
  };
  return s;
}

std::optional<std::uint64_t> PeHeaders::file_offset(std::uint64_t rva, std::uint32_t n) const {
  for (const PeSection& s : sections) {
    if (rva < s.virtual_address) continue;
    const std::uint64_t into = rva - s.virtual_address;
    if (into + n > s.raw_size) continue;
    return static_cast<std::uint64_t>(s.raw_offset) + into;
  }
  return std::nullopt;
}

std::optional<PeHeaders> pe_headers(const PeSource& in) {
  std::uint8_t dos[64];
  if (!read_in(in, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  const std::uint64_t pe = le32(dos + 0x3c);
  std::uint8_t coff[24];
  if (!read_in(in, pe, coff, sizeof coff) || std::memcmp(coff, "PE\0\0", 4) != 0) return std::nullopt;
  const std::uint32_t section_count = le16(coff + 6);
  const std::uint32_t optional_size = le16(coff + 20);
  if (section_count > kMaxSections || optional_size < 2) return std::nullopt;
  std::vector<std::uint8_t> opt(optional_size);
  const std::uint64_t opt_at = pe + sizeof coff;
  if (!read_in(in, opt_at, opt.data(), opt.size())) return std::nullopt;
  const std::uint16_t magic = le16(opt.data());
  std::size_t count_at, dirs_at;
  if (magic == kPe32) {
    count_at = 92;
    dirs_at = 96;
  } else if (magic == kPe32Plus) {
    count_at = 108;
    dirs_at = 112;
  } else {
    return std::nullopt;
  }
  if (opt.size() < dirs_at) return std::nullopt;
  const std::uint32_t dir_count = le32(opt.data() + count_at);
  // The data directories the file claims must sit inside its optional header.
  const std::uint64_t dirs_fit = (opt.size() - dirs_at) / 8;
  if (dir_count > dirs_fit) return std::nullopt;

  PeHeaders h;
  h.checksum_offset = opt_at + 64;
  auto dir = [&](std::uint32_t index, std::uint32_t* a, std::uint32_t* b) {
    if (index >= dir_count) return;
    *a = le32(opt.data() + dirs_at + 8 * index);
    *b = le32(opt.data() + dirs_at + 8 * index + 4);
  };
  dir(2, &h.resource_rva, &h.resource_size);
  if (dir_count > 4) {
    h.security_entry_offset = opt_at + dirs_at + 8 * 4;
    dir(4, &h.cert_offset, &h.cert_size);
  }
  const std::uint64_t table_at = opt_at + optional_size;
  std::vector<std::uint8_t> table(static_cast<std::size_t>(section_count) * 40);
  if (!read_in(in, table_at, table.data(), table.size())) return std::nullopt;
  for (std::uint32_t i = 0; i < section_count; ++i) {
    const std::uint8_t* e = table.data() + 40 * i;
    PeSection s;
    s.virtual_size = le32(e + 8);
    s.virtual_address = le32(e + 12);
    s.raw_size = le32(e + 16);
    s.raw_offset = le32(e + 20);
    // A section's raw data past the end of the file is cut to what the file holds.
    if (s.raw_offset >= in.size) s.raw_size = 0;
    else if (s.raw_size > in.size - s.raw_offset) s.raw_size = static_cast<std::uint32_t>(in.size - s.raw_offset);
    h.sections.push_back(s);
  }
  return h;
}

std::string PeVersion::product_text() const {
  char text[40];
  std::snprintf(text, sizeof text, "%u.%u.%u", product_ms >> 16, product_ms & 0xffff, product_ls >> 16);
  return text;
}

std::string PeVersion::file_text() const {
  char text[40];
  std::snprintf(text, sizeof text, "%u.%u.%u", file_ms >> 16, file_ms & 0xffff, file_ls >> 16);
  return text;
}

namespace {

// Where the version resource's data lies: its file offset and size, checked to lie inside one
// section of the file.
struct VersionData {
  std::uint64_t at = 0;
  std::uint32_t size = 0;
  bool whole = false;  // all `size` bytes lie inside the section (else only the first `at_least`)
};

std::optional<VersionData> version_data(const PeSource& in, std::uint32_t at_least) {
  const std::optional<PeHeaders> h = pe_headers(in);
  if (!h || h->resource_rva == 0) return std::nullopt;
  // One level of the resource tree: the entry with `id` (any entry when id is 0), as an offset
  // from the tree's start, and whether it leads to a further directory.
  struct Entry {
    std::uint32_t offset;
    bool directory;
  };
  auto find = [&](std::uint32_t dir, std::uint32_t id, bool any) -> std::optional<Entry> {
    const std::uint64_t base = std::uint64_t{h->resource_rva} + dir;
    const std::optional<std::uint64_t> at = h->file_offset(base, 16);
    if (!at) return std::nullopt;
    std::uint8_t head[16];
    if (!read_in(in, *at, head, sizeof head)) return std::nullopt;
    const std::uint32_t named = le16(head + 12), ids = le16(head + 14);
    for (std::uint32_t i = 0; i < named + ids; ++i) {
      std::uint8_t e[8];
      const std::optional<std::uint64_t> eat = h->file_offset(base + 16 + 8 * std::uint64_t{i}, 8);
      if (!eat || !read_in(in, *eat, e, sizeof e)) return std::nullopt;
      const std::uint32_t name = le32(e), to = le32(e + 4);
      if (any || (!(name & 0x80000000u) && name == id)) return Entry{to & 0x7fffffffu, (to & 0x80000000u) != 0};
    }
    return std::nullopt;
  };
  const auto type = find(0, kRtVersion, false);
  if (!type || !type->directory) return std::nullopt;
  const auto name = find(type->offset, 0, true);
  if (!name || !name->directory) return std::nullopt;
  const auto lang = find(name->offset, 0, true);
  if (!lang || lang->directory) return std::nullopt;
  std::uint8_t data_entry[16];
  const std::optional<std::uint64_t> de = h->file_offset(std::uint64_t{h->resource_rva} + lang->offset, 16);
  if (!de || !read_in(in, *de, data_entry, sizeof data_entry)) return std::nullopt;
  const std::uint32_t data_rva = le32(data_entry), data_size = le32(data_entry + 4);

  if (data_size < at_least) return std::nullopt;
  const std::optional<std::uint64_t> at = h->file_offset(data_rva, at_least);
  if (!at) return std::nullopt;
  return VersionData{*at, data_size, h->file_offset(data_rva, data_size).has_value()};
}

}  // namespace

std::optional<PeVersion> pe_version(const PeSource& in) {
  // VS_VERSIONINFO: its length, the fixed part's length, the type, "VS_VERSION_INFO" in UTF-16,
  // padding to four bytes, then VS_FIXEDFILEINFO.
  static const char16_t kKey[] = u"VS_VERSION_INFO";
  constexpr std::size_t kKeyBytes = sizeof kKey;                  // with its closing zero
  constexpr std::size_t kFixedAt = (6 + kKeyBytes + 3) & ~std::size_t{3};
  constexpr std::size_t kNeed = kFixedAt + kFixedInfoSize;
  const std::optional<VersionData> d = version_data(in, static_cast<std::uint32_t>(kNeed));
  std::uint8_t v[kNeed];
  if (!d || !read_in(in, d->at, v, sizeof v)) return std::nullopt;
  if (le16(v) < kNeed || le16(v) > d->size || le16(v + 2) < kFixedInfoSize) return std::nullopt;
  for (std::size_t i = 0; i < kKeyBytes / 2; ++i)
    if (le16(v + 6 + 2 * i) != static_cast<std::uint16_t>(kKey[i])) return std::nullopt;
  const std::uint8_t* fixed = v + kFixedAt;
  if (le32(fixed) != kFixedInfoSignature) return std::nullopt;
  PeVersion out;
  out.file_ms = le32(fixed + 8);
  out.file_ls = le32(fixed + 12);
  out.product_ms = le32(fixed + 16);
  out.product_ls = le32(fixed + 20);
  return out;
}

namespace {

// One block of the version tree: wLength, wValueLength, wType, a UTF-16 key with its zero, padding
// to four bytes, the value, padding, then the children up to wLength.
struct VersionBlock {
  std::size_t begin = 0, end = 0;  // within the data
  std::u16string key;
  std::size_t value = 0, value_bytes = 0, children = 0;
};

std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

std::optional<VersionBlock> version_block(const std::vector<std::uint8_t>& d, std::size_t at, std::size_t limit) {
  if (at + 6 > limit) return std::nullopt;
  VersionBlock b;
  b.begin = at;
  const std::size_t length = le16(&d[at]);
  if (length < 6 || at + length > limit) return std::nullopt;
  b.end = at + length;
  const std::size_t value_length = le16(&d[at + 2]);
  const bool text = le16(&d[at + 4]) == 1;
  std::size_t i = at + 6;
  for (;;) {
    if (i + 2 > b.end) return std::nullopt;
    const char16_t c = static_cast<char16_t>(le16(&d[i]));
    i += 2;
    if (c == 0) break;
    b.key.push_back(c);
  }
  b.value = align4(i);
  b.value_bytes = text ? value_length * 2 : value_length;
  if (b.value > b.end || b.value_bytes > b.end - b.value) {
    b.value = b.end;
    b.value_bytes = 0;
  }
  b.children = std::min(align4(b.value + b.value_bytes), b.end);
  return b;
}

template <typename Each>
void version_children(const std::vector<std::uint8_t>& d, const VersionBlock& parent, Each&& each) {
  std::size_t at = parent.children;
  while (at < parent.end) {
    const std::optional<VersionBlock> b = version_block(d, at, parent.end);
    if (!b) return;
    each(*b);
    at = align4(b->end);
  }
}

std::string version_text(const std::vector<std::uint8_t>& d, const VersionBlock& b) {
  std::u16string t;
  for (std::size_t i = b.value; i + 2 <= b.value + b.value_bytes; i += 2) t.push_back(static_cast<char16_t>(le16(&d[i])));
  while (!t.empty() && (t.back() == u' ' || t.back() == 0)) t.pop_back();
  return utf8_from_wide(t);
}

}  // namespace

std::optional<PeVersionStrings> pe_version_strings(const PeSource& in) {
  constexpr std::uint32_t kLimit = 65536;
  const std::optional<VersionData> where = version_data(in, 6);
  if (!where || !where->whole || where->size > kLimit) return std::nullopt;
  std::vector<std::uint8_t> d(where->size);
  if (!read_in(in, where->at, d.data(), d.size())) return std::nullopt;
  const std::optional<VersionBlock> root = version_block(d, 0, d.size());
  if (!root || root->key != u"VS_VERSION_INFO") return std::nullopt;
  PeVersionStrings out;
  struct Table {
    std::u16string key;
    VersionBlock block;
  };
  std::vector<Table> tables;
  version_children(d, *root, [&](const VersionBlock& b) {
    if (b.key == u"VarFileInfo") {
      version_children(d, b, [&](const VersionBlock& var) {
        if (var.key == u"Translation" && !out.has_translation && var.value_bytes >= 4) {
          out.has_translation = true;
          out.language = le16(&d[var.value]);
          out.code_page = le16(&d[var.value + 2]);
        }
      });
    } else if (b.key == u"StringFileInfo") {
      version_children(d, b, [&](const VersionBlock& table) { tables.push_back({ascii_lower_wide(table.key), table}); });
    }
  });
  if (!out.has_translation) return out;
  char key[16];
  std::snprintf(key, sizeof key, "%04x%04x", out.language, out.code_page);
  const std::u16string wanted = wide_from_utf8(key);
  for (const Table& t : tables) {
    if (t.key != wanted) continue;
    version_children(d, t.block, [&](const VersionBlock& s) {
      if (s.key == u"ProductName" && out.product_name.empty()) out.product_name = version_text(d, s);
      if (s.key == u"FileDescription" && out.file_description.empty()) out.file_description = version_text(d, s);
    });
    break;
  }
  return out;
}

PeSource pe_source_of(const kvos::CheckedFile& file) {
  PeSource s;
  const std::int64_t size = file.size();
  s.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  s.read = [&file](std::uint64_t offset, void* data, std::size_t n) {
    return file.read_at(offset, data, n) == static_cast<std::int64_t>(n);
  };
  return s;
}

}  // namespace kvcore
