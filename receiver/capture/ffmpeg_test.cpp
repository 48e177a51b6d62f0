#include "receiver/capture/ffmpeg.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/dynamic_library.h"
#include "platform/ffmpeg_files.h"
#include "platform/file.h"
#include "platform/program.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvcapture {
namespace {

bool upper_hex(const std::string& s) {
  return s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// "FFmpeg <one of the system's libsrt files>: <n> bytes, SHA-256 <12 digits>... (loaded)" as the
// first line.
bool is_loaded_srt_line(const std::string& out) {
  const std::string line = out.substr(0, out.find('\n'));
  std::size_t colon = std::string::npos;
  for (const std::string& name : kvos::srt_library_files())
    if (line.rfind("FFmpeg " + name + ": ", 0) == 0) colon = 7 + name.size();
  const auto sha = line.find(" bytes, SHA-256 ");
  if (colon == std::string::npos || sha == std::string::npos || sha < colon + 2) return false;
  const std::string size = line.substr(colon + 2, sha - colon - 2);
  const std::string rest = line.substr(sha + 16);
  return !size.empty() && size.find_first_not_of("0123456789") == std::string::npos && rest.size() == 12 + 12 &&
         upper_hex(rest.substr(0, 12)) && rest.substr(12) == "... (loaded)";
}

// The folder the loader's own search takes FFmpeg from (the system's libraries on Linux, the
// program's folder on Windows).
std::string system_lib(const std::string& name) {
  static const std::string folder = [] {
    EXPECT_TRUE(load_ffmpeg(""));
    return kvos::folder_of_path(kvos::DynamicLibrary::loaded_path(avutil_file_name()));
  }();
  return folder + "/" + name;
}

// A library put into a test's folder under a name: linked, or copied where links cannot be made
// (Wine 8 makes none); what is tested is the folder's content.
void place(const std::string& library, const std::string& as) {
  if (kvtest::symlinks_supported()) {
    kvtest::make_symlink(library, as);
  } else {
    const std::string bytes = kvtest::read_file(library);
    ASSERT_FALSE(bytes.empty()) << library;
    kvtest::write_file(as, bytes);
  }
}

// Start-up's FFmpeg step in its own process: exit code and everything it printed.
struct ProbeRun {
  int code = -1;
  std::string output;
};
ProbeRun run_probe(const std::string& folder, const std::string& mode = "--startup") {
  kvtest::Child child({KV_FFMPEG_STARTUP_PROBE, mode, folder}, {}, kvtest::ErrorStream::into_output);
  ProbeRun run;
  while (auto line = child.read_line(20000)) run.output += *line + "\n";
  run.code = child.wait(20000);
  return run;
}

TEST(FfmpegLoad, ResolvesEveryEntryPointFromTheSystemSearch) {
  ASSERT_TRUE(load_ffmpeg(""));
  const FFDecode& t = ffdecode();
  const void* const* slots = reinterpret_cast<const void* const*>(&t);
  for (std::size_t i = 0; i < sizeof(FFDecode) / sizeof(void*); ++i) EXPECT_NE(slots[i], nullptr) << "entry " << i;
  FF mux = load_mux_table();
  EXPECT_TRUE(mux.complete());
  EXPECT_EQ(ffmpeg_error_text(AVERROR(ENOENT)), "No such file or directory");
  EXPECT_EQ(ffmpeg_error_text(AVERROR_EOF), "End of file");
  EXPECT_LE(ffmpeg_error_text(-123456).size(), 127u);
}

TEST(FfmpegLoad, MuxTableIsAllOrNothing) {
  FF empty;
  EXPECT_FALSE(empty.complete());
  ASSERT_TRUE(load_ffmpeg(""));
  FF one_missing = load_mux_table();
  one_missing.av_write_trailer = nullptr;
  EXPECT_FALSE(one_missing.complete());
}

TEST(FfmpegLoad, FolderFailuresExitWithCodeThreeAndNameTheFolder) {
  kvtest::TempDir dir;
  place(system_lib(avutil_file_name()), dir.file(avutil_file_name()));
  place(system_lib(avcodec_file_name()), dir.file(avcodec_file_name()));
  EXPECT_FALSE(load_ffmpeg(dir.path()));  // no libavformat in the folder
  EXPECT_EQ(ffmpeg_load_failure_text(dir.path()), "FFmpeg DLLs not found in " + dir.path() + "\n");

  ProbeRun missing = run_probe(dir.path());
  EXPECT_EQ(missing.code, k_ffmpeg_exit_code);
  EXPECT_EQ(missing.output, "FFmpeg DLLs not found in " + dir.path() + "\n");

  // Another release's file name is not tried.
  place(system_lib(avformat_file_name()), dir.file(kvos::ffmpeg_library_file("avformat", 99)));
  EXPECT_FALSE(load_ffmpeg(dir.path()));
  EXPECT_EQ(run_probe(dir.path()).code, k_ffmpeg_exit_code);

  // A library of the right name without the entry points.
  place(KV_FAKE_FFMPEG_LIB, dir.file(avformat_file_name()));
  ASSERT_TRUE(load_ffmpeg(""));
  EXPECT_FALSE(load_ffmpeg(dir.path()));
  EXPECT_NE(ffdecode().avformat_alloc_context, nullptr) << "a failed load keeps the table in use";
  ProbeRun no_symbols = run_probe(dir.path());
  EXPECT_EQ(no_symbols.code, k_ffmpeg_exit_code);
  EXPECT_EQ(no_symbols.output, "FFmpeg DLLs not found in " + dir.path() + "\n");
  // The muxing table from such libraries is empty, not partly filled.
  ProbeRun mux = run_probe(dir.path(), "--mux-only");
  EXPECT_EQ(mux.code, 0);
  EXPECT_EQ(mux.output, "mux table empty, 0 set\n");
}

TEST(FfmpegLoad, CompleteFolderLoadsAndPrintsTheSrtInventory) {
  kvtest::TempDir dir;
  for (const auto& name : {avutil_file_name(), avcodec_file_name(), avformat_file_name()})
    place(system_lib(name), dir.file(name));
  // libsrt beside them where the system keeps it there: Windows looks for a DLL's own imports in
  // the DLL's folder, not the program's.
  for (const auto& name : kvos::srt_library_files())
    if (kvtest::exists(system_lib(name))) place(system_lib(name), dir.file(name));
  ProbeRun run = run_probe(dir.path());
  EXPECT_EQ(run.code, 0) << run.output;
  // libavformat brings libsrt in with it.
  EXPECT_EQ(run.output.rfind("step: FFmpeg loaded\n", 0), 0u) << run.output;
  EXPECT_TRUE(is_loaded_srt_line(run.output.substr(run.output.find('\n') + 1))) << run.output;
  EXPECT_NE(run.output.find("mux table complete, 16 set\n"), std::string::npos);
  EXPECT_EQ(run_probe("").code, 0);
}

TEST(FfmpegInventory, BesideNotLoadedAndMissing) {
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("libsrt-test.so.1"), "abc");
  EXPECT_EQ(ffmpeg_inventory("FFmpeg libsrt-test.so.1", "libsrt-test.so.1", dir.path()),
            "FFmpeg libsrt-test.so.1: 3 bytes, SHA-256 BA7816BF8F01... (beside FFmpeg, not loaded yet)");
  EXPECT_EQ(ffmpeg_inventory("FFmpeg libsrt.so.9", "libsrt.so.9", dir.path()), "FFmpeg libsrt.so.9: not found or not readable");
  // The line is cut at its buffer.
  EXPECT_EQ(ffmpeg_inventory(std::string(300, 'x'), "none.so", dir.path()).size(), 159u);
}

TEST(FfmpegInventory, HashesUpToSixtyFourMebibytes) {
  kvtest::TempDir dir;
  auto sized = [&](const std::string& name, std::uint64_t size) {
    kvos::OpenOptions o;
    o.write = true;
    o.create = kvos::Create::create_always;
    kvos::File f = kvos::File::open(dir.file(name), o);
    EXPECT_TRUE(f && f.truncate(size));
    return dir.file(name);
  };
  FileDigest limit = file_sha256(sized("limit", k_inventory_max_bytes));
  EXPECT_TRUE(limit.ok);
  EXPECT_EQ(limit.size, k_inventory_max_bytes);
  EXPECT_EQ(limit.digits.size(), 12u);
  EXPECT_TRUE(upper_hex(limit.digits));
  EXPECT_FALSE(file_sha256(sized("over", k_inventory_max_bytes + 1)).ok);
  EXPECT_FALSE(file_sha256(dir.path()).ok);  // a folder is not a library
}

}  // namespace
}  // namespace kvcapture
