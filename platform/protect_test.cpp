#include "platform/protect.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#ifndef _WIN32
#include "testing/child.h"
#endif
#include "testing/temp_dir.h"

namespace kvos {
namespace {

// Each test keeps its key store in a folder of its own.
class Protect : public ::testing::Test {
 protected:
  kvtest::TempDir dir;
  std::string config = dir.file("config");
  std::unique_ptr<kvtest::ScopedEnv> env = std::make_unique<kvtest::ScopedEnv>("XDG_CONFIG_HOME", config);
  std::string folder = config + "/Korvanel";
  std::string key_path = folder + "/protect.key";

  std::string sealed(std::string_view plain, std::string_view description = "Korvanel pairing") {
    std::string blob;
    EXPECT_TRUE(protect(description, plain, &blob));
    return blob;
  }
  bool opens(std::string_view blob) {
    std::string plain;
    return unprotect(blob, &plain);
  }
  // The old setting is restored before the new one is made, so that it cannot undo the new one.
  void use_config(const std::string& path) {
    env.reset();
    env = std::make_unique<kvtest::ScopedEnv>("XDG_CONFIG_HOME", path);
  }
};

TEST_F(Protect, RoundTripAndKeyFileOnFirstUse) {
  EXPECT_FALSE(kvtest::exists(key_path));
  static const char raw[] = "kv-pair 2\nR\nGaming PC\n\0binary\xff";
  const std::string plain(raw, sizeof raw - 1);  // with an inner NUL and a non-text byte
  const std::string blob = sealed(plain, "Korvanel remote bind");
  EXPECT_EQ(blob.find("binary"), std::string::npos) << "the plain text must not show";

  std::string back = "previous", description;
  ASSERT_TRUE(unprotect(blob, &back, &description));
  EXPECT_EQ(back, plain);
  EXPECT_EQ(description, "Korvanel remote bind");

  // Two blobs of the same text differ (fresh randomness), and both open.
  const std::string again = sealed(plain, "Korvanel remote bind");
  EXPECT_NE(again, blob);
  EXPECT_TRUE(opens(again));
  EXPECT_TRUE(opens(sealed("")));
  EXPECT_FALSE(opens(""));
#ifndef _WIN32
  FileInfo key, dir_info;
  ASSERT_TRUE(path_info(key_path, false, &key));
  EXPECT_EQ(key.type, FileType::regular);
  EXPECT_EQ(key.size, 32u);
  EXPECT_EQ(key.mode, 0600u);
  EXPECT_EQ(key.owner, current_user_id());
  ASSERT_TRUE(path_info(folder, false, &dir_info));
  EXPECT_EQ(dir_info.mode, 0700u);
#endif
}

TEST_F(Protect, AnyChangedByteIsRefused) {
  const std::string blob = sealed("0123456789abcdef\n");
  for (std::size_t i = 0; i < blob.size(); ++i) {
    for (unsigned char flip : {0x01, 0x80}) {
      std::string changed = blob;
      changed[i] = static_cast<char>(changed[i] ^ flip);
      std::string plain = "previous";
      EXPECT_FALSE(unprotect(changed, &plain)) << "byte " << i;
      EXPECT_TRUE(plain.empty());
    }
  }
  for (std::size_t n = 0; n < blob.size(); ++n) EXPECT_FALSE(opens(blob.substr(0, n))) << "cut to " << n;
  EXPECT_FALSE(opens(blob + '\0'));
  EXPECT_TRUE(opens(blob));
}

#ifndef _WIN32
// A blob made under another user's key (another config folder) does not open here, and ours
// still opens once we are back.
TEST_F(Protect, BlobFromAnotherKeyFolderFails) {
  const std::string blob = sealed("secret of the first user");
  use_config(dir.file("other-config"));
  EXPECT_FALSE(opens(blob));
  const std::string theirs = sealed("secret of the second user");
  use_config(config);
  EXPECT_TRUE(opens(blob));
  EXPECT_FALSE(opens(theirs));
}

TEST_F(Protect, UnsafeKeyFilesAreRefusedAndKept) {
  ASSERT_TRUE(opens(sealed("x")));
  const std::string original = kvtest::read_file(key_path);

  ASSERT_TRUE(set_mode(key_path, 0644));
  std::string blob;
  EXPECT_FALSE(protect("d", "x", &blob)) << "a key that others may read is no secret";
  ASSERT_TRUE(set_mode(key_path, 0620));
  EXPECT_FALSE(protect("d", "x", &blob));
  ASSERT_TRUE(set_mode(key_path, 0600));

  kvtest::write_file(key_path, original + "!");
  EXPECT_FALSE(protect("d", "x", &blob)) << "a key of the wrong size is refused, not replaced";
  EXPECT_EQ(kvtest::read_file(key_path), original + "!");

  ASSERT_TRUE(remove_file(key_path));
  kvtest::write_file(dir.file("elsewhere.key"), original);
  kvtest::make_symlink(dir.file("elsewhere.key"), key_path);
  EXPECT_FALSE(protect("d", "x", &blob)) << "a link in place of the key is not followed";
}

TEST_F(Protect, LooseFolderIsTightened) {
  ASSERT_TRUE(make_dirs(folder));
  ASSERT_TRUE(set_mode(folder, 0755));
  EXPECT_TRUE(opens(sealed("x")));
  FileInfo info;
  ASSERT_TRUE(path_info(folder, false, &info));
  EXPECT_EQ(info.mode, 0700u);
}

#endif

TEST_F(Protect, SizeLimits) {
  std::string blob;
  EXPECT_FALSE(protect(std::string(protect_max_description + 1, 'd'), "x", &blob));
  EXPECT_TRUE(protect(std::string(protect_max_description, 'd'), "x", &blob));
  EXPECT_TRUE(opens(blob));
  std::string back, description;
  ASSERT_TRUE(unprotect(blob, &back, &description));
  EXPECT_EQ(description, std::string(protect_max_description, 'd'));
}

#ifndef _WIN32
// Threads of one process and several processes that start together all end up with one key: every
// blob opens, and no temporary file is left behind.
TEST_F(Protect, ConcurrentFirstUseMakesOneKey) {
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blobs.size(); ++i)
    threads.emplace_back([&, i] { protect("d", "thread " + std::to_string(i), &blobs[i]); });
  for (auto& t : threads) t.join();
  for (const std::string& b : blobs) EXPECT_TRUE(opens(b));

