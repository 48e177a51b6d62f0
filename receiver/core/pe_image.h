#pragma once
// Reading a Windows program file (PE) that arrived from elsewhere: its headers, the certificate
// table where its signature sits, and the version resource. Every offset the file gives is
// checked against the file's size before it is read, so a damaged or hostile file yields "not a
// program" or "no version", never a read outside it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvos {
class CheckedFile;
}

namespace kvcore {

// Where the bytes come from: a size and a reader of exactly n bytes at an offset (false when it
// could not). An open file in the update path; a string in tests.
struct PeSource {
  std::uint64_t size = 0;
  std::function<bool(std::uint64_t offset, void* data, std::size_t n)> read;
};
// A source over bytes in memory; `bytes` must outlive it.
PeSource pe_source_of(std::string_view bytes);
// A source over a checked open file (read at offsets, so the file that runs is the one read);
// `file` must outlive it.
PeSource pe_source_of(const kvos::CheckedFile& file);

struct PeSection {
  std::uint32_t virtual_address = 0, virtual_size = 0, raw_offset = 0, raw_size = 0;
};

struct PeHeaders {
  std::uint64_t checksum_offset = 0;        // the optional header's CheckSum field (4 bytes)
  std::uint64_t security_entry_offset = 0;  // the certificate table's data directory entry (8 bytes)
  std::uint32_t cert_offset = 0, cert_size = 0;  // the certificate table itself (file offset; 0: none)
  std::uint32_t resource_rva = 0, resource_size = 0;
  std::vector<PeSection> sections;
  // The file offset of `rva` with at least `n` bytes of the same section's raw data after it.
  std::optional<std::uint64_t> file_offset(std::uint64_t rva, std::uint32_t n) const;
};

// The headers of a PE32 or PE32+ file; nothing when it is not one (or its headers lie outside it).
std::optional<PeHeaders> pe_headers(const PeSource& in);

// The four halves of VS_FIXEDFILEINFO's file and product versions.
struct PeVersion {
  std::uint32_t file_ms = 0, file_ls = 0, product_ms = 0, product_ls = 0;
  // "major.minor.patch" of the product version (the high word of its low half is the patch).
  std::string product_text() const;
  std::string file_text() const;
};
// The version resource (RT_VERSION's first entry, VS_VERSIONINFO with its fixed part); nothing
// when the file has none or it is damaged.
std::optional<PeVersion> pe_version(const PeSource& in);

// The version resource's first language and code page (VarFileInfo/Translation) and the
// ProductName and FileDescription of that language's string table (trailing spaces and zeros
// trimmed; empty when missing). Nothing when the file has no readable version resource.
struct PeVersionStrings {
  bool has_translation = false;
  std::uint16_t language = 0, code_page = 0;
  std::string product_name, file_description;
};
std::optional<PeVersionStrings> pe_version_strings(const PeSource& in);

}  // namespace kvcore
