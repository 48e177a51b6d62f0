/*
 * Checks two parts of the Be Right Back picture code. The first test drives one memory stream
 * through its reference count, reads, seeks, writes and size changes, each step relying on the
 * position and bytes the step before it left. The second works on the picture store inside a
 * temporary data folder: it saves a real JPEG, compares digest and file, then shows that refused
 * uploads leave the stored picture alone.
 */
#include "receiver/output/brb_picture.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "receiver/core/files.h"
#include "receiver/core/jpeg.h"
#include "receiver/core/sha.h"
#include "testing/temp_dir.h"

namespace {

using namespace kvbrbwic;

TEST(MemStream, MethodsFollowTheStreamTable) {
  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  MemStream* s = MemStream::create(bytes, 4);
  // Starts out as a non-null pointer, so the later check for null proves that a refused interface
  // clears it.
  void* out = &out;
  EXPECT_EQ(s->QueryInterface(Interface::stream, nullptr), E_POINTER_);
  EXPECT_EQ(s->QueryInterface(Interface::other, &out), E_NOINTERFACE_);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(s->QueryInterface(Interface::sequential_stream, &out), S_OK_);
  EXPECT_EQ(out, s);
  // The count is 1 from create, 2 from the successful QueryInterface and 3 here; the refused
  // queries add nothing.
  EXPECT_EQ(s->AddRef(), 3u);
  EXPECT_EQ(s->Release(), 2u);
  EXPECT_EQ(s->Release(), 1u);

  std::uint8_t buf[8] = {};
  std::uint32_t got = 99;
  EXPECT_EQ(s->Read(buf, 3, &got), S_OK_);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(s->Read(buf, 3, &got), S_FALSE_);  // one byte left
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(s->Read(buf, 3, &got), S_FALSE_);  // at the end: nothing
  EXPECT_EQ(got, 0u);

  std::uint64_t pos = 0;
  EXPECT_EQ(s->Seek(-5, SeekOrigin::end, &pos), STG_E_INVALIDFUNCTION_);  // before the start
  EXPECT_EQ(s->position(), 4u);
  EXPECT_EQ(s->Seek(static_cast<std::int64_t>(k_stream_max) + 1, SeekOrigin::set, &pos), STG_E_INVALIDFUNCTION_);
  EXPECT_EQ(s->Seek(0, static_cast<SeekOrigin>(7), &pos), STG_E_INVALIDFUNCTION_);
  EXPECT_EQ(s->position(), 4u);
  // The limit itself is a valid position, but no byte fits there, so the one-byte write that
  // follows must fail.
  EXPECT_EQ(s->Seek(static_cast<std::int64_t>(k_stream_max), SeekOrigin::set, &pos), S_OK_);
  EXPECT_EQ(s->Write(bytes, 1, nullptr), STG_E_MEDIUMFULL_);
  // Position 6 lies two bytes past the end, and the write there fills bytes 4 and 5 with zeros.
  EXPECT_EQ(s->Seek(6, SeekOrigin::set, &pos), S_OK_);
  std::uint32_t written = 0;
  EXPECT_EQ(s->Write(bytes, 2, &written), S_OK_);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(s->bytes(), (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 1, 2}));
  EXPECT_EQ(s->Seek(-2, SeekOrigin::cur, &pos), S_OK_);
  EXPECT_EQ(pos, 6u);
  EXPECT_EQ(s->SetSize(k_stream_max + 1), STG_E_MEDIUMFULL_);
  // Shrinking to 2 bytes leaves the position at 6, beyond the new end.
  EXPECT_EQ(s->SetSize(2), S_OK_);
  EXPECT_EQ(s->position(), 6u);
  StreamStat st;
  EXPECT_EQ(s->Stat(nullptr), STG_E_INVALIDPOINTER_);
  EXPECT_EQ(s->Stat(&st), S_OK_);
  EXPECT_EQ(st.type, k_stat_stream);
  EXPECT_EQ(st.size, 2u);
  EXPECT_EQ(s->CopyTo(), E_NOTIMPL_);
  EXPECT_EQ(s->Revert(), E_NOTIMPL_);
  EXPECT_EQ(s->Clone(), E_NOTIMPL_);
  EXPECT_EQ(s->Commit(), S_OK_);
  EXPECT_EQ(s->LockRegion(), STG_E_INVALIDFUNCTION_);
  EXPECT_EQ(s->UnlockRegion(), STG_E_INVALIDFUNCTION_);
  EXPECT_EQ(s->Release(), 0u);
}

// The pixel pattern varies from byte to byte, so the encoder gets a picture with detail and not
// one flat colour.
std::string jpeg_of(int w, int h) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(kvcore::jpeg_encode(rgb.data(), w, h, 90, out));
  return std::string(out.begin(), out.end());
}

// The order of the members matters: the environment variable takes its value from the temporary
// folder, so the folder must be built first and is removed last.
class BrbPictureStore : public ::testing::Test {
 protected:
  void SetUp() override { kvos::make_dirs(dir.path() + "/Korvanel"); }
  kvtest::TempDir dir;
  kvtest::ScopedEnv data{"XDG_DATA_HOME", dir.path()};
  const kvbrbpic::Store& store = kvoutput::brb_picture_store();
};

TEST_F(BrbPictureStore, SavesAReencodedPictureAndRefusesWhatItCannotKeep) {
  ASSERT_TRUE(store.save && store.clear && store.current);
  EXPECT_TRUE(store.clear());
  EXPECT_EQ(store.current(), "");
  const std::string full = jpeg_of(1920, 1080);
  std::string digest, error;
  ASSERT_TRUE(store.save(full, 1920, 1080, digest, error)) << error;
  EXPECT_EQ(store.current(), digest);
  std::string stored;
  ASSERT_TRUE(kvcore::read_small_file(kvoutput::brb_picture_path(), 2097152, &stored));
  EXPECT_EQ(kvcore::sha256_soft_hex(stored.data(), stored.size()), digest);
  EXPECT_NE(stored, full);  // stored as re-encoded, never as uploaded
  const struct {
    const char* name;
    std::string bytes;
    int w, h;
    const char* error;
  } rows[] = {{"announced 1280 x 720", full, 1280, 720, "dim"},
              {"1921 x 1080", jpeg_of(1921, 1080), 1921, 1080, "decode"},
              {"png", "\x89PNG\r\n\x1a\n" + std::string(100, '\0'), 4, 4, "decode"},
              {"two bytes", "\xFF\xD8", 1, 1, "decode"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The digest starts with a marker text: a refused save must set the error only and leave the
    // digest as it was.
    std::string d = "kept", e;
    EXPECT_FALSE(store.save(r.bytes, r.w, r.h, d, e));
    EXPECT_EQ(e, r.error);
    EXPECT_EQ(d, "kept");
    EXPECT_EQ(store.current(), digest);  // the earlier picture stays
  }
  EXPECT_TRUE(store.clear());
  EXPECT_EQ(store.current(), "");
  // One byte above the 2097152 limit, and written past the store, so that the size check of
  // current() is what gets tested.
  ASSERT_TRUE(kvcore::write_file_atomic(kvoutput::brb_picture_path(), std::string(2097153, 'x')));
  EXPECT_EQ(store.current(), "");  // too large to be a stored picture
}

}  // namespace