  use_config(dir.file("race-config"));
  const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() + 400;
  std::vector<std::unique_ptr<kvtest::Child>> children;
  for (int i = 0; i < 4; ++i)
    children.push_back(std::make_unique<kvtest::Child>(std::vector<std::string>{
        kvtest::helper_program("kv_protect_tool"), "protect", std::to_string(start),
        dir.file("blob" + std::to_string(i)), "process " + std::to_string(i)}));
  for (auto& c : children) {
    EXPECT_EQ(c->read_line(), std::optional<std::string>("ok"));
    EXPECT_EQ(c->wait(), 0);
  }
  for (int i = 0; i < 4; ++i) {
    std::string plain;
    EXPECT_TRUE(unprotect(kvtest::read_file(dir.file("blob" + std::to_string(i))), &plain));
    EXPECT_EQ(plain, "process " + std::to_string(i));
  }
  std::vector<DirEntry> entries;
  ASSERT_TRUE(list_dir(dir.file("race-config") + "/Korvanel", &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "protect.key");
}

// Run as root, the test can be another user for real: that user's process cannot open our blob,
// and we cannot open its blob (even with its key folder in reach).
TEST_F(Protect, AnotherUserCannotOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const unsigned other = 65534;
  const std::string shared = dir.file("shared");
  ASSERT_TRUE(make_dir(shared));
  ASSERT_EQ(::chown(shared.c_str(), other, other), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), other, other), 0);  // lets the other user reach its folders

  kvtest::write_file(shared + "/ours.bin", sealed("root's secret"));
  // The other user's processes keep their key store in a folder of theirs.
  const std::string theirs_config = shared + "/config";
  use_config(theirs_config);
  const std::string tool = kvtest::helper_program("kv_protect_tool");
  const std::vector<std::string> as_other = {tool, "--uid", std::to_string(other)};
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = as_other;
    argv.insert(argv.end(), args.begin(), args.end());
    kvtest::Child c(argv);
    return c.read_line().value_or("(no answer)");
  };
  EXPECT_EQ(run({"unprotect", shared + "/ours.bin"}), "refused");
  ASSERT_EQ(run({"protect", "0", shared + "/theirs.bin", "their secret"}), "ok");
  EXPECT_EQ(run({"unprotect", shared + "/theirs.bin"}), "opened their secret");

  const std::string theirs = kvtest::read_file(shared + "/theirs.bin");
  EXPECT_FALSE(opens(theirs)) << "their key folder is not ours to use";
  use_config(config);
  EXPECT_FALSE(opens(theirs));
  EXPECT_TRUE(opens(kvtest::read_file(shared + "/ours.bin")));
}

#else
// Many threads sealing and opening at once all get their own text back.
TEST_F(Protect, ThreadsSealAndOpenTogether) {
  std::vector<int> ok(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ok.size(); ++i)
    threads.emplace_back([&, i] {
      const std::string text = "thread " + std::to_string(i);
      std::string blob, back;
      ok[i] = protect("d", text, &blob) && unprotect(blob, &back) && back == text;
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < ok.size(); ++i) EXPECT_TRUE(ok[i]) << i;
}
#endif

}  // namespace
}  // namespace kvos
