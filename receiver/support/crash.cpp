/*
 * Leaves a trace of a fatal signal and later tells whether the last run ended in one. crash_setup
 * works out names, time offset and processor count in advance, keeps them in file-level buffers
 * and installs the handler last. On a crash the handler prints its line, forms the dump path,
 * gathers the facts and has crash_dump_build lay them out in a stack buffer, which goes to the
 * file in one write. Apart from that, clean_exit_marker stamps a file at an orderly end, and
 * crash_since_clean_exit compares its write time with the newest dump's.
 */
#include "receiver/support/crash.h"

#include <cstring>

#include "platform/crash_signals.h"
#include "platform/file.h"
#include "platform/program.h"
#include "receiver/core/files.h"
#include "receiver/core/paths.h"
#include "receiver/core/text.h"

namespace kvsupport {
namespace {

// Limits the whole path, suffix included and terminating zero excluded, which is why the path
// buffers have one byte more.
constexpr std::size_t k_max_dump_path = 323;
constexpr unsigned k_watchdog_seconds = 15;

// Everything the handler needs, laid out at set-up so that the handler only copies bytes.
std::string g_name;
char g_folder_line[k_max_dump_path + 64];  // "CRASH 0x%08X: writing a minidump to <folder>\n" tail
std::size_t g_folder_line_len = 0;
char g_path_prefix[k_max_dump_path + 1];  // "<folder>/crash-<name>-"
std::size_t g_path_prefix_len = 0;
std::int32_t g_utc_offset = 0;
unsigned g_processors = 1;

// The put functions store the lowest byte first whatever the host's byte order, and p needs no
// alignment: 0xA793 becomes 93 A7.
void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Digits of v, zero-padded to `width`, at p.
void put_decimal(char* p, unsigned v, int width) {
  // Filled from the right, so 7 at width 2 gives "07"; digits beyond the width are dropped from
  // the left.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The dump path of a crash at `unix_s` into buf (room for k_max_dump_path + 1); its length, or 0.
std::size_t dump_path_into(char* buf, const char* prefix, std::size_t prefix_len, std::int64_t unix_s,
                           std::int32_t offset) {
  const std::size_t len = prefix_len + 19;  // YYYYMMDD-hhmmss.dmp
  // An empty prefix is how crash_setup says that no dump fits. The longest prefix accepted is 304
  // characters, as 304 + 19 = 323.
  if (prefix_len == 0 || len > k_max_dump_path) return 0;
  const kvcore::CivilTime t = kvcore::civil_from_unix(unix_s + offset);
  std::memcpy(buf, prefix, prefix_len);
  char* p = buf + prefix_len;
  // Clamping and the remainder keep the year at four digits and non-negative, so the cast to
  // unsigned cannot wrap.
  put_decimal(p, static_cast<unsigned>(t.year < 0 ? 0 : t.year % 10000), 4);
  put_decimal(p + 4, t.month, 2);
  put_decimal(p + 6, t.day, 2);
  p[8] = '-';
  put_decimal(p + 9, t.hour, 2);
  put_decimal(p + 11, t.minute, 2);
  put_decimal(p + 13, t.second, 2);
  std::memcpy(p + 15, ".dmp", 4);
  buf[len] = 0;
  return len;
}

// Works from stack buffers and the prepared globals alone. Keep allocation, locks and std::string
// out of here: the signal may have struck inside the allocator, and g_name is left untouched for
// that reason.
void crash_handler(const kvos::CrashInfo& info) {
  // The line first, so that a dump that cannot be written still leaves a trace.
  char line[sizeof g_folder_line + 32];
  static const char hex[] = "0123456789ABCDEF";
  std::memcpy(line, "CRASH 0x", 8);
  const auto code = static_cast<std::uint32_t>(info.signal);
  // Takes four bits at a time from the top, shifting by 28 down to 0, so signal 11 prints as
  // 0000000B. The prepared tail then starts at 8 + 8 = 16.
  for (int i = 0; i < 8; ++i) line[8 + i] = hex[(code >> (28 - 4 * i)) & 0xF];
  std::memcpy(line + 16, g_folder_line, g_folder_line_len);
  kvos::crash_stderr(line, 16 + g_folder_line_len);

  const std::int64_t now = kvos::crash_unix_seconds();
  char path[k_max_dump_path + 1];
  if (dump_path_into(path, g_path_prefix, g_path_prefix_len, now, g_utc_offset) == 0) return;
  const int fd = kvos::crash_file_create(path);
  if (fd < 0) return;
  CrashDumpFacts facts;
  facts.signal = info.signal;
  facts.fault_address = info.fault_address;
  facts.thread_id = info.thread_id;
  facts.time_unix = static_cast<std::uint32_t>(now);
  facts.processors = g_processors;
  // Borrowed, not copied: info must stay valid until crash_dump_build returns. Null gives the
  // shorter dump without a context.
  facts.amd64 = info.has_amd64_registers ? info.amd64 : nullptr;
  facts.eflags = info.eflags;
  facts.cs = info.cs;
  facts.fs = info.fs;
  facts.gs = info.gs;
  unsigned char dump[k_crash_dump_size];
  const std::size_t n = crash_dump_build(facts, dump);
  kvos::crash_file_write(fd, dump, n);
  kvos::crash_file_close(fd);
}

// The minidump layout (all little-endian): header, stream directory, then the streams.
constexpr std::uint32_t k_header_size = 32;
constexpr std::uint32_t k_streams = 3;
constexpr std::uint32_t k_dir_rva = k_header_size;
// Each block starts where the one before it ends: 68 + 52 = 120 for the exception stream. A change
// of one size moves everything behind it, and k_exception_rva and k_context_rva are plain numbers
// that must be adjusted by hand.
constexpr std::uint32_t k_thread_list_rva = k_dir_rva + 12 * k_streams;    // 68
constexpr std::uint32_t k_thread_list_size = 4 + 48;
constexpr std::uint32_t k_exception_rva = 120;
constexpr std::uint32_t k_exception_size = 168;
constexpr std::uint32_t k_system_rva = k_exception_rva + k_exception_size;  // 288
constexpr std::uint32_t k_system_size = 56;
constexpr std::uint32_t k_empty_string_rva = k_system_rva + k_system_size;  // 344: an empty service-pack text
constexpr std::uint32_t k_context_rva = 352;
constexpr std::uint32_t k_context_size = 1232;  // the x64 CONTEXT record
static_assert(k_context_rva + k_context_size <= k_crash_dump_size);

constexpr std::uint32_t k_thread_list_stream = 3;
constexpr std::uint32_t k_exception_stream = 6;
constexpr std::uint32_t k_system_info_stream = 7;

}  // namespace

std::size_t crash_dump_build(const CrashDumpFacts& f, unsigned char* out) {
  const bool regs = f.amd64 != nullptr;
  const std::uint32_t context_size = regs ? k_context_size : 0;
  const std::uint32_t context_rva = regs ? k_context_rva : 0;
  const std::size_t total = regs ? k_context_rva + k_context_size : k_context_rva;
  // Every field not set below counts as zero, the empty service-pack text included, so the caller
  // need not clear the buffer. Without registers the dump ends at 352 bytes, with them at 352 +
  // 1232 = 1584.
  std::memset(out, 0, total);
  // Header: "MDMP", version 42899 (0xA793), stream count and directory, time stamp, flags 0 (normal).
  std::memcpy(out, "MDMP", 4);
  put32(out + 4, 0xA793);
  put32(out + 8, k_streams);
  put32(out + 12, k_dir_rva);
  put32(out + 20, f.time_unix);
  put64(out + 24, 0);
  // Directory: type, size, offset of each stream.
  const std::uint32_t dir[k_streams][3] = {{k_thread_list_stream, k_thread_list_size, k_thread_list_rva},
                                           {k_exception_stream, k_exception_size, k_exception_rva},
                                           {k_system_info_stream, k_system_size, k_system_rva}};
  for (std::uint32_t i = 0; i < k_streams; ++i) {
    put32(out + k_dir_rva + 12 * i, dir[i][0]);
    put32(out + k_dir_rva + 12 * i + 4, dir[i][1]);
    put32(out + k_dir_rva + 12 * i + 8, dir[i][2]);
  }
  // Thread list: one thread, the crashing one; no stack memory is carried.
  unsigned char* t = out + k_thread_list_rva;
  put32(t, 1);
  put32(t + 4, f.thread_id);
  if (regs) put64(t + 4 + 24, f.amd64[4]);  // the stack's start: rsp
  // Size and offset are both zero without registers, so a reader does not look for a context past
  // the end of the file.
  put32(t + 4 + 40, context_size);
  put32(t + 4 + 44, context_rva);
  // Exception stream: the thread, the signal as code, the fault address, the context.
  unsigned char* e = out + k_exception_rva;
  put32(e, f.thread_id);
  put32(e + 8, static_cast<std::uint32_t>(f.signal));
  put64(e + 8 + 16, f.fault_address);
  put32(e + 8 + 152, context_size);
  put32(e + 8 + 156, context_rva);
  // System information: the processor kind and count; platform id 0x8201 says Linux.
  unsigned char* s = out + k_system_rva;
#if defined(__x86_64__)
  put16(s, 9);  // AMD64
#elif defined(__aarch64__)
  put16(s, 12);  // ARM64
#else
  put16(s, 0xFFFF);
#endif
  // The field is one byte: without the cap, 256 processors would be stored as 0.
  s[6] = static_cast<unsigned char>(f.processors > 255 ? 255 : f.processors);
  s[7] = 1;  // workstation
  put32(s + 20, 0x8201);
  // Points at four zero bytes, a string of length 0; an offset of 0 would make a reader take the
  // file header for the text.
  put32(s + 24, k_empty_string_rva);
  // Context: control and integer registers (CONTEXT_AMD64 | CONTEXT_CONTROL | CONTEXT_INTEGER).
  if (regs) {
    unsigned char* c = out + k_context_rva;
    put32(c + 0x30, 0x00100003);
    put16(c + 0x38, f.cs);
    put16(c + 0x3E, f.fs);
    put16(c + 0x40, f.gs);
    put32(c + 0x44, f.eflags);
    // The array must be in the record's own register order: rsp, index 4, lands at 0x98 and rip,
    // index 16, at 0xF8.
    for (int i = 0; i < 17; ++i) put64(c + 0x78 + 8 * i, f.amd64[i]);
  }
  return total;
}

std::string crash_dump_path(const std::string& folder, std::string_view name, std::int64_t unix_s,
                            std::int32_t utc_offset_s) {
  const std::string prefix = kvcore::path_join(folder, "crash-" + std::string(name) + "-");
  if (prefix.size() + 19 > k_max_dump_path) return {};
  char buf[k_max_dump_path + 1];
  // The same routine as in the handler, so a path predicted here matches the one a crash at that
  // second would use.
  const std::size_t n = dump_path_into(buf, prefix.data(), prefix.size(), unix_s, utc_offset_s);
  return std::string(buf, n);
}

void crash_set_name(std::string_view name) { g_name.assign(name); }

bool crash_setup(const std::string& folder) {
  if (folder.empty()) return false;
  kvos::make_dirs(folder);
  std::string name = g_name;
  // Falls back to what follows the last slash of the program's path, or the whole path if it has
  // none.
  if (name.empty()) {
    const std::string program = kvos::current_program_path();
    name = program.substr(program.find_last_of('/') == std::string::npos ? 0 : program.find_last_of('/') + 1);
  }
  const std::string prefix = kvcore::path_join(folder, "crash-" + name + "-");
  if (prefix.size() + 19 <= k_max_dump_path) {
    // Copied without a terminating zero; the length alone says how much is valid.
    std::memcpy(g_path_prefix, prefix.data(), prefix.size());
    g_path_prefix_len = prefix.size();
  } else {
    g_path_prefix_len = 0;  // no dump fits: the line is still printed
  }
  // Cutting the folder keeps the tail within its buffer: 24 + 323 + 1 = 348 of 387 bytes.
  const std::string tail = ": writing a minidump to " + folder.substr(0, k_max_dump_path) + "\n";
  std::memcpy(g_folder_line, tail.data(), tail.size());
  g_folder_line_len = tail.size();
  g_utc_offset = kvos::local_utc_offset_seconds();
  g_processors = kvos::processor_count();
  // Must stay last: a signal arriving once the handler is in place finds the buffers complete.
  return kvos::crash_signals_install(crash_handler, k_watchdog_seconds);
}

namespace {
std::string marker_name(std::string_view name) { return "clean-exit-" + std::string(name); }
}  // namespace

void clean_exit_marker(const std::string& folder, std::string_view name) {
  if (folder.empty()) return;
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_always;
  o.share = kvos::Share::read;
  o.no_follow = true;
  kvos::File f = kvos::File::open(kvcore::path_join(folder, marker_name(name)), o);
  if (!f) return;
  // The write time is the marker's whole message; the file itself stays empty.
  f.set_write_time_now();
  f.close();
}

std::uint64_t crash_since_clean_exit(const std::string& folder, std::string_view name, std::string_view dump_pattern) {
  if (folder.empty()) return 0;
  const std::vector<kvcore::FileEntry> dumps = kvcore::list_files(folder, dump_pattern);
  if (dumps.empty()) return 0;
  const std::vector<kvcore::FileEntry> markers = kvcore::list_files(folder, marker_name(name));
  // front() is taken as the newest entry, so this relies on list_files putting the latest first.
  // Equal times count as a clean exit.
  if (!markers.empty() && markers.front().write_time >= dumps.front().write_time) return 0;
  return dumps.front().write_time;
}

}  // namespace kvsupport
