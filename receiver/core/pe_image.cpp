#include "receiver/core/pe_image.h"

#include <cstdio>
#include <cstring>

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

std::optional<PeVersion> pe_version(const PeSource& in) {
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

  // VS_VERSIONINFO: its length, the fixed part's length, the type, "VS_VERSION_INFO" in UTF-16,
  // padding to four bytes, then VS_FIXEDFILEINFO.
  static const char16_t kKey[] = u"VS_VERSION_INFO";
  constexpr std::size_t kKeyBytes = sizeof kKey;                  // with its closing zero
  constexpr std::size_t kFixedAt = (6 + kKeyBytes + 3) & ~std::size_t{3};
  constexpr std::size_t kNeed = kFixedAt + kFixedInfoSize;
  if (data_size < kNeed) return std::nullopt;
  const std::optional<std::uint64_t> at = h->file_offset(data_rva, static_cast<std::uint32_t>(kNeed));
  std::uint8_t v[kNeed];
  if (!at || !read_in(in, *at, v, sizeof v)) return std::nullopt;
  if (le16(v) < kNeed || le16(v) > data_size || le16(v + 2) < kFixedInfoSize) return std::nullopt;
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

}  // namespace kvcore
